# Builds static x86-64 Linux programs against Debian's musl (musl-dev)
# with the system's own gcc and g++ (no musl-gcc); the release preset
# (CMakePresets.json) uses it:
#   cmake -S . -B build/musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl-x86_64.cmake
# The flags, and why each is there, are in cmake/musl-flags.cmake.
#
# The programs run on this machine's kernel and processor, so this is not
# a cross build as far as CMake is concerned: the system stays the host's.

set(musl_include /usr/include/x86_64-linux-musl)
set(musl_lib /usr/lib/x86_64-linux-musl)
set(musl_package "Debian's musl-dev")
set(kernel_trees linux=/usr/include/linux asm-generic=/usr/include/asm-generic
  asm=/usr/include/x86_64-linux-gnu/asm)

find_program(CMAKE_C_COMPILER NAMES gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/musl-flags.cmake)
