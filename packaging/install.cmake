# Runs at install time, with CMAKE_INSTALL_PREFIX the prefix of this install (cmake --install
# --prefix overrides the configured one) and QUILLMERE_SOURCE_DIR, QUILLMERE_STAGING_DIR set.

# `--prefix /` arrives as an empty prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "")
  set(prefix "/")
endif()
cmake_path(NORMAL_PATH prefix)
cmake_path(APPEND prefix "bin" OUTPUT_VARIABLE bindir)

# The units name /usr/bin; an install elsewhere points them at its own binaries. The template
# runs one instance per relay, each with its own configuration and directories.
foreach(name "quillmere-translator.service" "quillmere-translator@.service")
  file(READ "${QUILLMERE_SOURCE_DIR}/packaging/systemd/${name}" unit)
  string(REPLACE "/usr/bin/quillmere-translator" "${bindir}/quillmere-translator" unit "${unit}")
  file(WRITE "${QUILLMERE_STAGING_DIR}/${name}" "${unit}")
  file(INSTALL "${QUILLMERE_STAGING_DIR}/${name}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endforeach()

# A system install (prefix / or /usr) also gets the configuration the unit reads: the example,
# with the cursor in the unit's state directory, the socket in its runtime directory, and no
# relay, so that the unit's --check refuses to start until the operator names one. One that is
# already there is the operator's and stays as it is.
if(prefix STREQUAL "/" OR prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/")
  set(config_dir "/etc/quillmere")
  if(EXISTS "$ENV{DESTDIR}${config_dir}/quillmere.toml")
    message(STATUS "Keeping: $ENV{DESTDIR}${config_dir}/quillmere.toml")
  else()
    file(READ "${QUILLMERE_SOURCE_DIR}/config/quillmere.toml" config)
    foreach(pair "upstream_url = \"ws://127.0.0.1:9002/xrpc/com.atproto.sync.subscribeRepos\"|upstream_url = \"\""
                 "cursor_path = \"var/cursor\"|cursor_path = \"/var/lib/quillmere/cursor\""
                 "ipc_socket_path = \"var/quillmere.sock\"|ipc_socket_path = \"/run/quillmere/quillmere.sock\"")
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 from)
      list(GET pair 1 to)
      string(FIND "${config}" "${from}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "config/quillmere.toml has no line `${from}` to rewrite for the unit")
      endif()
      string(REPLACE "${from}" "${to}" config "${config}")
    endforeach()
    file(WRITE "${QUILLMERE_STAGING_DIR}/quillmere.toml"
         "# For quillmere-translator.service: the cursor in its StateDirectory, the socket in its\n"
         "# RuntimeDirectory. Set upstream_url to the relay to read, for example\n"
         "# wss://bsky.network/xrpc/com.atproto.sync.subscribeRepos; until then --check, and so the\n"
         "# unit, refuses to start.\n${config}")
    file(INSTALL "${QUILLMERE_STAGING_DIR}/quillmere.toml" DESTINATION "${config_dir}")
  endif()
endif()
