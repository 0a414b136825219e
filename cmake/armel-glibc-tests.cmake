# Cross build of the unit tests for 32-bit ARM (ARMv5TE soft-float) with Debian's glibc armel
# toolchain and GoogleTest for armel, run under qemu-arm (scripts/test --target router-units).
# Not the router's programs: those are the static musl build of router-armv5te.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# 64-bit file offsets: the host's directory offsets do not fit 32 bits, and glibc's 32-bit
# readdir then ends every listing at its first entry under emulation.
set(_tally_armel "-march=armv5te -mfloat-abi=soft -D_FILE_OFFSET_BITS=64")
# UndefinedBehaviorSanitizer: 32-bit int, long and pointers find what a 64-bit host hides
# (overflows and shifts of 32-bit sizes, misaligned reads). Its runtime needs libatomic's
# 64-bit atomics on ARMv5TE; the group resolves the two archives against each other.
option(TALLY_ARMEL_UBSAN "Cross-built unit tests with UndefinedBehaviorSanitizer" ON)
if(TALLY_ARMEL_UBSAN)
  string(APPEND _tally_armel " -fsanitize=undefined -fno-sanitize-recover=undefined")
  set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--start-group -latomic -lubsan -Wl,--end-group")
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--start-group -latomic -lubsan -Wl,--end-group")
endif()
set(CMAKE_C_FLAGS_INIT "${_tally_armel}")
set(CMAKE_CXX_FLAGS_INIT "${_tally_armel}")
# Static: under qemu-arm a forked child of a dynamically linked glibc armel program dies of
# SIGSEGV, which every death test and crash test would hit.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
if(TALLY_ARMEL_UBSAN)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fsanitize=undefined")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi /usr/lib/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
