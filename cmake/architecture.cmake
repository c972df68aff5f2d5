# What the program needs to know of the architecture it is built for, from
# its row of cmake/architectures.txt:
#   GREET_AUDIT_ARCH  the seccomp audit architecture its filters name, as
#                     <linux/audit.h> spells it (AUDIT_ARCH_X86_64); empty
#                     when the build is not for Linux or the table has no
#                     row for its processor
# A musl build (cmake/musl-linux.cmake) has set it from the row it was
# asked for; any other build for Linux, the test build with the system's
# compilers among them, finds the row whose processor (column 5) is the one
# CMake builds for.
if(NOT DEFINED GREET_AUDIT_ARCH)
  set(GREET_AUDIT_ARCH "")
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt greet_arch_rows REGEX "^[^#]")
    foreach(greet_arch_row ${greet_arch_rows})
      string(REGEX REPLACE " +" ";" greet_arch_row "${greet_arch_row}")
      list(GET greet_arch_row 4 greet_arch_processor)
      if(greet_arch_processor STREQUAL CMAKE_SYSTEM_PROCESSOR)
        list(GET greet_arch_row 7 GREET_AUDIT_ARCH)
      endif()
    endforeach()
    unset(greet_arch_rows)
    unset(greet_arch_row)
    unset(greet_arch_processor)
    if(GREET_AUDIT_ARCH STREQUAL "")
      message(STATUS "greet: cmake/architectures.txt has no row for the processor "
        "${CMAKE_SYSTEM_PROCESSOR}: no audit architecture")
    endif()
  endif()
endif()
