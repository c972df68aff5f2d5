# Builds static Linux programs against Debian's musl for one architecture,
# named by GREET_ARCH as a Debian architecture (armhf) or as its GNU
# triplet (arm-linux-gnueabihf); without it, for the machine's own. The
# release preset (CMakePresets.json) uses it:
#   cmake --preset release -B build/armhf -DGREET_ARCH=armhf && cmake --build build/armhf
# or directly:
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/musl-linux.cmake -DGREET_ARCH=s390x
#
# Needs Debian's musl-dev for that architecture (musl-dev:ARCH, after
# dpkg --add-architecture ARCH) and, for a foreign one, Debian's cross
# compilers (g++-TRIPLET). musl-dev:ARCH is built for TRIPLET-gcc: its
# TRIPLET's musl-gcc is that compiler with a specs file. The flags, and why
# each is there, are in cmake/musl-flags.cmake.

# CMake reads this file again in each check it compiles; GREET_ARCH has to
# reach those too.
set(GREET_ARCH "" CACHE STRING "Debian architecture or GNU triplet to build for (empty: this machine's)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GREET_ARCH)

# The architectures and their names: cmake/architectures.txt.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt musl_architectures REGEX "^[^#]")

# This machine's own, by the processor CMake saw.
set(musl_arch "${GREET_ARCH}")
if(musl_arch STREQUAL "")
  set(musl_arch ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()

set(musl_row "")
set(host_row "")
set(known "")
foreach(row ${musl_architectures})
  string(REGEX REPLACE " +" ";" row "${row}")
  list(GET row 0 deb_arch)
  list(GET row 1 triplet)
  list(GET row 4 processor)
  list(APPEND known ${deb_arch})
  if(musl_arch STREQUAL deb_arch OR musl_arch STREQUAL triplet OR musl_arch STREQUAL processor)
    set(musl_row "${row}")
  endif()
  if(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL processor)
    set(host_row "${row}")
  endif()
endforeach()
if(NOT musl_row)
  string(REPLACE ";" ", " known "${known}")
  message(FATAL_ERROR "GREET_ARCH=${musl_arch}: not one of ${known} (or their GNU triplets)")
endif()
list(GET musl_row 0 musl_deb_arch)
list(GET musl_row 1 musl_triplet)
list(GET musl_row 2 musl_multiarch)
list(GET musl_row 3 musl_multiarch_musl)
list(GET musl_row 4 musl_processor)
# The seccomp audit architecture the program's filters name, as
# <linux/audit.h> spells it (cmake/architecture.cmake finds it for a build
# without this file).
list(GET musl_row 7 GREET_AUDIT_ARCH)

# For this machine's own architecture, the programs run on its kernel and
# processor: not a cross build as far as CMake is concerned.
if(NOT host_row STREQUAL musl_row)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${musl_processor})
  # Nothing of this machine's own libraries or headers is found.
  set(CMAKE_FIND_ROOT_PATH /usr/${musl_triplet})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

set(musl_include /usr/include/${musl_multiarch_musl})
set(musl_lib /usr/lib/${musl_multiarch_musl})
if(host_row STREQUAL musl_row)
  set(musl_package "Debian's musl-dev")
else()
  set(musl_package "Debian's musl-dev:${musl_deb_arch} and g++-${musl_triplet} \
(dpkg --add-architecture ${musl_deb_arch} && apt-get update first)")
endif()

# Debian names its compilers after the triplet, its own ones too.
find_program(CMAKE_C_COMPILER NAMES ${musl_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${musl_triplet}-g++ REQUIRED)

# The kernel's headers: for a cross compiler in /usr/TRIPLET/include
# (linux-libc-dev-ARCH-cross), for the machine's own in /usr/include.
if(EXISTS /usr/${musl_triplet}/include/linux/seccomp.h)
  set(kernel_trees linux=/usr/${musl_triplet}/include/linux
    asm-generic=/usr/${musl_triplet}/include/asm-generic asm=/usr/${musl_triplet}/include/asm)
else()
  set(kernel_trees linux=/usr/include/linux asm-generic=/usr/include/asm-generic
    asm=/usr/include/${musl_multiarch}/asm)
endif()

# i386's baseline (i686) has no SSE, and g++ notes that a function taking
# or returning a 16-byte vector then passes it differently from one built
# with SSE. Every such function of ours is inline and the program is built
# whole with one set of flags, so the note concerns no call it makes.
if(musl_deb_arch STREQUAL "i386")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
endif()

# musl for 64-bit POWER has a long double as wide as a double (its
# <float.h> says 53 bits of mantissa), where g++ for powerpc64le defaults
# to a 128-bit one: the program is compiled to musl's width, so that the
# two agree on the type and on what max_align_t asks for.
if(musl_deb_arch STREQUAL "ppc64el")
  string(APPEND CMAKE_C_FLAGS_INIT " -mlong-double-64")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -mlong-double-64")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/musl-flags.cmake)
