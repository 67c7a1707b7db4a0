# Runs in cpack (CPACK_PRE_BUILD_SCRIPTS), after the install into the staging directory and
# before the package is made: what a Debian package has beyond the installed files.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${root}/usr/share/doc/quillmere-translator")

# Man pages gzipped at the highest level, without a name or time stamp in the header.
file(GLOB_RECURSE pages "${root}/usr/share/man/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()

file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_QUILLMERE_DEBIAN_DIR}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A package versioned without a Debian revision is a native one: its changelog is changelog.gz.
file(WRITE "${doc}/changelog"
     "quillmere-translator (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Built from the quillmere-translator sources, version ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_QUILLMERE_DATE}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${doc}/changelog failed")
endif()
