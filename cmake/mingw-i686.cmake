# Cross-compiles the 32-bit Windows executables with MinGW-w64:
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# SSE2 arithmetic comes from cmake/flags.cmake. The default (win32) thread model of
# this compiler has no std::thread: the Windows code uses the Win32 API directly.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARN_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
