// Short reference renders of the effect units, one signal per unit covering each
// mode and detector: the golden test compares them with the stored copies, and the
// same renders can be built for another platform to compare the builds.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "synth/effects/bass_boost.h"
#include "synth/effects/compressor.h"
#include "synth/effects/dc_filter.h"
#include "synth/effects/distortion.h"
#include "synth/effects/mod_delay.h"
#include "synth/effects/reverb.h"
#include "synth/units/math_primitives.h"

namespace effects_renders {

// Noise and a slow sine, with a loud first half and a quiet second half.
inline std::vector<float> input(int count, uint32_t seed) {
    // The seed is advanced before every sample, so one seed always yields the same signal; the
    // sine steps 0.031 radians a sample, and with count 256 samples 0 to 127 take level 0.9 and
    // the rest 0.05.
    std::vector<float> v(count);
    for (int i = 0; i < count; ++i) {
        seed = rand_next(seed);
        const float level = i < count / 2 ? 0.9f : 0.05f;
        v[i] = level * (0.6f * rand_bipolar(seed) + 0.4f * sin_approx(0.031f * static_cast<float>(i)));
    }
    return v;
}

inline std::vector<float> distortion(bool stereo) {
    std::vector<float> out;
    const int ch = stereo ? 2 : 1;
    // Each of the 16 modes gets its own seed (40 + mode) and renders in place in two 128-frame
    // halves, with the parameters changed between halves so the change itself is part of the
    // reference.
    for (int mode = 0; mode < 16; ++mode) {
        Distortion d{};
        distortion_init(d);
        std::vector<float> buf = input(2 * 128 * ch, 40u + mode);
        const float m = static_cast<float>(mode);
        // Row 0 is used for the first half and row 1 for the second; only the leading value, the
        // mode, is shared.
        const float p[2][4] = {{m, 48, 90, 70}, {m, 60, 110, 50}};
        for (int f = 0; f < 2; ++f) {
            distortion_set(d, p[f]);
            float* b = buf.data() + f * 128 * ch;
            if (stereo) {
                distortion_render_stereo(d, b, b, 128);
            } else {
                distortion_render_mono(d, b, b, 128);
            }
        }
        out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
}

inline std::vector<float> mod_delay() {
    std::vector<float> out;
    for (int global = 0; global < 2; ++global) {
        // line_mask is len - 1, so both lengths must be powers of two, here 2048 and 32768.
        const int len = global ? 32768 : 2048;
        std::vector<float> left(len), right(len);
        ModDelay md{};
        md.left_line = left.data();
        md.right_line = right.data();
        md.line_mask = len - 1;
        moddelay_init(md);
        const float p[2][7] = {{90, 70, 20, 24, 100, 80, 96}, {100, 80, 3, 5, 110, 60, 30}};
        moddelay_set(md, p[global]);
        const int frames = 1024;
        // The channel form works in place on 2 * frames interleaved samples, while the global form
        // reads frames mono samples and writes stereo into buf.
        std::vector<float> in = input(global ? frames : 2 * frames, 7u + global);
        std::vector<float> buf(2 * frames, 0.0f);
        for (int f = 0; f < frames; f += 128) {
            if (global) {
                moddelay_render_global(md, in.data() + f, buf.data() + 2 * f, 128);
            } else {
                moddelay_render_channel(md, in.data() + 2 * f, 128);
            }
        }
        // The channel form left its result in `in`, so that becomes the stored output.
        if (!global) buf = in;
        out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
}

inline std::vector<float> compressor() {
    std::vector<float> out;
    for (int det = 0; det < 4; ++det) {
        auto c = std::make_unique<Compressor>();
        // The compressor is zeroed before comp_init, so any field init does not set starts at
        // zero.
        std::memset(c.get(), 0, sizeof(Compressor));
        comp_init(*c);
        // det walks both bits: det 0 gives the first three values {1, 0, 0}, det 3 gives {2, 1,
        // 1}.
        const float p[9] = {static_cast<float>(1 + (det & 1)), static_cast<float>(det >> 1), static_cast<float>(det & 1),
                            2, 70, 90, 20, 50, 70};
        comp_set(*c, p);
        // level holds only one 128-frame block, is overwritten each call and is not part of the
        // output.
        std::vector<float> buf = input(2 * 640, 20u + det), level(2 * 128);
        for (int f = 0; f < 640; f += 128) comp_render(*c, buf.data() + 2 * f, level.data(), 128);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
}

inline std::vector<float> bass_and_dc() {
    BassBoost b{};
    const float boost = 100.0f;
    bass_boost_set(b, &boost);
    DcFilter dc;
    dc_clear(dc);
    std::vector<float> buf = input(2 * 512, 3);
    // The 0.3 offset gives the DC filter a constant to remove after the bass boost in each block.
    for (float& x : buf) x += 0.3f;
    for (int f = 0; f < 512; f += 128) {
        bass_boost_render(b, buf.data() + 2 * f, 128);
        dc_render_stereo(dc, buf.data() + 2 * f, buf.data() + 2 * f, 128);
    }
    return buf;
}

inline std::vector<float> reverb() {
    auto r = std::make_unique<Reverb>();
    reverb_init(*r);
    const float p[4] = {42, 112, 32, 63};
    reverb_set(*r, p);
    std::vector<float> bus = input(2048, 5);
    // Only the first 256 samples feed the mono bus, so most of the stereo output is the reverb's
    // tail.
    for (int i = 256; i < 2048; ++i) bus[i] = 0.0f;
    std::vector<float> out(2 * 2048, 0.0f);
    for (int f = 0; f < 2048; f += 128) reverb_render(*r, bus.data() + f, out.data() + 2 * f, 128);
    return out;
}

}  // namespace effects_renders
