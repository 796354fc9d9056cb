# Cross build for 64-bit Arm Linux on a Debian host with multiarch :arm64
# packages (scripts/deps.sh arm64). Tests run through qemu-user:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   ctest --test-dir build-arm64
# LE_QEMU_CPU picks the emulated processor (default "max": NEON with AES and
# BF16, SVE and SVE2); LE_SVE_BITS sets the SVE vector length in bits
# (128 … 2048 in steps of 128; empty leaves qemu's default).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's cross compiler already searches the multiarch include and library
# directories; find_* must look there and never at the host's own libraries.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config must answer with the :arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The aarch64 ONNX Runtime that deps.sh unpacks beside the host's.
set(ORT_ROOT ${CMAKE_CURRENT_LIST_DIR}/../third_party/ort-aarch64)
get_filename_component(ORT_ROOT ${ORT_ROOT} ABSOLUTE)

set(LE_QEMU_CPU max CACHE STRING "qemu-aarch64 -cpu model the tests run on")
set(LE_SVE_BITS "" CACHE STRING "SVE vector length in bits for the emulated tests (empty: qemu's default)")
# The processor as qemu's -cpu option (or its QEMU_CPU variable) spells it.
set(LE_QEMU_PROCESSOR ${LE_QEMU_CPU})
if(LE_SVE_BITS)
  math(EXPR _le_vq "${LE_SVE_BITS} / 128")
  set(LE_QEMU_PROCESSOR "${LE_QEMU_PROCESSOR},sve-max-vq=${_le_vq}")
endif()
# The emulator without its -cpu option, for tests that pick their own processor.
# The guest's dynamic loader and libc come from the host's multiarch root
# (libc6:arm64, the build of glibc the :arm64 libraries were made against), not
# from the cross toolchain's copy under /usr/aarch64-linux-gnu: with that copy's
# loader (-L /usr/aarch64-linux-gnu) the loader still finds libc.so.6 in
# /lib/aarch64-linux-gnu, and the two disagree on the loader's internal layout
# whenever the packages' versions differ; the first pthread_create then spins.
set(LE_QEMU qemu-aarch64 -L /)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LE_QEMU} -cpu ${LE_QEMU_PROCESSOR})
