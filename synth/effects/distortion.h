// Distortion of voices (mono) and channels (stereo), sixteen modes: off, overdrive,
// clip, bit crusher, decimator and the voice filter's modes. Parameters (four
// floats): mode, drive, param_a, param_b.
#pragma once

#include <cstdint>

#include "synth/units/voice_filter.h"

struct Distortion {
    int32_t mode;         // rounded mode parameter, modulo 16
    float in_gain;        // 2^((drive - 32) / 16)
    float out_gain;       // output scale of overdrive and clip
    float bias;           // added after the input gain in overdrive and clip
    float crush_scale;    // bit crusher: sample to quantisation steps
    int32_t crush_step;   // bit crusher: step size in 16-bit units
    int32_t crush_xor;    // bit crusher: exclusive-or mask
    uint32_t hold_phase;  // decimator phase
    uint32_t hold_step;   // decimator increment per sample (per frame in stereo)
    float held_left;      // decimator: held sample (mono sample in mono use)
    float held_right;     // decimator: held right sample
    VoiceFilter filter1;  // filter modes: mono, or the left side
    VoiceFilter filter2;  // filter modes: the right side
};

void distortion_init(Distortion& d);
void distortion_set(Distortion& d, const float* prm);
void distortion_render_mono(Distortion& d, const float* in, float* out, int n);
// n interleaved stereo frames.
void distortion_render_stereo(Distortion& d, const float* in, float* out, int n);
