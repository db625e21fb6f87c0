// Scoped switch of the floating-point environment: single precision, rounding to
// nearest (ties to even), every exception masked. The caller's settings come back
// when the guard ends. The engine's render and event operations run inside one.
#pragma once

#include <cstdint>

class FpEnvGuard {
public:
    FpEnvGuard();
    ~FpEnvGuard();
    FpEnvGuard(const FpEnvGuard&) = delete;
    FpEnvGuard& operator=(const FpEnvGuard&) = delete;

private:
    uint32_t saved_mxcsr_;
    uint16_t saved_x87_;
};

// The SSE control word the engine runs with: all exceptions masked, round to
// nearest, no flush-to-zero and no denormals-are-zero.
constexpr uint32_t engine_mxcsr = 0x1F80;
// The x87 control word of the engine: single precision, round to nearest, masked.
constexpr uint16_t engine_x87_cw = 0x007F;

uint32_t fp_read_mxcsr();
void fp_write_mxcsr(uint32_t value);
uint16_t fp_read_x87_cw();
void fp_write_x87_cw(uint16_t value);
