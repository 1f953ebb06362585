# Cross-compiling for 64-bit Windows on Linux with Debian's mingw-w64
# (g++-mingw-w64-x86-64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The win32 thread model of the compilers: the program starts no thread, and
# so needs no winpthread beside the system's DLLs. Libraries are looked for
# in the mingw-w64 root (zlib of libz-mingw-w64-dev) and in the prefixes
# given in CMAKE_PREFIX_PATH (a cross-built libzip), never on the build
# machine itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TWINSWEEP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TWINSWEEP_MINGW}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TWINSWEEP_MINGW}-g++-win32)
set(CMAKE_RC_COMPILER ${TWINSWEEP_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TWINSWEEP_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
