# Settings shared by the MinGW-w64 toolchain files; they set TARN_MINGW_PREFIX
# (the compiler's target triple) and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TARN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables carry libgcc and libstdc++ themselves: they run on a bare Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Release builds are stripped.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")

# The native compiler exposes the POSIX math constants (M_PI) in <cmath>; MinGW's
# headers do so in strict C++ mode only when asked.
set(CMAKE_CXX_FLAGS_INIT "-D_USE_MATH_DEFINES")
