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

// 1 + phase_fraction(w), built exactly by placing the word's top 23 bits in the
// mantissa of a float in [1, 2).
inline float one_plus_fraction(uint32_t w) {
    const uint32_t bits = 0x3F800000u | (w >> 9);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- band-limited tri/saw and pulse ----
//
// Each sample is the mean of the ideal waveform over the interval from the previous
// phase to the current one. Three unsigned comparisons (P: previous phase before the
// corner, W: the interval wraps, Q: current phase before the corner) give a case index
// P<<2 | W<<1 | Q that picks the closed form for the corners the interval contains.

struct TriSawCoef {
    float v, d, inv_d, c, ga, gb;
};

struct PulseCoef {
    float v, c, p_scale, k0, k1;  // p_scale is e = v / d
};

inline float tri_saw_case(int index, float u, const TriSawCoef& k) {
    const float v = k.v;
    const float d = k.d;
    switch (index) {
        case 0b000:  // falling part only
        case 0b110:  // cannot occur (step above a cycle): treated as falling
            return (2.0f * u - d) * k.gb + v;
        case 0b101:  // rising part only
        case 0b001:  // cannot occur: treated as rising
            return (2.0f * u - d) * k.ga + v;
        case 0b100: {  // the peak
            const float ud = u - d;
            return ((u * u) * k.gb - (ud * ud) * k.ga) * k.inv_d + v;
        }
        case 0b011: {  // the wrap
            const float w = (1.0f + u) - d;
            return -(((w * w) * k.gb - (u * u) * k.ga) + v) * k.inv_d + v;
        }
        case 0b010:  // the wrap, then the peak
            return -(((1.0f - d) * ((2.0f * u + 1.0f) - d)) * k.gb + v) * k.inv_d + v;
        default:  // 0b111: the peak, then the wrap
            return -(((1.0f - d) * ((2.0f * u + 1.0f) - d)) * k.ga + v) * k.inv_d + v;
    }
}

inline float pulse_case(int index, float p, const PulseCoef& k) {
    const float v = k.v;
    switch (index) {
        case 0b000:
        case 0b110:
            return -v;
        case 0b101:
        case 0b001:
            return v;
        case 0b100:  // the edge
            return (2.0f * (k.c - p)) * k.p_scale + v;
        case 0b011:  // the wrap
            return (2.0f * p) * k.p_scale - v;
        case 0b010:  // the wrap, then the edge
            return k.k0;
        default:  // 0b111: the edge, then the wrap
            return k.k1;
    }
}

inline int corner_case(uint32_t phase, uint32_t step, uint32_t threshold) {
    const int p = (phase - step) < threshold;
    const int w = phase < step;
    const int q = phase < threshold;
    return (p << 2) | (w << 1) | q;
}

template <class Op>
void render_tri_saw(Oscillator& osc, float* buf, int n) {
    TriSawCoef k;
    k.v = osc.volume;
    k.d = phase_fraction(osc.phase_step);
    k.inv_d = 1.0f / k.d;
    k.c = phase_fraction(osc.color_threshold);
    // With c = 0 the peak sits at phase 0 and ga is infinite; no case that uses ga may
    // be selected then. A threshold below 512 also has c = 0 but would let the phases
    // under it select such a case (0 * inf = NaN at every wrap), so it counts as 0:
    // its rising part is shorter than the phase resolution anyway.
    k.ga = k.v / k.c;
    k.gb = -(k.v / (1.0f - k.c));
    const uint32_t step = osc.phase_step;
    const uint32_t threshold = k.c > 0.0f ? osc.color_threshold : 0u;
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        const float u = phase_fraction(phase) - k.c;  // exact: both are multiples of 2^-23
        buf[i] = Op::apply(buf[i], tri_saw_case(corner_case(phase, step, threshold), u, k));
        phase += step;
    }
    osc.phase = phase;
}

template <class Op>
void render_pulse(Oscillator& osc, float* buf, int n) {
    PulseCoef k;
    k.v = osc.volume;
    const float d = phase_fraction(osc.phase_step);
    k.c = phase_fraction(osc.color_threshold);
    k.p_scale = k.v / d;
    k.k0 = (2.0f * k.c) * k.p_scale - k.v;
    k.k1 = (2.0f * k.c - 2.0f) * k.p_scale + k.v;
    const uint32_t step = osc.phase_step;
    const uint32_t threshold = osc.color_threshold;
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        const float p = phase_fraction(phase);
        buf[i] = Op::apply(buf[i], pulse_case(corner_case(phase, step, threshold), p, k));
        phase += step;
    }
    osc.phase = phase;
}

// A step below 512 has d = 0: the interval is shorter than the phase resolution, so the
// mean over it is the ideal waveform at the current phase, taken as a point sample.
template <class Op>
void render_tri_saw_point(Oscillator& osc, float* buf, int n) {
    const float v = osc.volume;
    const float c = phase_fraction(osc.color_threshold);
    const float ga = v / c;
    const float gb = -(v / (1.0f - c));
    const uint32_t step = osc.phase_step;
    const uint32_t threshold = c > 0.0f ? osc.color_threshold : 0u;  // as in render_tri_saw
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        const float u = phase_fraction(phase) - c;
        const float y = (phase < threshold) ? (2.0f * u) * ga + v : (2.0f * u) * gb + v;
        buf[i] = Op::apply(buf[i], y);
        phase += step;
    }
    osc.phase = phase;
}

template <class Op>
void render_pulse_point(Oscillator& osc, float* buf, int n) {
    const float v = osc.volume;
    const uint32_t step = osc.phase_step;
    const uint32_t threshold = osc.color_threshold;
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        buf[i] = Op::apply(buf[i], phase < threshold ? v : -v);
        phase += step;
    }
    osc.phase = phase;
}

// ---- sine, noise, FM and aux ----

template <class Op>
void render_sine(Oscillator& osc, float* buf, int n) {
    constexpr float pi_f = 3.1415927410125732f;
    constexpr float three_half_pi_f = 4.71238899230957f;
    const float v = osc.volume;
    const uint32_t step = osc.phase_step;
    uint32_t phase = osc.phase;
    for (int i = 0; i < n; ++i) {
        // Fold the phase into a triangle so that z sweeps [-pi/2, pi/2) twice per cycle,
        // the range where the polynomial holds: sin(z) follows sin(2 pi phase).
        uint32_t s = phase + 0x40000000u;
        if (s >= 0x80000000u) s = ~s;
        const float one_plus_t = one_plus_fraction(s << 1);  // 1 + (s >> 8) / 2^23
        const float z = one_plus_t * pi_f - three_half_pi_f;
        buf[i] = Op::apply(buf[i], sin_poly(z) * v);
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
    for (int i = 0; i < n; ++i) {
        seed = rand_next(seed);
        const float x = rand_bipolar(seed);
        low = low + f * band;
        const float high = (x - q * band) - low;
        band = band + f * high;
        buf[i] = Op::apply(buf[i], (q * (high + low) + band) * v);
    }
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
        const float y = sin_approx((b * 2.0f + one_plus_fraction(phase)) * two_pi_f) * v;
        buf[i] = Op::apply(b, y);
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
        case 1:
            if (point) render_tri_saw_point<Op>(osc, buf, n);
            else render_tri_saw<Op>(osc, buf, n);
            break;
        case 2:
            if (point) render_pulse_point<Op>(osc, buf, n);
            else render_pulse<Op>(osc, buf, n);
            break;
        case 3: render_sine<Op>(osc, buf, n); break;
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
