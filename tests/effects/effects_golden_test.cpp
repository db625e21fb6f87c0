// Reference renders of every effect, compared bit for bit with tests/golden.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/effects_renders.h"
#include "support/golden.h"
#include "synth/units/fp_env.h"
#include "synth/units/rate_constants.h"

namespace {

TEST(EffectsGolden, RendersMatchTheStoredCopies) {
    FpEnvGuard env;
    // The guard and the rate are set before the renders are built, because they are computed
    // inside the initializer list.
    rate_constants_init(44100);
    struct Render { const char* name; std::vector<float> samples; } renders[] = {
        {"effects_distortion_mono.f32", effects_renders::distortion(false)},
        {"effects_distortion_stereo.f32", effects_renders::distortion(true)},
        {"effects_mod_delay.f32", effects_renders::mod_delay()},
        {"effects_compressor.f32", effects_renders::compressor()},
        {"effects_bass_dc.f32", effects_renders::bass_and_dc()},
        {"effects_reverb.f32", effects_renders::reverb()},
    };
    for (const Render& r : renders) {
        const GoldenResult g = golden_compare(r.name, r.samples);
        EXPECT_TRUE(g.ok) << g.message;
        // Each comparison's message is printed, whether it matched or not, so the log lists every
        // render.
        std::printf("%s\n", g.message.c_str());
    }
}

}  // namespace
