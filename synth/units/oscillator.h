// Oscillator of a voice: off, band-limited tri/saw and pulse, sine, filtered noise,
// phase-modulated sine and the two aux-bus players. Parameters (six floats): mode,
// ring, transpose, detune, color, volume, on the 0..128 patch scale.
#pragma once

#include <cstdint>

#include "synth/units/math_primitives.h"

struct Oscillator {
    int32_t mode;              // rounded mode parameter; low three bits select the routine
    int32_t ring;              // rounded ring parameter; lowest bit set: ring modulation
    uint32_t phase;            // phase word, 2^32 per cycle
    uint32_t phase_step;       // phase increment per sample
    uint32_t color_threshold;  // phase of the tri/saw peak and of the pulse edge
    float noise_freq;          // noise filter frequency coefficient
    float noise_damping;       // noise filter damping
    uint32_t noise_seed;       // noise word
    float volume;              // volume parameter / 128
    float noise_low;           // noise filter low-pass state
    float noise_band;          // noise filter band-pass state
    float note;                // key number plus the voice transpose
    float pitch_offset;        // transpose plus detune, semitones
};

// Initial noise words of oscillators 1, 2 and 3.
constexpr uint32_t osc_seeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};

void osc_init(Oscillator& osc, int index);
void osc_set(Oscillator& osc, const float* prm);
void osc_update_pitch(Oscillator& osc);
// Processes n samples of buf by the oscillator's mode. aux_a and aux_b are the
// interleaved stereo aux buses read by modes 6 and 7.
void osc_render(Oscillator& osc, float* buf, int n, const float* aux_a, const float* aux_b);

// ---- per-sample kernels ----
//
// For a sample type T and word type W: float and uint32_t for one sample, or lanes
// (sample_ops.h) for W samples of one oscillator side by side, each lane with its
// own phase. Tri/saw, pulse, sine and the phase-modulated sine depend on nothing
// but the phase; the noise oscillator carries its filter from sample to sample.
namespace {

// 1 + phase_fraction(w), built exactly by placing the word's top 23 bits in the
// mantissa of a float in [1, 2).
template <class W>
inline auto one_plus_fraction(W w) {
    return bits_as_float(W(0x3F800000u) | (w >> 9));
}

// ---- band-limited tri/saw and pulse ----
//
// Each sample is the mean of the ideal waveform over the interval from the previous
// phase to the current one. Three unsigned comparisons (P: previous phase before the
// corner, W: the interval wraps, Q: current phase before the corner) tell which
// corners the interval contains, and so which closed form applies. P, W, Q = 0, 0, 1
// and 1, 1, 0 cannot occur (a step above a cycle): they count as rising and falling.
template <class W>
struct PhaseCorners {
    using Mask = decltype(W{} < W{});
    Mask rising;     // Q: the current phase lies before the corner
    Mask peak;       // 1 0 0: the corner alone
    Mask wrap;       // 0 1 1: the wrap alone
    Mask wrap_peak;  // 0 1 0: the wrap, then the corner
    Mask peak_wrap;  // 1 1 1: the corner, then the wrap

    PhaseCorners(W phase, W step, W threshold) {
        const Mask p = (phase - step) < threshold;
        const Mask w = phase < step;
        const Mask q = phase < threshold;
        rising = q;
        peak = but_not(p, either(w, q));
        wrap = but_not(both(w, q), p);
        wrap_peak = but_not(w, either(p, q));
        peak_wrap = both(p, both(w, q));
    }
    bool any_corner() const { return any(either(either(peak, wrap), either(wrap_peak, peak_wrap))); }
};

template <class T, class W>
struct TriSawKernel {
    T v, d, inv_d, c, ga, gb;
    W step, threshold;

    explicit TriSawKernel(const Oscillator& osc) {
        const float fv = osc.volume;
        const float fd = phase_fraction(osc.phase_step);
        const float fc = phase_fraction(osc.color_threshold);
        v = fv;
        d = fd;
        inv_d = 1.0f / fd;
        c = fc;
        // With c = 0 the peak sits at phase 0 and ga is infinite; no case that uses
        // ga may be selected then. A threshold below 512 also has c = 0 but would let
        // the phases under it select such a case (0 * inf = NaN at every wrap), so it
        // counts as 0: its rising part is shorter than the phase resolution anyway.
        ga = fv / fc;
        gb = -(fv / (1.0f - fc));
        step = osc.phase_step;
        threshold = fc > 0.0f ? osc.color_threshold : 0u;
    }

    T sample(W phase) const {
        const PhaseCorners<W> k(phase, step, threshold);
        const T u = phase_fraction(phase) - c;  // exact: both are multiples of 2^-23
        const T two_u = 2.0f * u;
        T y = choose(k.rising, (two_u - d) * ga + v, (two_u - d) * gb + v);
        if (k.any_corner()) {
            const T ud = u - d;
            const T wu = (1.0f + u) - d;
            const T t = (1.0f - d) * ((two_u + 1.0f) - d);
            y = choose(k.peak, ((u * u) * gb - (ud * ud) * ga) * inv_d + v, y);
            y = choose(k.wrap, -(((wu * wu) * gb - (u * u) * ga) + v) * inv_d + v, y);
            y = choose(k.wrap_peak, -(t * gb + v) * inv_d + v, y);
            y = choose(k.peak_wrap, -(t * ga + v) * inv_d + v, y);
        }
        return y;
    }

    // A step below 512 has d = 0: the interval is shorter than the phase resolution,
    // so the mean over it is the ideal waveform at the current phase.
    T point(W phase) const {
        const T two_u = 2.0f * (phase_fraction(phase) - c);
        return choose(phase < threshold, two_u * ga + v, two_u * gb + v);
    }
};

template <class T, class W>
struct PulseKernel {
    T v, c, p_scale, k0, k1;  // p_scale is v / d
    W step, threshold;

    explicit PulseKernel(const Oscillator& osc) {
        const float fv = osc.volume;
        const float fc = phase_fraction(osc.color_threshold);
        const float fs = fv / phase_fraction(osc.phase_step);
        v = fv;
        c = fc;
        p_scale = fs;
        k0 = (2.0f * fc) * fs - fv;
        k1 = (2.0f * fc - 2.0f) * fs + fv;
        step = osc.phase_step;
        threshold = osc.color_threshold;
    }

    T sample(W phase) const {
        const PhaseCorners<W> k(phase, step, threshold);
        T y = choose(k.rising, v, -v);
        if (k.any_corner()) {
            const T p = phase_fraction(phase);
            y = choose(k.peak, (2.0f * (c - p)) * p_scale + v, y);  // the edge
            y = choose(k.wrap, (2.0f * p) * p_scale - v, y);
            y = choose(k.wrap_peak, k0, y);
            y = choose(k.peak_wrap, k1, y);
        }
        return y;
    }

    T point(W phase) const { return choose(phase < threshold, v, -v); }
};

// ---- sine, phase-modulated sine, noise ----

template <class T, class W>
inline T sine_sample(W phase, T volume) {
    // Fold the phase into a triangle so that z sweeps [-pi/2, pi/2) twice per cycle,
    // the range where the polynomial holds: sin(z) follows sin(2 pi phase).
    W s = phase + 0x40000000u;
    s = s ^ sign_fill(s);
    const T one_plus_t = one_plus_fraction(s << 1);  // 1 + (s >> 8) / 2^23
    const T z = one_plus_t * 3.1415927410125732f - 4.71238899230957f;
    return sin_poly(z) * volume;
}

// The sine at the phase, moved by the modulator b (the oscillators before it).
template <class T, class W>
inline T fm_sample(W phase, T b, T volume) {
    return sin_approx((b * 2.0f + one_plus_fraction(phase)) * two_pi_f) * volume;
}

// White noise through a state-variable filter: low and band are its state, f and
// q its frequency and damping.
template <class T, class W>
inline T noise_sample(W& seed, T& low, T& band, T f, T q, T volume) {
    seed = rand_next(seed);
    const T x = rand_bipolar(seed);
    low = low + f * band;
    const T high = (x - q * band) - low;
    band = band + f * high;
    return (q * (high + low) + band) * volume;
}

}  // namespace
