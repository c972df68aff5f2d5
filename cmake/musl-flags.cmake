# The flags that build static programs against Debian's musl with the
# system's gcc and g++ (or a cross pair), for the toolchain file
# cmake/musl-linux.cmake, which sets first:
#   CMAKE_C_COMPILER, CMAKE_CXX_COMPILER  the compilers
#   musl_include, musl_lib                musl's headers and libraries
#   musl_package                          what to install when they are missing
#   kernel_trees                          NAME=DIRECTORY for linux, asm-generic, asm
#
# Debian's musl-gcc is gcc with a specs file (musl-gcc.specs) that drops
# every standard include directory (-nostdinc) for musl's headers and gcc's
# own, and links musl's start files and libc.a in place of glibc's. It has
# no C++ half: with the same specs g++ finds no <array>. The flags below do
# what the specs file does, for C and C++ alike, and put g++'s C++ headers
# in front of musl's C headers, in the order g++ itself searches them, so
# that the C++ headers' #include_next of a C header reaches musl's. Only the
# header-only part of the C++ library can be used this way: nothing of
# libstdc++ (built for glibc) is linked, so a call into it fails to link.

foreach(required ${musl_include}/stdlib.h ${musl_lib}/libc.a ${musl_lib}/crt1.o)
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "${required} is missing: install ${musl_package}")
  endif()
endforeach()

# g++'s C++ header directories, as it lists them itself (the version and
# the target directory change with the compiler).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null -o /dev/null
  ERROR_VARIABLE search_list OUTPUT_QUIET)
string(REGEX MATCH "search starts here:\n(.*)End of search list" search_list "${search_list}")
string(REGEX REPLACE "[ \n]+" ";" search_list "${CMAKE_MATCH_1}")
set(cxx_include "")
foreach(dir ${search_list})
  if(dir MATCHES "/c\\+\\+/")
    list(APPEND cxx_include ${dir})
  endif()
endforeach()
if(NOT cxx_include)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} lists no C++ header directory")
endif()
# gcc's own headers (stdarg.h, the intrinsics), which musl leaves to the
# compiler.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

# The kernel's own headers (<linux/seccomp.h> and what it includes) belong
# to no C library; Debian keeps them among glibc's headers, and musl-dev has
# none. A directory of links to just those three trees (kernel_trees, set
# by the toolchain file as NAME=DIRECTORY) gives them to musl builds without
# glibc's headers.
set(kernel_include ${CMAKE_BINARY_DIR}/musl-kernel-include)
file(MAKE_DIRECTORY ${kernel_include})
foreach(link ${kernel_trees})
  string(REPLACE "=" ";" link ${link})
  list(GET link 0 name)
  list(GET link 1 target)
  if(NOT EXISTS ${kernel_include}/${name})
    file(CREATE_LINK ${target} ${kernel_include}/${name} SYMBOLIC)
  endif()
endforeach()

# Compiling, in this order of search:
#   -nostdinc            none of the standard directories: those are glibc's
#                        (/usr/include and the target's directory beside
#                        it, or the cross compiler's tree) and g++'s,
#                        which come back explicitly below
#   -isystem C++ headers (C++ only) g++'s, first, as g++ searches them
#   -isystem musl        musl's C headers
#   -isystem gcc's       the compiler's own, after musl's, as musl-gcc has it
#   -isystem kernel      the kernel's headers, last
#   -D_GLIBCXX_OS_DEFINES (C++ only) the C++ library's configuration for
#                        this system is glibc's; its operating-system part
#                        (bits/os_defines.h) tests glibc's version with
#                        __GLIBC_PREREQ, which musl does not define and the
#                        preprocessor cannot evaluate. Defining its include
#                        guard leaves that part out, as the library's
#                        generic configuration has none; what it sets
#                        concerns threads and the C library's classic
#                        functions, which the header-only part we use does
#                        not touch.
#
# These flags are part of the compile and link rules themselves, not of
# CMAKE_<LANG>_FLAGS or CMAKE_EXE_LINKER_FLAGS, so that a build that sets
# those (-DCMAKE_EXE_LINKER_FLAGS=...) adds to them instead of silently
# building against glibc's headers, or linking glibc's start files.
set(musl_c_flags "-nostdinc -isystem ${musl_include} -isystem ${gcc_include} -isystem ${kernel_include}")
set(musl_cxx_flags "-nostdinc")
foreach(dir ${cxx_include})
  string(APPEND musl_cxx_flags " -isystem ${dir}")
endforeach()
string(APPEND musl_cxx_flags " -isystem ${musl_include} -isystem ${gcc_include} -isystem ${kernel_include}")
string(APPEND musl_cxx_flags " -D_GLIBCXX_OS_DEFINES")
set(CMAKE_C_COMPILE_OBJECT
  "<CMAKE_C_COMPILER> ${musl_c_flags} <DEFINES> <INCLUDES> <FLAGS> -o <OBJECT> -c <SOURCE>")
set(CMAKE_CXX_COMPILE_OBJECT
  "<CMAKE_CXX_COMPILER> ${musl_cxx_flags} <DEFINES> <INCLUDES> <FLAGS> -o <OBJECT> -c <SOURCE>")

# Linking:
#   -static              musl's libc.a into the program: no loader, and
#                        nothing for the system to provide (Debian's musl
#                        package, with musl's loader, is not installed
#                        where the program goes)
#   -B musl's lib dir    the driver then takes the start files it picks
#                        (crt1.o, or rcrt1.o for -static-pie; crti.o,
#                        crtn.o) from musl first; gcc's crtbegin/crtend
#                        stay, as with musl-gcc
#   -nodefaultlibs       none of the libraries the driver adds: glibc's
#                        libc, libm and, for C++, libstdc++
#   -z norelro           no read-only-after-relocation segment: musl's
#                        static start-up never makes it read-only (there
#                        is no loader to do it), so it would only split
#                        the data across one page more
#   musl's libc.a, libgcc at the end of every link: the C library and
#                        the compiler's support routines (where long
#                        double is 128 bits wide, as on arm64, also the
#                        arithmetic musl's printf family does in it; on
#                        32-bit targets the 64-bit divisions), in a group because each may need
#                        the other; libc.a by its
#                        full path, so that glibc's can never stand in.
#                        libgcc_eh (the unwinder) is left out: nothing
#                        unwinds or throws.
set(musl_link_flags "-static -B${musl_lib}/ -nodefaultlibs -Wl,-z,norelro")
set(musl_libraries "-Wl,--start-group ${musl_lib}/libc.a -lgcc -Wl,--end-group")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE "<CMAKE_${lang}_COMPILER> ${musl_link_flags} <FLAGS> \
<CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${musl_libraries}")
endforeach()

# For the project: the C++ library's compiled part is not there, so what
# needs it (the tests, the C++ measuring tools) is left out of the build.
set(GREET_HEADER_ONLY_CXX ON)
