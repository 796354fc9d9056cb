# The two commands of the README:
#   make test   install dependencies, build, run every test
#   make demo   install dependencies, build, render the built-in demo bundle
BUILD ?= build
TYPE  ?= RelWithDebInfo
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build test demo fuzz asan tsan clean

all: build

deps:
	./scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

# libFuzzer targets (clang), only they: see README and scripts/fuzz.sh.
FUZZ_LAUNCH := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLE_FUZZ=ON $(FUZZ_LAUNCH)
	cmake --build build-fuzz -j $(JOBS) --target fuzz/all

# Sanitizer runs; slow, so not part of `make test`. See scripts/sanitize.sh.
asan: deps
	./scripts/sanitize.sh asan build-asan $(JOBS)

tsan: deps
	./scripts/sanitize.sh tsan build-tsan $(JOBS)

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan
