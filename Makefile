# The two set-up commands of the README, and helpers around them.
BUILD ?= build
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
CONFIG ?= config/quillmere.toml

.PHONY: all deps configure build test run release bench fuzz format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_TESTS=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

run: release
	$(RELEASE_BUILD)/quillmere-translator/quillmere-translator --config $(CONFIG)

format:
	find quillmere-core quillmere-translator tools tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD)
