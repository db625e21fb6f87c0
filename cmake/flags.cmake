# Build flags shared by every target.
#
# The engine's results must be the same bit for bit on the native build and on the
# 32-bit Windows build: single precision on SSE2 everywhere, no contraction of
# multiply-add pairs, no fast-math.
set(TARN_COMMON_FLAGS -Wall -Wextra -ffp-contract=off -fno-fast-math)
if(EMSCRIPTEN)
  # WebAssembly's float arithmetic is IEEE single and double with ties-to-even and
  # no fused multiply-add. The reverb's SSE2 lane checks map onto its 128-bit SIMD
  # (plain lane operations only, no relaxed ones: the web tests check the code).
  list(APPEND TARN_COMMON_FLAGS -msimd128 -msse2)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND TARN_COMMON_FLAGS -msse2 -mfpmath=sse)
endif()

if(TARN_SANITIZE)
  set(TARN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(TARN_SANITIZE_LINK_FLAGS ${TARN_SANITIZE_FLAGS})
elseif(TARN_FUZZ)
  # Everything is instrumented for the fuzzer's coverage; only the fuzz targets
  # link its driver (tests/fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARN_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  set(TARN_SANITIZE_FLAGS -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  set(TARN_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
elseif(TARN_TSAN)
  # The sanitizer cannot model the ALSA device's fences (-Wtsan says so); the
  # stress tests it runs use a device of their own.
  set(TARN_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  set(TARN_SANITIZE_LINK_FLAGS ${TARN_SANITIZE_FLAGS})
endif()

function(tarn_apply_flags target)
  target_compile_options(${target} PRIVATE ${TARN_COMMON_FLAGS} ${TARN_SANITIZE_FLAGS})
  target_link_options(${target} PRIVATE ${TARN_SANITIZE_LINK_FLAGS})
endfunction()

# The player program (engine, song, output, shell) throws nothing and asks no
# type's identity at run time: without these the linker brings in the exception
# runtime, its terminate handler and a symbol demangler. Its one function-local
# static (the player) is first reached before any second thread exists, so it
# needs no thread-safe guard (whose runtime brings in the same).
set(TARN_PLAYER_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
if(WIN32)
  # Each function in its own section and no unwind tables (which would refer to
  # every function), so that the linker can drop what the program never calls.
  list(APPEND TARN_PLAYER_FLAGS -fno-asynchronous-unwind-tables -ffunction-sections)
endif()
# The player program is built at -O2 in every configuration, as RelWithDebInfo
# builds it and the benchmarks measure it: at Release's -O3 GCC unrolls and
# versions the lane routines' loops, which makes their code over four times larger
# (the SSE2 lane routines of the 32-bit Windows build: 85 KB against 19 KB).
if(NOT EMSCRIPTEN)
  list(APPEND TARN_PLAYER_FLAGS $<$<CONFIG:Release>:-O2>)
endif()
function(tarn_player_flags target)
  target_compile_options(${target} PRIVATE ${TARN_PLAYER_FLAGS})
endfunction()
