# The two commands of the README:
#   make test   install dependencies, build, run every test
#   make demo   install dependencies, build, render the built-in demo bundle
BUILD ?= build
TYPE  ?= RelWithDebInfo
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build test demo fuzz asan tsan test-arm64 clean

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

# 64-bit Arm: cross-built with cmake/aarch64-linux-gnu.cmake, every test run
# under qemu-aarch64 (-cpu max), the kernel suites again at SVE 128/256/512.
# ARM_TARGETS narrows the build (targets), ARM_TESTS the run (a ctest -R
# pattern). See README, Platforms.
ARM_BUILD ?= build-arm64
ARM_TARGETS ?=
ARM_TESTS ?=
test-arm64:
	./scripts/deps.sh arm64
	cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
	cmake --build $(ARM_BUILD) -j $(JOBS) $(if $(ARM_TARGETS),--target $(ARM_TARGETS))
	ctest --test-dir $(ARM_BUILD) --output-on-failure -j $(JOBS) $(if $(ARM_TESTS),-R '$(ARM_TESTS)')

clean:
	rm -rf $(BUILD) $(ARM_BUILD) build-fuzz build-asan build-tsan
