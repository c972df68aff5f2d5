# Cross-builds for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu:
#   cmake --preset release-arm64 && cmake --build --preset release-arm64
# The release build links the C library statically, so the program runs on
# any arm64 Linux, whatever C library the machine has.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(arm64_triplet aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${arm64_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${arm64_triplet}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${arm64_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

