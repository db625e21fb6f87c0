# Builds the Linux executables as 32-bit x86 programs (g++-multilib):
#   cmake -S . -B build-m32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
# This is the arithmetic of the 32-bit Windows player (SSE2 single precision with
# an x87 unit beside it, from cmake/flags.cmake) for machines whose kernel cannot
# run 32-bit programs: there they run under qemu-i386's user-mode emulation, which
# ctest and the test discovery use as the launcher.
#
# The C++ runtime is linked in; the C library stays shared (the emulator loads the
# 32-bit one that g++-multilib installs): a static glibc warns at link time about
# every use of dlopen (the ALSA device) and getaddrinfo (GoogleTest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static-libstdc++ -static-libgcc")

find_program(TARN_QEMU_I386 NAMES qemu-i386-static qemu-i386)
if(TARN_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_QEMU_I386})
endif()
