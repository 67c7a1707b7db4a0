# The two set-up commands of the README, and helpers around them.
BUILD ?= build
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
CONFIG ?= config/quillmere.toml

.PHONY: all deps configure build test sanitize tsan thread-safety lint run serve release install deb bench fuzz format clean

all: build

deps:
	scripts/install-deps

# The test build treats every warning as an error; optimised sanitizer builds only show them.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer; any report
# fails the test that caused it.
SAN_BUILD ?= build-asan
# Sanitized code runs with -O1 and line tables only: the builds take half as long, and reports
# still name the file and line. Memory bounds are checked in the plain build only (ASan keeps
# freed blocks resident on purpose), hence QUILLMERE_SANITIZED for the end-to-end tests.
SAN_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DQUILLMERE_BUILD_BENCH=OFF
SAN_ENV = QUILLMERE_SANITIZED=1 ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_FLAGS) -DQUILLMERE_SANITIZE=address,undefined
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# ThreadSanitizer over what shares state between threads: the channel, the pipeline, the IPC
# server, its subscriber bounds and filters, supervision, the configuration reloader, the cursor
# writer, the log writer, the NATS output and its acknowledgements, and the service end to end.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= Nats|Broadcast|Pipeline|Ipc|Supervisor|ConfigReloader|Cursor|ReadAhead|Logger|WriterThread|e2e\.test_(ingest|shutdown|faults|bounds|log_cursor_bounds|nats_stream|filters)
TSAN_TARGETS = quillmere-translator quillmere-replay quillmere-tail broadcast_test pipeline_test \
  ipc_test supervisor_test config_test cursor_test read_ahead_socket_test log_test nats_output_test
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SAN_FLAGS) -DQUILLMERE_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	QUILLMERE_SANITIZED=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# A clang 16 configuration: for clang's lock analysis and for clang-tidy's compile commands.
CLANG_BUILD ?= build-clang
CLANG_CONFIGURE = CC=clang-16 CXX=clang++-16 cmake -S . -B $(CLANG_BUILD) -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_BUILD_BENCH=ON -DQUILLMERE_THREAD_SAFETY=ON

# clang's lock analysis (-Wthread-safety, as errors) over the annotated code and its users; the
# annotations (thread_annotations.hpp) expand to nothing under GCC.
thread-safety:
	scripts/install-deps --clang
	$(CLANG_CONFIGURE)
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target quillmere-translator-runtime broadcast_test pipeline_test

# clang-tidy 16 with .clang-tidy over the project's own sources (every file of the clang
# configuration's compile commands under these folders); any finding fails.
LINT_DIRS = quillmere-core|quillmere-translator|tools|tests|bench
lint:
	scripts/install-deps --lint
	$(CLANG_CONFIGURE)
	run-clang-tidy-16 -p $(CLANG_BUILD) -j $(JOBS) -quiet -clang-tidy-binary clang-tidy-16 \
	  '$(CURDIR)/($(LINT_DIRS))/'

release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# The Release binaries, the example configuration, the systemd unit and the man page under
# PREFIX; PREFIX=/usr (or /) also writes /etc/quillmere/quillmere.toml unless it exists.
PREFIX ?= /usr/local
install: release
	cmake --install $(RELEASE_BUILD) --prefix $(PREFIX)

# A Debian package of the Release build, made by CPack from the same install as above with the
# prefix /usr: $(RELEASE_BUILD)/quillmere-translator_<version>_<arch>.deb. lintian must find no
# error in it.
deb: release
	scripts/install-deps --deb
	cd $(RELEASE_BUILD) && cpack -G DEB
	lintian --fail-on error $(RELEASE_BUILD)/quillmere-translator_*.deb

# A local relay replaying a recorded sample, the service, and a subscriber printing the events.
run: release
	scripts/run-local $(RELEASE_BUILD) $(CONFIG)

# The service alone with CONFIG (for example config/relay.toml, a real relay).
serve: release
	mkdir -p var
	$(RELEASE_BUILD)/quillmere-translator/quillmere-translator --config $(CONFIG)

# Builds the micro-benchmarks in Release and runs each of them.
BENCH_BUILD ?= build-bench
bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_TESTS=OFF -DQUILLMERE_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	for b in $(BENCH_BUILD)/bench/*_bench; do $$b || exit 1; done

# Runs each libFuzzer target for FUZZ_SECONDS, seeded with the recorded frames and their blocks,
# for the configuration loader with the example configurations and the unit tests' texts, and
# for the filter frames with the unit tests' frames.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
fuzz:
	scripts/install-deps --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUILLMERE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	python3 fuzz/make_seeds.py tests/data $(FUZZ_BUILD)/seeds
	mkdir -p fuzz/artifacts
	for t in decode_frame decode_record load_config filter_frame; do \
	  mkdir -p fuzz/corpus-$$t && \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -max_len=65536 -artifact_prefix=fuzz/artifacts/$$t- -print_final_stats=1 \
	    fuzz/corpus-$$t $(FUZZ_BUILD)/seeds/$$t || exit 1; \
	done

format:
	find quillmere-core quillmere-translator tools tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(CLANG_BUILD)
