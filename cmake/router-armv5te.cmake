# Cross build for the router: static, soft-float ARMv5TE (EABI) programs on musl's C library.
# They need nothing on the router (no C library, no libstdc++, no libev) and run on any 32-bit
# little-endian ARM from ARMv5TE up, with or without an FPU.
# Needs Debian's g++-arm-linux-gnueabi and musl-dev:armel (scripts/deps --router).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TALLY_ROUTER ON)
set(TALLY_MUSL_GCC_OPTIONS /usr/lib/arm-linux-musleabi/musl-gcc.specs)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# The gcc options file that musl-dev installs swaps in musl's headers, start files and C
# library; libstdc++ stays out (its headers are not on the path), the project supplies the few
# runtime pieces C++ needs.
set(_tally_arch "-specs=${TALLY_MUSL_GCC_OPTIONS} -march=armv5te -mfloat-abi=soft -mthumb")
set(CMAKE_C_FLAGS_INIT "${_tally_arch}")
set(CMAKE_CXX_FLAGS_INIT "${_tally_arch} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables")
# RELRO only pads a static program with a partly empty page: nothing applies it without a
# dynamic loader. A small common page size lets the data segment follow the code in the file
# (its address stays congruent with its offset, as the loader needs) instead of starting on a
# page boundary of its own, which padded each program by up to 4 KiB.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -no-pie -Wl,--gc-sections -Wl,-z,norelro -Wl,-z,common-page-size=64")

# Link C++ through the C driver so that no libstdc++ or libm of the host's armel glibc is
# dragged in.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-musleabi /usr/include/arm-linux-musleabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
