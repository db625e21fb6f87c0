// Reverb: per side four damped feedback combs in parallel, two all-passes in series
// and a one-pole low cut. Both sides share the gains; their line lengths differ,
// which decorrelates them. A frame that stores a subnormal value anywhere clears
// the network after the frame, so that a dying tail never lingers in the slow
// denormal range.
#include "synth/effects/reverb.h"

#include <cstring>
#include <emmintrin.h>

#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

constexpr float inv128 = 0.0078125f;

// Each close to 0.9999739 to the power of the element's left line length, so that
// at time 63 every left element loses about 10 dB a second at 44100 Hz.
constexpr float base_gain[6] = {
    0.9663845896720886f, 0.9581863880157471f, 0.9537839293479919f,  // combs 1-3
    0.9509331583976746f,                                             // comb 4
    0.9942600727081299f, 0.9980447292327881f,                        // all-passes 1-2
};

// Marks the lanes holding a non-zero value below the smallest normal float. The
// four values are checked at once; comparisons are exact, so every build agrees.
inline __m128 subnormal4(float a, float b, float c, float d) {
    const __m128 v = _mm_set_ps(d, c, b, a);
    const __m128 magnitude = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_and_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(1.17549435e-38f)),  // FLT_MIN
                      _mm_cmpneq_ps(v, _mm_setzero_ps()));
}

// One side's lines and running state.
struct Side {
    float* comb[4];
    const int* comb_len;
    int32_t* comb_pos;
    float* comb_state;
    float* allpass[2];
    const int* allpass_len;
    int32_t* allpass_pos;
    float* lowcut_state;
};

Side left_side(Reverb& r) {
    return {{r.comb_line_left_0, r.comb_line_left_1, r.comb_line_left_2, r.comb_line_left_3},
            reverb_comb_len_left, r.comb_pos_left, r.comb_state_left,
            {r.allpass_line_left_0, r.allpass_line_left_1},
            reverb_allpass_len_left, r.allpass_pos_left, &r.lowcut_state_left};
}

Side right_side(Reverb& r) {
    return {{r.comb_line_right_0, r.comb_line_right_1, r.comb_line_right_2, r.comb_line_right_3},
            reverb_comb_len_right, r.comb_pos_right, r.comb_state_right,
            {r.allpass_line_right_0, r.allpass_line_right_1},
            reverb_allpass_len_right, r.allpass_pos_right, &r.lowcut_state_right};
}

// Runs one side over n samples and adds it into out (stride 2). The sides share
// only the input, so running them one after the other equals interleaving them.
// Returns non-zero when a stored value was subnormal.
uint32_t reverb_side(const Reverb& r, const Side& sd, const float* in, float* out, int n) {
    const float ig = r.input_gain, damp = r.damping, lc = r.lowcut_coef;
    const float g0 = r.comb_gain[0], g1 = r.comb_gain[1], g2 = r.comb_gain[2], g3 = r.comb_gain[3];
    const float ga = r.allpass_gain[0], gb = r.allpass_gain[1];
    float* const c0 = sd.comb[0];
    float* const c1 = sd.comb[1];
    float* const c2 = sd.comb[2];
    float* const c3 = sd.comb[3];
    float* const a0 = sd.allpass[0];
    float* const a1 = sd.allpass[1];
    const int n0 = sd.comb_len[0], n1 = sd.comb_len[1], n2 = sd.comb_len[2], n3 = sd.comb_len[3];
    const int na = sd.allpass_len[0], nb = sd.allpass_len[1];
    int j0 = sd.comb_pos[0], j1 = sd.comb_pos[1], j2 = sd.comb_pos[2], j3 = sd.comb_pos[3];
    int ja = sd.allpass_pos[0], jb = sd.allpass_pos[1];
    float s0 = sd.comb_state[0], s1 = sd.comb_state[1], s2 = sd.comb_state[2], s3 = sd.comb_state[3];
    float h = *sd.lowcut_state;
    __m128 under = _mm_setzero_ps();
    for (int i = 0; i < n; ++i) {
        const float u = in[i] * ig + denormal_offset;
        // Combs 2 and 4 take the input inverted: until the first echo returns the
        // four outputs are s, -s, s, -s and cancel exactly.
        s0 = ((c0[j0] * g0 + u) - s0) * damp + s0;
        c0[j0] = s0;
        if (++j0 == n0) j0 = 0;
        s1 = ((c1[j1] * g1 - u) - s1) * damp + s1;
        c1[j1] = s1;
        if (++j1 == n1) j1 = 0;
        s2 = ((c2[j2] * g2 + u) - s2) * damp + s2;
        c2[j2] = s2;
        if (++j2 == n2) j2 = 0;
        s3 = ((c3[j3] * g3 - u) - s3) * damp + s3;
        c3[j3] = s3;
        if (++j3 == n3) j3 = 0;
        float a = ((s0 + s1) + s2) + s3;

        float z = a0[ja];
        float w = a + z * ga;
        a0[ja] = w;
        a = z - w * ga;
        if (++ja == na) ja = 0;
        const float wa = w;
        z = a1[jb];
        w = a + z * gb;
        a1[jb] = w;
        a = z - w * gb;
        if (++jb == nb) jb = 0;

        h = h + (a - h) * lc;
        const float y = out[2 * i] + (a - h);
        out[2 * i] = y;
        under = _mm_or_ps(under, _mm_or_ps(subnormal4(s0, s1, s2, s3), subnormal4(wa, w, h, y)));
    }
    sd.comb_pos[0] = j0;
    sd.comb_pos[1] = j1;
    sd.comb_pos[2] = j2;
    sd.comb_pos[3] = j3;
    sd.allpass_pos[0] = ja;
    sd.allpass_pos[1] = jb;
    sd.comb_state[0] = s0;
    sd.comb_state[1] = s1;
    sd.comb_state[2] = s2;
    sd.comb_state[3] = s3;
    *sd.lowcut_state = h;
    return static_cast<uint32_t>(_mm_movemask_ps(under));
}

}  // namespace

void reverb_init(Reverb& r) { std::memset(&r, 0, sizeof r); }

void reverb_reset(Reverb& r) {
    // Everything after the coefficients: positions, states and lines.
    char* const from = reinterpret_cast<char*>(&r.comb_pos_left);
    std::memset(from, 0, sizeof r - static_cast<size_t>(from - reinterpret_cast<char*>(&r)));
}

void reverb_set(Reverb& r, const float* p) {
    // Runs outside the render's environment: the exponent is formed at full
    // precision and rounded once. e divides the decay time: 4096 at 0, 4 at 31,
    // 1 at 63, 0.25 at 127.
    const double q = 64.0 / (static_cast<double>(p[0]) + 1.0);
    const float e = static_cast<float>(q * q * static_cast<double>(g_rate.rate_ratio));
    for (int k = 0; k < 4; ++k) r.comb_gain[k] = pow_xy(base_gain[k], e);
    for (int k = 0; k < 2; ++k) r.allpass_gain[k] = pow_xy(base_gain[4 + k], e);
    r.damping = p[1] * inv128 * g_rate.rate_ratio;
    r.input_gain = p[3] * inv128;
    const double x = static_cast<double>(p[2]) * (1.0 / 128.0);
    r.lowcut_coef = static_cast<float>(((x * x) * (x * x)) * static_cast<double>(g_rate.rate_ratio));
}

void reverb_render(Reverb& r, const float* in, float* out, int n) {
    uint32_t under = reverb_side(r, left_side(r), in, out, n);
    under |= reverb_side(r, right_side(r), in, out + 1, n);
    // The frame's output stays; the network starts again from silence.
    if (under) reverb_reset(r);
}
