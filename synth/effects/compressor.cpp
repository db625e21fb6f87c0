// Compressor: a detector writes per-frame levels (already divided by the threshold)
// into a borrowed level buffer; a gain stage per side then smooths the target gain
// of the ratio curve and applies it to the input delayed by the look-ahead.
#include "synth/effects/compressor.h"

#include <cmath>
#include <cstring>

#include "synth/units/math_primitives.h"

namespace {

constexpr float inv128 = 0.0078125f;
constexpr float peak_decay = 0.9998f;               // k
constexpr float rms_scale = 0.011048543266952038f;  // r = 1/sqrt(8192) as a float
constexpr int rms_len = 8192;
constexpr float t = denormal_offset;

// A running sum can end slightly below zero once loud samples have left the window
// (each addition and subtraction rounds). The true sum is then about zero, so its
// level is 0: rounding must not give the square root's NaN, which would stay in the
// running gain for ever. A NaN sum (a non-finite input has reached the window) is
// not negative: its level is NaN, and so are the target and the gain.
inline float rms_level(float sum) { return std::sqrt(sum < 0.0f ? 0.0f : sum); }

void detect_linked_peak(Compressor& c, const float* buf, float* level, int n) {
    const float inv = c.inv_threshold;
    float p = c.peak_left;
    for (int i = 0; i < n; ++i) {
        const float m = std::fabs((buf[2 * i] + buf[2 * i + 1]) * 0.5f);
        p = p * peak_decay + t;
        if (m > p) p = m;
        level[2 * i] = level[2 * i + 1] = p * inv;
    }
    c.peak_left = p;
}

void detect_stereo_peak(Compressor& c, const float* buf, float* level, int n) {
    const float inv = c.inv_threshold;
    float pl = c.peak_left, pr = c.peak_right;
    for (int i = 0; i < n; ++i) {
        pl = pl * peak_decay + t;
        pr = pr * peak_decay + t;
        const float l = std::fabs(buf[2 * i]), r = std::fabs(buf[2 * i + 1]);
        if (l > pl) pl = l;
        if (r > pr) pr = r;
        level[2 * i] = pl * inv;
        level[2 * i + 1] = pr * inv;
    }
    c.peak_left = pl;
    c.peak_right = pr;
}

void detect_linked_rms(Compressor& c, const float* buf, float* level, int n) {
    const float inv = c.inv_threshold;
    float* const window = c.rms_window;
    float sum = c.rms_sum_left;
    int pos = c.rms_pos;
    for (int i = 0; i < n; ++i) {
        sum = sum - window[pos];
        const float m = (buf[2 * i] + buf[2 * i + 1]) * 0.5f + t;
        const float q = m * m;
        sum = sum + q;
        window[pos] = q;
        level[2 * i] = level[2 * i + 1] = rms_level(sum) * rms_scale * inv;
        pos = (pos + 1) & (rms_len - 1);
    }
    c.rms_sum_left = sum;
    c.rms_pos = pos;
}

void detect_stereo_rms(Compressor& c, const float* buf, float* level, int n) {
    const float inv = c.inv_threshold;
    float* const window = c.rms_window;
    float sl = c.rms_sum_left, sr = c.rms_sum_right;
    int pos = c.rms_pos;
    for (int i = 0; i < n; ++i) {
        sl = sl - window[2 * pos];
        sr = sr - window[2 * pos + 1];
        // The offset goes into the sums and is never taken out again: in silence
        // the sums creep upward by 2^-18 a sample for as long as rounding allows.
        sl = sl + t;
        sr = sr + t;
        const float ql = buf[2 * i] * buf[2 * i];
        sl = sl + ql;
        window[2 * pos] = ql;
        level[2 * i] = rms_level(sl) * rms_scale * inv;
        const float qr = buf[2 * i + 1] * buf[2 * i + 1];
        sr = sr + qr;
        window[2 * pos + 1] = qr;
        level[2 * i + 1] = rms_level(sr) * rms_scale * inv;
        pos = (pos + 1) & (rms_len - 1);
    }
    c.rms_sum_left = sl;
    c.rms_sum_right = sr;
    c.rms_pos = pos;
}

// One side (0 left, 1 right) from look-ahead slot pos; updates the side's gain and
// returns the slot after the last frame.
int gain_stage(Compressor& c, float* buf, const float* level, int n, int side, float& gain, int pos) {
    float* const line = c.look_line;
    const int len = c.lookahead_len;
    const float inv = c.inv_threshold, ratio = c.ratio_coef, scale = c.out_scale;
    const float attack = c.attack_coef, release = c.release_coef;
    float g = gain;
    for (int i = 0; i < n; ++i) {
        float* const slot = line + 2 * pos + side;
        const float d = *slot;
        *slot = buf[2 * i + side] * inv;
        if (++pos > len) pos = 0;
        buf[2 * i + side] = d * scale * comp_gain_step(level[2 * i + side], g, ratio, attack, release);
    }
    gain = g;
    return pos;
}

}  // namespace

void comp_init(Compressor& c) { c.mode_word = 2; }

void comp_set(Compressor& c, const float* p, Precision precision) {
    // mode 0 gives 5 or 7 (bit 2: off), 1 gives 0 or 2 (peak), 2 gives 1 or 3 (RMS).
    const int32_t m = ((float_to_int(p[0]) - 1) & 5) + 2 * float_to_int(p[1]);
    c.mode_word = m;
    if (m != c.prev_mode_word) {
        c.prev_mode_word = m;
        c.peak_left = c.peak_right = 0.0f;
        c.rms_sum_left = c.rms_sum_right = 0.0f;
        std::memset(c.rms_window, 0, sizeof c.rms_window);
        c.gain_left = c.gain_right = 1.0f;
    }
    // Milliseconds at 44100 Hz; the length does not follow the sample rate. 128
    // gives 5645, within the line; a larger (malformed) parameter is held to the
    // line so that the slots never leave it.
    // For 15, 35, 55, 75, 95 and 115 the float product is a tie (661.5 for 15), which
    // rounds to even; the exact product (661.49998 for 15) rounds down.
    int32_t len = precision == Precision::caller ? double_to_int(static_cast<double>(p[3]) * double{44.1f})
                                                 : float_to_int(p[3] * 44.1f);
    if (len > comp_look_frames - 1) len = comp_look_frames - 1;
    c.lookahead_len = len;
    const float threshold = 8.0f * pow2_span10(p[4] * inv128);
    c.inv_threshold = 1.0f / threshold;
    // Without auto gain the threshold undoes the division of the stored samples.
    const float base = float_to_int(p[2]) == 0 ? threshold : 1.0f;
    c.out_scale = base * pow2((p[8] - 64.0f) * 0.0625f);
    c.ratio_coef = p[5] * inv128;
    c.attack_coef = pow2(p[6] * inv128 * -12.0f);
    c.release_coef = pow2(p[7] * inv128 * -16.0f);
    // For whole-number parameters (the global bytes) every other value is exact in
    // float or one rounding of float operands, which wider arithmetic rounds alike.
}

void comp_detect(Compressor& c, const float* buf, float* level, int n) {
    switch (c.mode_word & 3) {
        case 0: detect_linked_peak(c, buf, level, n); break;
        case 1: detect_linked_rms(c, buf, level, n); break;
        case 2: detect_stereo_peak(c, buf, level, n); break;
        default: detect_stereo_rms(c, buf, level, n); break;
    }
}

void comp_lookahead(Compressor& c, const float* buf, float* delayed, int n) {
    float* const line = c.look_line;
    const int len = c.lookahead_len;
    const float inv = c.inv_threshold;
    int pos = c.look_pos;
    for (int i = 0; i < n; ++i) {
        float* const slot = line + 2 * pos;
        delayed[2 * i] = slot[0];
        delayed[2 * i + 1] = slot[1];
        slot[0] = buf[2 * i] * inv;
        slot[1] = buf[2 * i + 1] * inv;
        if (++pos > len) pos = 0;
    }
    c.look_pos = pos;
}

void comp_render(Compressor& c, float* buf, float* level, int n) {
    if (c.mode_word & 4) return;  // off: no delay and no state change
    comp_detect(c, buf, level, n);
    // Both sides start from the same slot and advance alike.
    gain_stage(c, buf, level, n, 0, c.gain_left, c.look_pos);
    c.look_pos = gain_stage(c, buf, level, n, 1, c.gain_right, c.look_pos);
}
