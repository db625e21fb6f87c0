#include "synth/units/lfo.h"

#if defined(__wasm__)
#include <chrono>
#else
#include <x86intrin.h>
#endif

#include "synth/units/math_primitives.h"

namespace {

// Set by lfo_fix_seed before the engine starts; read by lfo_init on the same thread.
bool g_seed_fixed = false;
uint32_t g_fixed_seed = 0;

// A value that varies from run to run: the processor's cycle counter, or on
// WebAssembly (which has none) the low bits of the monotonic clock in nanoseconds.
uint32_t varying_seed() {
#if defined(__wasm__)
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#else
    return static_cast<uint32_t>(__rdtsc());
#endif
}

// End of the cycle, where an LFO in envelope mode stays after its first wrap.
constexpr uint32_t cycle_end = 0xFFFFFFFFu;

using WaveRoutine = float (*)(Lfo&, uint32_t phase);

float wave_saw(Lfo&, uint32_t ph) { return phase_fraction(ph); }

float wave_triangle(Lfo&, uint32_t ph) {
    uint32_t t = ph << 1;
    if (ph & 0x80000000u) t = ~t;
    return phase_fraction(t);
}

float wave_square(Lfo&, uint32_t ph) { return (ph & 0x80000000u) ? phase_fraction(cycle_end) : 0.0f; }

float wave_sine(Lfo&, uint32_t ph) { return sin_approx(phase_fraction(ph) * two_pi_f) * 0.5f + 0.5f; }

// Draws a new value whenever the phase has wrapped since the previous tick, and at the
// first tick after a key-synced start (lfo_note_on sets last_phase to its largest value).
float wave_sample_hold(Lfo& lfo, uint32_t ph) {
    if (ph < lfo.last_phase) lfo.random = rand_next(lfo.random);
    lfo.last_phase = ph;
    return phase_fraction(lfo.random);
}

constexpr WaveRoutine wave_routines[8] = {wave_saw,         wave_triangle, wave_square, wave_sine,
                                          wave_sample_hold, wave_saw,      wave_saw,    wave_saw};

}  // namespace

void lfo_fix_seed(bool enabled, uint32_t seed) {
    g_seed_fixed = enabled;
    g_fixed_seed = seed;
}

// ---- init ----

void lfo_init(Lfo& lfo) {
    lfo.phase = 0;
    lfo.last_phase = 0;
    lfo.random = g_seed_fixed ? g_fixed_seed : varying_seed();
}

// ---- set ----

void lfo_set(Lfo& lfo, const float* prm) {
    constexpr float inv128 = 0.0078125f;
    constexpr float two_pow_31 = 2147483648.0f;
    lfo.mode = float_to_int(prm[0]);
    lfo.keysync = float_to_int(prm[1]);
    lfo.env_mode = float_to_int(prm[2]);
    // Per frame, so independent of the sample rate: 2^20 (4096 frames a cycle) at rate 0
    // up to 2^30 (four frames) at 128.
    lfo.phase_step = static_cast<uint32_t>(float_to_int(pow2_span10(prm[3] * inv128) * two_pow_31 * 0.5f));
    // A start phase of 128 converts to 0x80000000, which the shift turns into 0.
    lfo.start_phase = static_cast<uint32_t>(float_to_int(prm[4] * inv128 * two_pow_31)) << 1;
    const float amplify = prm[6];
    const int32_t polarity = float_to_int(prm[5]);
    lfo.offset = polarity == 2 ? amplify * -0.5f : 0.0f;
    lfo.scale = polarity == 1 ? -amplify : amplify;
}

void lfo_note_on(Lfo& lfo) {
    if (lfo.keysync == 0) return;
    lfo.phase = lfo.start_phase;
    lfo.last_phase = 0xFFFFFFFFu;
}

// ---- tick ----

void lfo_tick(Lfo& lfo) {
    const uint32_t phase = lfo.phase;
    const float w = wave_routines[lfo.mode & 7](lfo, phase);
    lfo.out = w * lfo.scale + lfo.offset;
    const uint32_t next = phase + lfo.phase_step;
    const bool wrapped = next < lfo.phase_step;
    lfo.phase = (wrapped && lfo.env_mode != 0) ? cycle_end : next;
}
