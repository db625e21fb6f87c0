#include "synth/units/fp_env.h"

#if defined(__wasm__)

// WebAssembly has no floating-point environment to switch: its arithmetic always
// rounds to nearest (ties to even), never traps and keeps denormals, which is the
// engine's environment. The control words read as the engine's and writes do nothing.
uint32_t fp_read_mxcsr() { return engine_mxcsr; }
void fp_write_mxcsr(uint32_t) {}
uint16_t fp_read_x87_cw() { return engine_x87_cw; }
void fp_write_x87_cw(uint16_t) {}

#else

#include <xmmintrin.h>

uint32_t fp_read_mxcsr() { return _mm_getcsr(); }
void fp_write_mxcsr(uint32_t value) { _mm_setcsr(value); }

uint16_t fp_read_x87_cw() {
    uint16_t cw = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

void fp_write_x87_cw(uint16_t value) { __asm__ volatile("fldcw %0" : : "m"(value)); }

#endif

FpEnvGuard::FpEnvGuard() : saved_mxcsr_(fp_read_mxcsr()), saved_x87_(fp_read_x87_cw()) {
    fp_write_mxcsr(engine_mxcsr);
    fp_write_x87_cw(engine_x87_cw);
}

FpEnvGuard::~FpEnvGuard() {
    fp_write_x87_cw(saved_x87_);
    fp_write_mxcsr(saved_mxcsr_);
}
