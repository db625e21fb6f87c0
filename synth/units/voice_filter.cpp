// Voice filter units over the kernels svf_step and ladder_step, one loop per mode.
#include "synth/units/voice_filter.h"

#include <cstring>

#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

struct SvfLow { static float out(const SvfOut<float>& o) { return o.low; } };
struct SvfBand { static float out(const SvfOut<float>& o) { return o.band; } };
struct SvfHigh { static float out(const SvfOut<float>& o) { return o.high; } };
struct SvfNotch { static float out(const SvfOut<float>& o) { return o.notch(); } };
struct SvfPeak { static float out(const SvfOut<float>& o) { return o.peak(); } };

template <class Output>
void render_svf(VoiceFilter& flt, const float* in, float* out, int n) {
    const float f = flt.svf_freq;
    const float q = flt.svf_damping;
    const int step = flt.sample_step;
    SvfState<float> s{flt.low, flt.band};
    for (int i = 0; i < n; ++i) {
        const SvfOut<float> o = svf_step(s, in[i * step], f, q);
        out[i * step] = Output::out(o);
    }
    flt.low = s.low;
    flt.band = s.band;
}

template <bool high_pass>
void render_ladder(VoiceFilter& flt, const float* in, float* out, int n) {
    const float k = flt.ladder_k;
    const float p = flt.ladder_p;
    const float r = flt.ladder_feedback;
    const int step = flt.sample_step;
    LadderState<float> s{flt.ladder_in, flt.stage[0], flt.stage[1], flt.stage[2], flt.stage[3]};
    for (int i = 0; i < n; ++i) {
        const float x = in[i * step];
        ladder_step(s, x, k, p, r);  // twice per sample
        const float y = ladder_step(s, x, k, p, r);
        out[i * step] = high_pass ? x - y : y;
    }
    flt.ladder_in = s.in;
    flt.stage[0] = s.s1;
    flt.stage[1] = s.s2;
    flt.stage[2] = s.s3;
    flt.stage[3] = s.s4;
}

void render_bypass(VoiceFilter&, const float* in, float* out, int n) {
    // n consecutive floats, whatever the sample step.
    if (in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(float));
}

using FilterRoutine = void (*)(VoiceFilter&, const float*, float*, int);

constexpr FilterRoutine filter_routines[8] = {
    render_bypass,        render_svf<SvfLow>,  render_svf<SvfBand>,   render_svf<SvfHigh>,
    render_svf<SvfNotch>, render_svf<SvfPeak>, render_ladder<false>, render_ladder<true>,
};

}  // namespace

// ---- init ----

void filter_init(VoiceFilter& flt) {
    flt.low = 0.0f;
    flt.band = 0.0f;
    flt.ladder_in = 0.0f;
    for (float& s : flt.stage) s = 0.0f;
    flt.sample_step = 1;
}

// ---- set ----

void filter_set(VoiceFilter& flt, const float* prm) {
    constexpr float inv128 = 0.0078125f;
    flt.mode = float_to_int(prm[0]);
    const float freq = pow2_span10(prm[1] * inv128) * g_rate.rate_ratio;
    // Only the kind the mode needs is recomputed; the other kind's coefficients stay,
    // as do both kinds' states. The kind is chosen by the signed low byte of the mode,
    // so modes 8 to 13 compute ladder coefficients and 128 state-variable ones.
    if (static_cast<int8_t>(flt.mode & 0xFF) < 6) {
        flt.svf_freq = freq;
        flt.svf_damping = 1.0f - prm[2] * inv128;
    } else {
        const float f = freq * 0.5f * 0.5f;
        const float g = 1.0f - f;
        const float p = f + (g * f) * 0.8f;
        flt.ladder_p = p;
        flt.ladder_k = -((p + p) - 1.0f);
        // Resonance gain: 15.07 at resonance 127 and cutoff 0, 9.27 at cutoff 127.
        flt.ladder_feedback = (1.0f + (g * (g * g * 5.6f + (1.0f - g))) * 0.5f) * (prm[2] * inv128) * 4.0f;
    }
}

// ---- render ----

void filter_render(VoiceFilter& flt, const float* in, float* out, int n) {
    filter_routines[flt.mode & 7](flt, in, out, n);
}
