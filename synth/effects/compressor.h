// Stereo compressor with look-ahead: peak or RMS detection, linked or per side,
// ratio curve, attack/release smoothing, auto gain. Parameters (nine floats): mode,
// stereo, auto gain, lookahead, threshold, ratio, attack, release, output gain.
#pragma once

#include <cstdint>

#include "synth/units/precision.h"
#include "synth/units/sample_ops.h"

constexpr int comp_look_frames = 5700;    // look-ahead line, stereo frames
constexpr int comp_rms_entries = 16384;   // 8192 linked values or 8192 stereo pairs

struct Compressor {
    int32_t mode_word;       // bit 2 set: off; bits 0-1: detector
    int32_t prev_mode_word;  // mode_word of the last set that reset the unit
    float inv_threshold;
    float ratio_coef;
    float out_scale;
    float attack_coef;
    float release_coef;
    int32_t lookahead_len;   // the delay uses lookahead_len + 1 slots
    int32_t look_pos;
    float gain_left;
    float gain_right;
    float peak_left;
    float peak_right;
    int32_t rms_pos;
    float rms_sum_left;
    float rms_sum_right;
    float look_line[comp_look_frames * 2];
    float rms_window[comp_rms_entries];
};

void comp_init(Compressor& c);
// Applies the nine parameters. The engine's per-frame set of a channel runs at the
// engine's precision; the master compressor is set in the caller's environment.
void comp_set(Compressor& c, const float* prm, Precision precision = Precision::engine);
// Compresses n interleaved stereo frames of buf in place. level is a work area of
// at least 2n floats (the engine lends it the two voice buffers).
void comp_render(Compressor& c, float* buf, float* level, int n);
// The detector alone: levels of n frames of buf (already divided by the threshold)
// into level, for a compressor that is on. comp_render runs it, then the gain stage.
void comp_detect(Compressor& c, const float* buf, float* level, int n);
// The look-ahead line alone, for a gain stage that runs apart from it: n frames of
// buf, divided by the threshold, go into the line, and the frames they replace (read
// lookahead_len + 1 frames after they went in) into delayed; look_pos moves on. The
// gain stage's output is then delayed x out_scale x gain, side by side.
void comp_lookahead(Compressor& c, const float* buf, float* delayed, int n);

namespace {

// One sample of one side's gain stage, for a sample type T (float or lanes): the
// target gain of the ratio curve at level v (already divided by the threshold)
// pulls the gain g by the attack coefficient when it lies below g, else by the
// release coefficient. Returns the new gain, which scales the delayed sample.
template <class T>
inline T comp_gain_step(T v, T& g, T ratio, T attack, T release) {
    const T target = choose(v < 1.0f, T(1.0f), 1.0f / (1.0f + (v - 1.0f) * ratio));
    g = g + choose(target < g, attack, release) * (target - g);
    return g;
}

}  // namespace
