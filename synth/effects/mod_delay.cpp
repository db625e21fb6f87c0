// Modulated delay: two lines read at points swept by a triangle LFO. The upper half
// of the 64-bit product triangle * depth is the whole-sample delay, its lower half
// the interpolation weight, so the sweep needs no division and no table.
#include "synth/effects/mod_delay.h"

#include <cstring>

#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

constexpr float inv128 = 0.0078125f;

// Rises 0 .. 2^32 - 2 over the first half cycle, falls 2^32 - 1 .. 1 over the second.
inline uint32_t triangle(uint32_t q) {
    const uint32_t t = q << 1;
    return (q & 0x80000000u) ? ~t : t;
}

inline float swept_read(const float* line, uint32_t mask, uint32_t write_index, uint32_t base,
                        uint32_t phase, uint32_t depth, uint32_t extra) {
    const uint64_t prod = static_cast<uint64_t>(triangle(phase)) * depth;
    const uint32_t h = static_cast<uint32_t>(prod >> 32);
    const uint32_t g = static_cast<uint32_t>(prod);
    const float w = 1.0f - static_cast<float>(g >> 9) * (1.0f / 8388608.0f);
    const uint32_t i = (write_index - (h + base) - extra) & mask;
    const float a = line[i];
    const float b = line[(i + 1) & mask];
    return a + w * (b - a);
}

// Runs n frames. The channel form reads and replaces interleaved frames; the global
// form reads a mono bus and adds its wet signal into the interleaved output.
template <bool global>
void moddelay_run(ModDelay& md, const float* in, float* out, int n) {
    float* const left = md.left_line;
    float* const right = md.right_line;
    const uint32_t mask = static_cast<uint32_t>(md.line_mask);
    const uint32_t base_l = static_cast<uint32_t>(md.delay_left);
    const uint32_t base_r = static_cast<uint32_t>(md.delay_right);
    const uint32_t step = static_cast<uint32_t>(md.lfo_step);
    const uint32_t offset = md.phase_offset;
    const uint32_t depth = static_cast<uint32_t>(md.depth_samples);
    const float fb = md.feedback_gain;
    const float wet = md.wet_gain;
    // The global form has no dry path: the direct sound reaches the master through
    // the channels.
    const float dry = global ? 0.0f : md.dry_gain;
    uint32_t wi = static_cast<uint32_t>(md.write_index);
    uint32_t phase = md.lfo_phase;
    for (int i = 0; i < n; ++i) {
        float xl, xr;
        if (global) {
            xl = xr = in[i] + denormal_offset;
        } else {
            xl = in[2 * i] + denormal_offset;
            xr = in[2 * i + 1] + denormal_offset;
        }
        // The right side reads one sample further back than the left.
        const float dr = swept_read(right, mask, wi, base_r, phase + offset, depth, 1);
        const float yr = dr * wet + xr * dry;
        right[wi] = xr + dr * fb;
        const float dl = swept_read(left, mask, wi, base_l, phase, depth, 0);
        const float yl = dl * wet + xl * dry;
        left[wi] = xl + dl * fb;
        if (global) {
            out[2 * i] += yl;
            out[2 * i + 1] += yr;
        } else {
            out[2 * i] = yl;
            out[2 * i + 1] = yr;
        }
        phase += step;
        wi = (wi + 1) & mask;
    }
    md.write_index = static_cast<int32_t>(wi);
    md.lfo_phase = phase;
}

// amount 64 gives +0.0 exactly; only that bit pattern bypasses the unit.
inline bool bypassed(const ModDelay& md) {
    uint32_t bits;
    std::memcpy(&bits, &md.wet_gain, sizeof bits);
    return bits == 0;
}

}  // namespace

void moddelay_init(ModDelay& md) {
    md.write_index = 0;
    md.lfo_phase = 0;
    const size_t len = static_cast<size_t>(md.line_mask) + 1;
    std::memset(md.left_line, 0, len * sizeof(float));
    std::memset(md.right_line, 0, len * sizeof(float));
}

void moddelay_set(ModDelay& md, const float* p, Precision precision) {
    md.wet_gain = (p[0] - 64.0f) * inv128 * 2.0f;
    md.dry_gain = 1.0f - (md.wet_gain < 0.0f ? -md.wet_gain : md.wet_gain);
    md.feedback_gain = (p[1] - 64.0f) * inv128 * 2.0f;
    // 8 samples per step on 2048-sample lines, 248 on 32768-sample lines; the 1023
    // samples left over are the room of the sweep.
    const float k = static_cast<float>(md.line_mask - 1023) * inv128;
    md.delay_left = float_to_int(p[2] * k);
    md.delay_right = float_to_int(p[3] * k);
    // 1973915.5 * 2^-10 steps per sample is about 0.0198 Hz at parameter 0.
    // In float the product is rounded twice before the conversion; the caller's form
    // rounds once (296619 instead of 296620 for rate 93 at 44100 Hz).
    const float rate = pow2_span10(p[4] * inv128);
    md.lfo_step = precision == Precision::caller
                      ? double_to_int(static_cast<double>(rate) * 1973915.5 * static_cast<double>(g_rate.rate_ratio))
                      : float_to_int(rate * 1973915.5f * g_rate.rate_ratio);
    md.depth_samples = float_to_int(p[5] * inv128 * 1023.0f);
    md.phase_offset = static_cast<uint32_t>(float_to_int((p[6] - 64.0f) * inv128 * 2147483648.0f)) << 1;
    // For whole-number parameters (the global bytes) the gains, delays, depth and
    // phase offset are exact in float: one form serves both precisions.
}

void moddelay_render_channel(ModDelay& md, float* buf, int n) {
    if (bypassed(md)) return;
    moddelay_run<false>(md, buf, buf, n);
}

void moddelay_render_global(ModDelay& md, const float* in, float* out, int n) {
    if (bypassed(md)) return;
    moddelay_run<true>(md, in, out, n);
}
