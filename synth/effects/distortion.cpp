// Distortion: one unit for the mono voice stage and the stereo channel stage. The
// mode is decided once per call; each mode is one loop over the buffer.
#include "synth/effects/distortion.h"

#include <cstring>

#include "synth/units/math_primitives.h"

namespace {

constexpr float inv128 = 0.0078125f;
constexpr float inv32768 = 3.0517578125e-05f;  // 2^-15: 16-bit steps back to floats

// ---- per-sample curves shared by mono and stereo (both sides alike) ----

void overdrive_run(const Distortion& d, const float* in, float* out, int n) {
    const float gain = d.in_gain, bias = d.bias, level = d.out_gain;
    for (int i = 0; i < n; ++i) out[i] = atan_approx(in[i] * gain + bias) * level;
}

void clip_run(const Distortion& d, const float* in, float* out, int n) {
    const float gain = d.in_gain, bias = d.bias, level = d.out_gain;
    for (int i = 0; i < n; ++i) {
        float y = in[i] * gain + bias;
        if (y > 1.0f) y = 1.0f;
        if (y < -1.0f) y = -1.0f;
        out[i] = y * level;
    }
}

void crush_run(const Distortion& d, const float* in, float* out, int n) {
    const float scale = d.crush_scale;
    const int64_t step = d.crush_step;
    const int32_t mask = d.crush_xor;
    for (int i = 0; i < n; ++i) {
        // The product is formed in 64 bits so that a large drive cannot overflow;
        // wherever the 32-bit product fits, the clamped result is the same.
        int64_t q = static_cast<int64_t>(float_to_int(in[i] * scale)) * step;
        if (q > 32767) q = 32767;
        if (q < -32767) q = -32767;
        const int32_t v = static_cast<int32_t>(q) ^ mask;
        out[i] = static_cast<float>(v) * inv32768;
    }
}

void copy_run(const float* in, float* out, int n) {
    if (in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(float));
}

}  // namespace

void distortion_init(Distortion& d) {
    d.hold_phase = 0;
    d.held_left = 0.0f;
    d.held_right = 0.0f;
    filter_init(d.filter1);
    filter_init(d.filter2);
}

void distortion_set(Distortion& d, const float* p) {
    d.mode = float_to_int(p[0]) & 15;
    d.in_gain = pow2((p[1] - 32.0f) * 0.0625f);
    switch (d.mode) {
        case 0:
            break;
        case 1:
            // The output level is normalised by the exact arctangent of the input
            // gain, so that a full-scale input reaches param_a / 128.
            d.out_gain = (p[2] * inv128) / static_cast<float>(precise_atan(d.in_gain));
            d.bias = (p[3] - 64.0f) * inv128 * 2.0f * d.in_gain;
            break;
        case 2:
            d.out_gain = p[2] * inv128;
            d.bias = (p[3] - 64.0f) * inv128 * 2.0f * d.in_gain;
            break;
        case 3: {
            const float steps = 256.0f * p[2] + 1.0f;
            d.crush_step = float_to_int(steps);
            d.crush_scale = 32768.0f / steps * d.in_gain;
            d.crush_xor = static_cast<int32_t>(static_cast<uint32_t>(float_to_int(p[3])) << 9);
            break;
        }
        case 4: {
            // p[2] = 128 gives v * 2^31 = 2^31, which converts to 0x80000000 and
            // shifts out to a step of 0: the decimator then holds for ever.
            const float v = pow2_span10(p[2] * inv128);
            d.hold_step = static_cast<uint32_t>(float_to_int(v * 2147483648.0f)) << 1;
            break;
        }
        default: {
            const float fp[3] = {static_cast<float>(d.mode - 4), p[2], p[3]};
            filter_set(d.filter1, fp);
            filter_set(d.filter2, fp);
            break;
        }
    }
}

void distortion_render_mono(Distortion& d, const float* in, float* out, int n) {
    switch (d.mode) {
        case 0:
            copy_run(in, out, n);
            break;
        case 1:
            overdrive_run(d, in, out, n);
            break;
        case 2:
            clip_run(d, in, out, n);
            break;
        case 3:
            crush_run(d, in, out, n);
            break;
        case 4: {
            uint32_t phase = d.hold_phase;
            const uint32_t step = d.hold_step;
            float held = d.held_left;
            for (int i = 0; i < n; ++i) {
                phase += step;
                if (phase < step) held = in[i];  // carry: the phase wrapped
                out[i] = held;
            }
            d.hold_phase = phase;
            d.held_left = held;
            break;
        }
        default:
            filter_render(d.filter1, in, out, n);
            break;
    }
}

void distortion_render_stereo(Distortion& d, const float* in, float* out, int n) {
    switch (d.mode) {
        case 0:
            copy_run(in, out, 2 * n);
            break;
        case 1:
            overdrive_run(d, in, out, 2 * n);
            break;
        case 2:
            clip_run(d, in, out, 2 * n);
            break;
        case 3:
            crush_run(d, in, out, 2 * n);
            break;
        case 4: {
            // One phase for both sides: left and right are renewed on the same frames.
            uint32_t phase = d.hold_phase;
            const uint32_t step = d.hold_step;
            float held_l = d.held_left, held_r = d.held_right;
            for (int i = 0; i < n; ++i) {
                phase += step;
                if (phase < step) {
                    held_l = in[2 * i];
                    held_r = in[2 * i + 1];
                }
                out[2 * i] = held_l;
                out[2 * i + 1] = held_r;
            }
            d.hold_phase = phase;
            d.held_left = held_l;
            d.held_right = held_r;
            break;
        }
        default:
            // Filter each side in place on the output. The filter's bypass (modes 12
            // and above hand it mode 8) copies n consecutive floats between distinct
            // buffers, which would cover only half of a stereo frame block; copying
            // first makes every filter mode correct out of place as well.
            copy_run(in, out, 2 * n);
            d.filter1.sample_step = 2;
            d.filter2.sample_step = 2;
            filter_render(d.filter1, out, out, n);
            filter_render(d.filter2, out + 1, out + 1, n);
            break;
    }
}
