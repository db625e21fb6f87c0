// Channel bass boost: a stereo low-shelf biquad at 150 Hz, 0 to about +12 dB.
// Parameter (one float): boost, 0 = off.
#pragma once

#include <cstdint>

struct BassBoost {
    int32_t enabled;  // rounded boost parameter; 0 = off
    float a1, a2;     // feedback coefficients, divided by a0
    float b0, b1, b2; // feed-forward coefficients, divided by a0
    float in1_left, in1_right;
    float in2_left, in2_right;
    float out1_left, out1_right;
    float out2_left, out2_right;
};

void bass_boost_set(BassBoost& b, const float* prm);
// n interleaved stereo frames in place.
void bass_boost_render(BassBoost& b, float* buf, int n);
