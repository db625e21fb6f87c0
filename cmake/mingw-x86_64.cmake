# Cross-compiles the same executables as 64-bit Windows programs with MinGW-w64:
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
# The player ships as a 32-bit program; this build runs the Windows code paths
# under Wine's 64-bit loader on machines that cannot run 32-bit programs. The
# x86-64 compiler does float arithmetic on SSE2 without being asked.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARN_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
