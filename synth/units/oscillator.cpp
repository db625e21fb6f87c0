// Oscillator units over the per-sample kernels of oscillator.h: the mode and the
// ring switch are decided once per call.
#include "synth/units/oscillator.h"

#include <cmath>
#include <cstring>

#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// The float nearest 1/12: one semitone of the 2^x pitch curve.
constexpr float semitone = 0.0833333358f;
// Scale of the aux-bus players: (left + right) * volume * 0.6.
constexpr float aux_gain = 0.6f;

// How an oscillator's sample y meets the buffer: add, ring (multiply) or overwrite.
struct Add {
    static float apply(float b, float y) { return b + y; }
};
struct Ring {
    static float apply(float b, float y) { return b * y; }
};
struct Overwrite {
    static float apply(float, float y) { return y; }
};

// The wave wave(phase) over n samples from the oscillator's phase on.
template <class Op, class Wave>
void render_wave(Oscillator& osc, float* buf, int n, Wave wave) {
    const uint32_t step = osc.phase_step;
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        buf[i] = Op::apply(buf[i], wave(phase));
        phase += step;
    }
    osc.phase = phase;
}

template <class Op>
void render_noise(Oscillator& osc, float* buf, int n) {
    const float f = osc.noise_freq;
    const float q = osc.noise_damping;
    const float v = osc.volume;
    uint32_t seed = osc.noise_seed;
    float low = osc.noise_low;
    float band = osc.noise_band;
    for (int i = 0; i < n; ++i) buf[i] = Op::apply(buf[i], noise_sample(seed, low, band, f, q, v));
    osc.noise_seed = seed;
    osc.noise_low = low;
    osc.noise_band = band;
}

template <class Op>
void render_fm_sine(Oscillator& osc, float* buf, int n) {
    const float v = osc.volume;
    const uint32_t step = osc.phase_step;
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        const float b = buf[i];
        buf[i] = Op::apply(b, fm_sample(phase, b, v));
        phase += step;
    }
    osc.phase = phase;
}

template <class Op>
void render_aux(const Oscillator& osc, float* buf, int n, const float* bus) {
    const float v = osc.volume;
    for (int i = 0; i < n; ++i) {
        const float y = ((bus[2 * i] + bus[2 * i + 1]) * v) * aux_gain;
        buf[i] = Op::apply(buf[i], y);
    }
}

// Modes 1 to 4 add to the buffer, modes 5 to 7 overwrite it; either multiplies when
// ring is on.
template <class Op>
void render_adding_mode(Oscillator& osc, float* buf, int n) {
    const bool point = osc.phase_step < 512u;  // phase_fraction(step) would be 0
    switch (osc.mode & 7) {
        case 1: {
            const TriSawKernel<float, uint32_t> k(osc);
            if (point) render_wave<Op>(osc, buf, n, [&k](uint32_t p) { return k.point(p); });
            else render_wave<Op>(osc, buf, n, [&k](uint32_t p) { return k.sample(p); });
            break;
        }
        case 2: {
            const PulseKernel<float, uint32_t> k(osc);
            if (point) render_wave<Op>(osc, buf, n, [&k](uint32_t p) { return k.point(p); });
            else render_wave<Op>(osc, buf, n, [&k](uint32_t p) { return k.sample(p); });
            break;
        }
        case 3: render_wave<Op>(osc, buf, n, [v = osc.volume](uint32_t p) { return sine_sample(p, v); }); break;
        case 4: render_noise<Op>(osc, buf, n); break;
        default: break;
    }
}

template <class Op>
void render_overwriting_mode(Oscillator& osc, float* buf, int n, const float* aux_a,
                             const float* aux_b) {
    switch (osc.mode & 7) {
        case 5: render_fm_sine<Op>(osc, buf, n); break;
        case 6: render_aux<Op>(osc, buf, n, aux_a); break;
        case 7: render_aux<Op>(osc, buf, n, aux_b); break;
        default: break;
    }
}

}  // namespace

// ---- init ----

void osc_init(Oscillator& osc, int index) {
    osc.phase = 0;
    osc.noise_low = 0.0f;
    osc.noise_band = 0.0f;
    osc.noise_seed = osc_seeds[index];
}

// ---- set ----

void osc_set(Oscillator& osc, const float* prm) {
    constexpr float inv128 = 0.0078125f;
    osc.mode = float_to_int(prm[0]);
    osc.ring = float_to_int(prm[1]);
    osc.pitch_offset = (prm[2] - 64.0f) + (prm[3] - 64.0f) * inv128;
    osc_update_pitch(osc);
    osc.volume = prm[5] * inv128;
    const float x = prm[4] * inv128;
    // Color 128 converts to 2^31, which does not fit: 0x80000000, shifted out to 0.
    osc.color_threshold = static_cast<uint32_t>(float_to_int(x * 2147483648.0f)) << 1;
    osc.noise_damping = 1.0f - std::sqrt(x);
}

void osc_update_pitch(Oscillator& osc) {
    constexpr float inv128 = 0.0078125f;
    osc.noise_freq = pow2_span10((osc.pitch_offset + 64.0f) * inv128) * g_rate.rate_ratio;
    // pitch_base is half a cycle per sample at middle C, so key 60 sounds an octave
    // lower; a product of 2^31 or more converts to 0x80000000, half a cycle per sample.
    const float semis = (osc.note + osc.pitch_offset) - 60.0f;
    osc.phase_step = static_cast<uint32_t>(float_to_int(pow2(semis * semitone) * g_rate.pitch_base));
}

// ---- render ----

void osc_render(Oscillator& osc, float* buf, int n, const float* aux_a, const float* aux_b) {
    const bool ring = (osc.ring & 1) != 0;
    const int mode = osc.mode & 7;
    if (mode == 0) return;
    if (mode <= 4) {
        if (ring) render_adding_mode<Ring>(osc, buf, n);
        else render_adding_mode<Add>(osc, buf, n);
    } else {
        if (ring) render_overwriting_mode<Ring>(osc, buf, n, aux_a, aux_b);
        else render_overwriting_mode<Overwrite>(osc, buf, n, aux_a, aux_b);
    }
}
