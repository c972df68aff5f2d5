# Cross-builds static arm64 (aarch64) Linux programs against Debian's musl
# for arm64 (musl-dev:arm64, after dpkg --add-architecture arm64) with
# Debian's cross compilers (g++-aarch64-linux-gnu); the release-arm64
# preset (CMakePresets.json) uses it:
#   cmake --preset release-arm64 && cmake --build --preset release-arm64
#
# The counterpart of cmake/musl-x86_64.cmake, with the cross compilers and
# the arm64 trees: musl-dev:arm64 is built for aarch64-linux-gnu-gcc (its
# aarch64-linux-musl-gcc is that compiler with a specs file). The flags,
# and why each is there, are in cmake/musl-flags.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(arm64_triplet aarch64-linux-gnu)
set(musl_include /usr/include/aarch64-linux-musl)
set(musl_lib /usr/lib/aarch64-linux-musl)
set(musl_package "Debian's musl-dev:arm64 (dpkg --add-architecture arm64 && apt-get update first)")

find_program(CMAKE_C_COMPILER NAMES ${arm64_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${arm64_triplet}-g++ REQUIRED)

# Nothing of this machine's own (amd64) libraries or headers is found.
set(CMAKE_FIND_ROOT_PATH /usr/${arm64_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The kernel's headers: for the cross compilers in
# /usr/aarch64-linux-gnu/include (linux-libc-dev-arm64-cross), on an arm64
# machine itself in /usr/include.
if(EXISTS /usr/${arm64_triplet}/include/linux/seccomp.h)
  set(kernel_trees linux=/usr/${arm64_triplet}/include/linux
    asm-generic=/usr/${arm64_triplet}/include/asm-generic asm=/usr/${arm64_triplet}/include/asm)
else()
  set(kernel_trees linux=/usr/include/linux asm-generic=/usr/include/asm-generic
    asm=/usr/include/${arm64_triplet}/asm)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/musl-flags.cmake)
