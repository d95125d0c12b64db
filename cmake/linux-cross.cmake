# SPDX-License-Identifier: MIT
# Linux on another processor, with Debian's cross compiler for it
# (g++-ARCH-linux-gnu) and its sysroot /usr/ARCH-linux-gnu.  The cache
# variable QUADFLIP_CROSS_ARCH chooses the processor (the presets i686,
# s390x and aarch64 set it):
#   i686     32-bit x86, linked statically, so that the programs run on a
#            64-bit host without a 32-bit loader
#   s390x    64-bit IBM Z, big-endian, run under qemu-s390x
#   aarch64  64-bit ARM, little-endian, run under qemu-aarch64
set(QUADFLIP_CROSS_ARCH "" CACHE STRING
    "The processor of the Linux cross build: i686, s390x or aarch64")
set(cross_arches i686 s390x aarch64)
if(NOT QUADFLIP_CROSS_ARCH IN_LIST cross_arches)
  list(JOIN cross_arches ", " choices)
  message(FATAL_ERROR "linux-cross.cmake: QUADFLIP_CROSS_ARCH is "
          "\"${QUADFLIP_CROSS_ARCH}\"; set it to one of ${choices}")
endif()
# The checks of the compiler read this file again, in projects of their
# own: they are handed the choice too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUADFLIP_CROSS_ARCH)

set(triple ${QUADFLIP_CROSS_ARCH}-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUADFLIP_CROSS_ARCH})
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(QUADFLIP_CROSS_ARCH STREQUAL "i686")
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QUADFLIP_CROSS_ARCH} -L /usr/${triple})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
