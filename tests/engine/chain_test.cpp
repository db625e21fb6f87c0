#include "engine_fixture.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"

using namespace engine_test;

// A voice whose oscillators are off still adds the denormal guard to both sides.
TEST(SynthChain, SilentVoiceAddsTheGuard) {
    PatchSpec p = sounding_patch();
    p.voice(2) = 0;  // oscillator 1 off
    Engine e({p});
    e.events({0x90, 60, 100});
    e.render(128);
    FpEnvGuard fp_env;
    SynthState& s = e.s();
    for (int i = 0; i < 2 * 128; ++i) s.channel_buffer[i] = 0.0f;
    voice_render(s, s.voices[0], 128);
    for (int i = 0; i < 2 * 128; ++i) ASSERT_EQ(s.channel_buffer[i], denormal_offset) << i;
    // It adds to what the channel buffer holds.
    for (int i = 0; i < 2 * 128; ++i) s.channel_buffer[i] = 0.5f;
    voice_render(s, s.voices[0], 128);
    for (int i = 0; i < 2 * 128; ++i) ASSERT_EQ(s.channel_buffer[i], denormal_offset + 0.5f) << i;
}

TEST(SynthChain, MasterLowAndHighCut) {
    FpEnvGuard fp_env;
    auto s = std::make_unique<SynthState>();
    const float input[4][2] = {{1.0f, -0.5f}, {0.25f, 0.0f}, {-1.0f, 2.0f}, {0.0f, 0.0f}};
    for (float kh : {1.0f, 0.25f}) {
        s->low_cut[0] = 0.5f;
        s->low_cut[1] = 0.125f;
        s->low_cut[2] = -0.25f;
        s->high_cut[0] = kh;
        s->high_cut[1] = 0.75f;
        s->high_cut[2] = -0.75f;
        for (int i = 0; i < 4; ++i) {
            s->master_buffer[2 * i] = input[i][0];
            s->master_buffer[2 * i + 1] = input[i][1];
        }
        master_cut(*s, 4);
        float a[2] = {0.125f, -0.25f};
        float b[2] = {0.75f, -0.75f};
        for (int i = 0; i < 4; ++i) {
            for (int side = 0; side < 2; ++side) {
                const float h = input[i][side] - a[side];
                a[side] = a[side] + h * 0.5f;
                float want = h;
                if (kh != 1.0f) {
                    b[side] = b[side] + (h - b[side]) * kh;
                    want = b[side];
                }
                EXPECT_EQ(s->master_buffer[2 * i + side], want) << kh << " sample " << i << " side " << side;
            }
        }
        EXPECT_EQ(s->low_cut[1], a[0]);
        EXPECT_EQ(s->low_cut[2], a[1]);
        // At exactly 1.0 the high cut is bypassed and its state frozen.
        EXPECT_EQ(s->high_cut[1], kh == 1.0f ? 0.75f : b[0]);
        EXPECT_EQ(s->high_cut[2], kh == 1.0f ? -0.75f : b[1]);
    }
}

// Channels hear the aux sends of lower channels in the same frame, never of higher.
TEST(SynthChain, AuxBusesRunUpwards) {
    PatchSpec plain = sounding_patch();
    PatchSpec sender = sounding_patch();
    sender.channel(3) = 127;  // aux A send
    PatchSpec receiver = sounding_patch();
    receiver.channel(1) = 127;  // aux A receive
    const std::vector<PatchSpec> patches = {plain, sender, receiver};

    // Peak meters of channels 1 and 3 after one frame with the given programs.
    auto meters = [&](int program1, int program3) {
        Engine e(patches);
        e.events({0xC1, program1, 0xC3, program3, 0x91, 60, 100, 0x93, 67, 100});
        e.render(128);
        std::array<float, 4> m{};
        synth_get_channel_meter(e.s(), 1, &m[0], &m[1]);
        synth_get_channel_meter(e.s(), 3, &m[2], &m[3]);
        return m;
    };
    const auto base = meters(0, 0);
    const auto upward = meters(1, 2);    // channel 1 sends, channel 3 receives
    const auto downward = meters(2, 1);  // channel 3 sends, channel 1 receives
    ASSERT_GT(base[0], 0.0f);
    EXPECT_EQ(upward[0], base[0]);
    EXPECT_NE(upward[2], base[2]);
    EXPECT_NE(upward[3], base[3]);
    EXPECT_EQ(downward[0], base[0]);
    EXPECT_EQ(downward[1], base[1]);
    EXPECT_EQ(downward[2], base[2]);
    EXPECT_EQ(downward[3], base[3]);
}

// Envelope 1 jumping from 0 to 128 at a frame start ramps the gain linearly from 0
// to 1 across that frame; each sample uses the gain before its increment.
TEST(SynthChain, GainRampFollowsTheAmplitudeEnvelope) {
    PatchSpec p = sounding_patch();
    p.voice(0) = 32;                 // pan: left sqrt(0.75), right 0.5
    p.mods = {{0, 127, 37}};         // amplify 127 + velocity pushes past 128: clamped
    Engine e({p});
    e.events({0x90, 60, 100});
    SynthState& s = e.s();
    Voice& v = s.voices[0];
    FpEnvGuard fp_env;
    voice_update(s, 0);
    voice_tick(v);
    ASSERT_EQ(v.env[0].out, 128.0f);
    EXPECT_EQ(v.gain, 0.0f);
    EXPECT_EQ(v.gain_step, 1.0f / 128.0f);
    for (int i = 0; i < 2 * 128; ++i) s.channel_buffer[i] = 0.0f;
    voice_render(s, v, 128);
    EXPECT_EQ(v.gain, 1.0f);
    bool sounding = false;
    for (int i = 0; i < 128; ++i) {
        const float x = s.voice_buffer[i] * (static_cast<float>(i) / 128.0f);
        ASSERT_EQ(s.channel_buffer[2 * i], x * v.pan_left + denormal_offset) << i;
        ASSERT_EQ(s.channel_buffer[2 * i + 1], x * v.pan_right + denormal_offset) << i;
        sounding = sounding || s.voice_buffer[i] != 0.0f;
    }
    EXPECT_TRUE(sounding);
    EXPECT_EQ(v.pan_right, 0.5f);
}

// Filter 1 bypassed, filter 2 a low-pass at its lowest cutoff: the routing decides
// whether filter 2 is heard, and the balance mixes the parallel outputs.
TEST(SynthChain, FilterRouting) {
    auto render = [](uint8_t routing, uint8_t balance, bool push_balance) {
        PatchSpec p = sounding_patch();
        p.voice(20) = 0;  // filter 1 bypass
        p.voice(23) = 1;  // filter 2 state-variable low-pass
        p.voice(24) = 0;  // cutoff 0
        p.voice(26) = routing;
        p.voice(27) = balance;
        if (push_balance) p.mods = {{0, 127, 27}};  // 127 + velocity: clamped at 128
        Engine e({p});
        e.events({0x90, 72, 100});
        return e.render(512);
    };
    const std::vector<float> only1 = render(0, 64, false);
    const std::vector<float> serial = render(1, 64, false);
    ASSERT_TRUE(any_nonzero(only1));
    EXPECT_NE(only1, serial);
    EXPECT_EQ(render(3, 64, false), serial);
    EXPECT_EQ(render(127, 64, false), serial);
    // Parallel: balance 0 mutes filter 2, 128 mutes filter 1.
    EXPECT_EQ(render(2, 0, false), only1);
    EXPECT_EQ(render(2, 127, true), serial);
}

// Two bypassed filters in parallel at balance 64 sum the oscillators twice.
TEST(SynthChain, ParallelFiltersAtTheCentreDoubleTheLevel) {
    auto level = [](uint8_t routing) {
        PatchSpec p = sounding_patch();
        p.voice(26) = routing;
        Engine e({p});
        synth_set_meter_mode(e.s(), 1);
        e.events({0x90, 72, 100});
        e.render(128 * 20);
        float l = 0, r = 0;
        synth_get_channel_meter(e.s(), 0, &l, &r);
        return l;
    };
    const float single = level(0);
    const float parallel = level(2);
    ASSERT_GT(single, 0.0f);
    // Mean squares: four times the power, within the DC filters' rounding.
    EXPECT_NEAR(parallel / single, 4.0f, 1e-3f);
}

// The sixteenth channel's sound passes the speech synthesizer, which writes the
// same signal to both sides; the fifteenth plays the patch as it is.
TEST(SynthChain, SixteenthChannelSpeaks) {
    PatchSpec p = sounding_patch();
    p.voice(0) = 0;  // panned hard left: the right side is silent before speech
    struct Result {
        float left, right;
        std::vector<float> buffer;
    };
    auto render = [&](int channel) {
        Engine e({p});
        e.events({0x90 + channel, 60, 100, 0xB0 + channel, 1, 40});
        e.render(128 * 8);
        Result r{};
        synth_get_channel_meter(e.s(), channel, &r.left, &r.right);
        r.buffer.assign(e.s().channel_buffer, e.s().channel_buffer + 2 * 128);
        return r;
    };
    const Result plain = render(14);
    const Result speech = render(15);
    EXPECT_GT(plain.left, 0.0f);
    EXPECT_LT(plain.right, plain.left * 1e-3f);
    // After speech both sides of the channel buffer carry the same samples.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(speech.buffer[2 * i], speech.buffer[2 * i + 1]) << i;
    EXPECT_GT(speech.left, 0.0f);
    EXPECT_EQ(speech.left, speech.right);
}
