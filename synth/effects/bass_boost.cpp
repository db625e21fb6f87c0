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

namespace {

// One side over n frames of an interleaved buffer.
void bass_run(const BassBoost& b, float* buf, int n, float& in1, float& in2, float& out1,
              float& out2) {
    constexpr float t = denormal_offset;
    const float a1 = b.a1, a2 = b.a2, b0 = b.b0, b1 = b.b1, b2 = b.b2;
    float x1 = in1, x2 = in2, y1 = out1, y2 = out2;
    for (int i = 0; i < n; ++i) {
        // The stored inputs keep the offset; the output is not corrected for it.
        const float x = buf[2 * i] + t;
        const float y = x * b0 + ((x1 * b1 - y1 * a1) + (x2 * b2 - y2 * a2));
        buf[2 * i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    in1 = x1;
    in2 = x2;
    out1 = y1;
    out2 = y2;
}

}  // namespace

void bass_boost_render(BassBoost& b, float* buf, int n) {
    if (b.enabled == 0) return;  // state kept: a later switch-on resumes from it
    bass_run(b, buf, n, b.in1_left, b.in2_left, b.out1_left, b.out2_left);
    bass_run(b, buf + 1, n, b.in1_right, b.in2_right, b.out1_right, b.out2_right);
}
