// Low-shelf biquad at 150 Hz with shelf slope 1: gain A^2 = 2^(boost/64) below the
// corner, 1 above it. Coefficients are kept divided by a0 so that a sample costs
// five multiplications.
#include "synth/effects/bass_boost.h"

#include <cmath>

#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

void bass_boost_set(BassBoost& b, const float* prm) {
    b.enabled = float_to_int(prm[0]);
    if (b.enabled == 0) return;  // off: the old coefficients stay for a later switch-on
    const float a = pow2(prm[0] * 0.0078125f);  // from the unrounded parameter
    const float c = g_rate.bass_cos;
    const float s = g_rate.bass_sin;
    const float ap1 = a + 1.0f;
    const float am1 = a - 1.0f;
    // (A^2 + 1) - (A - 1)^2 = 2A; sqrt is correctly rounded on every build.
    const float beta = std::sqrt((a * a + 1.0f) - am1 * am1) * s;
    const float g = 1.0f / ((ap1 + am1 * c) + beta);
    const float ag = a * g;
    b.a1 = -2.0f * (ap1 * c + am1) * g;
    b.a2 = ((am1 * c + ap1) - beta) * g;
    b.b0 = ((ap1 - am1 * c) + beta) * ag;
    b.b1 = 2.0f * (am1 - ap1 * c) * a * g;
    b.b2 = ((ap1 - am1 * c) - beta) * ag;
}

void bass_boost_render(BassBoost& b, float* buf, int n) {
    if (b.enabled == 0) return;  // state kept: a later switch-on resumes from it
    const float a1 = b.a1, a2 = b.a2, b0 = b.b0, b1 = b.b1, b2 = b.b2;
    BiquadHistory<float> left{b.in1_left, b.in2_left, b.out1_left, b.out2_left};
    BiquadHistory<float> right{b.in1_right, b.in2_right, b.out1_right, b.out2_right};
    // Both sides in one pass: their recursions are independent, so they overlap.
    for (int i = 0; i < n; ++i) {
        buf[2 * i] = bass_boost_step(buf[2 * i], left, a1, a2, b0, b1, b2);
        buf[2 * i + 1] = bass_boost_step(buf[2 * i + 1], right, a1, a2, b0, b1, b2);
    }
    b.in1_left = left.x1;
    b.in2_left = left.x2;
    b.out1_left = left.y1;
    b.out2_left = left.y2;
    b.in1_right = right.x1;
    b.in2_right = right.x2;
    b.out1_right = right.y1;
    b.out2_right = right.y2;
}
