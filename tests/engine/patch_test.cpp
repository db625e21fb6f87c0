#include <cmath>
#include <iterator>

#include "engine_fixture.h"
#include "synth/units/fp_env.h"

using namespace engine_test;

namespace {

// The modulation of the first program of the song: velocity to envelope 1 amplify,
// controller 1 to LFO 1 amplify, LFO 1 to transpose, controller 7 to channel volume.
PatchSpec example_patch() {
    PatchSpec p = sounding_patch();
    p.voice(37) = 0;     // envelope 1 amplify
    p.voice(50) = 0;     // LFO 1 amplify
    p.channel(0) = 127;  // volume
    p.mods = {{0, 127, 37}, {1, 127, 50}, {10, 65, 1}, {7, 127, 59}};
    return p;
}

}  // namespace

TEST(SynthPatch, ExampleModulation) {
    Engine e({example_patch()});
    e.events({0xB0, 1, 64, 0x90, 60, 100});
    e.render(128);  // the frame start rebuilds the parameters with velocity 100
    const float* vp = e.s().voice_params[0];
    EXPECT_EQ(vp[37], 98.4375f);  // 100 * 63/64
    EXPECT_EQ(vp[50], 63.0f);     // 64 * 63/64
    // The LFO output of the previous frame moves the transpose by 1/64 per unit.
    const float lfo_out = e.s().voices[0].lfo[0].out;
    e.render(128);
    EXPECT_EQ(vp[1], 64.0f + lfo_out / 64.0f);
    // 127 + 127 * 63/64 = 252.015625, clamped.
    EXPECT_EQ(e.s().channel_params[0][0], 128.0f);
    EXPECT_EQ(e.s().channels[0].volume, 0.6f);
    // A channel that never had a note reads voice 0, and controller 7 of its own.
    EXPECT_EQ(e.s().channel_params[1][0], 128.0f);
    e.events({0xB1, 7, 0});
    e.render(128);
    EXPECT_EQ(e.s().channel_params[1][0], 127.0f);
}

// The voice parameters of a note are rebuilt before it starts, from the voice's
// previous velocity; the frame start then uses the new one.
TEST(SynthPatch, NoteStartUsesThePreviousVelocity) {
    Engine e({example_patch()});
    e.events({0x90, 60, 100});
    EXPECT_EQ(e.s().voice_params[0][37], 0.0f);
    e.render(1);
    EXPECT_EQ(e.s().voice_params[0][37], 98.4375f);
}

TEST(SynthPatch, EntriesClampInStoredOrder) {
    const struct {
        uint8_t base;
        std::vector<ModEntry> mods;
        float want;
    } cases[] = {
        // amount 64 changes nothing but still clamps a byte above 128
        {200, {{0, 64, 10}}, 128.0f},
        {200, {}, 200.0f},  // untouched destinations are not clamped
        // key 36 gives -24: 10 - 24 * 63/64 clamps at 0, then +100 * 1/64
        {10, {{12, 127, 10}, {0, 65, 10}}, 1.5625f},
        // the other order: 10 + 1.5625 - 23.625 clamps at 0
        {10, {{0, 65, 10}, {12, 127, 10}}, 0.0f},
        // amount 0 is a factor of -1: 10 + 24
        {10, {{12, 0, 10}}, 34.0f},
    };
    for (const auto& c : cases) {
        PatchSpec p = sounding_patch();
        p.voice(10) = c.base;  // oscillator 2 transpose
        p.mods = c.mods;
        Engine e({p});
        e.events({0x90, 36, 100});
        e.render(1);
        const float got = e.s().voice_params[0][10];
        EXPECT_EQ(got, c.want) << int(c.base) << " with " << c.mods.size() << " entries";
    }
}

TEST(SynthPatch, DestinationsStayOnTheirSide) {
    PatchSpec p = sounding_patch();
    // Velocity 100 at full amount to a voice, a channel and an ignored destination.
    p.mods = {{0, 0, 5}, {0, 0, 59 + 4}, {0, 0, 88}, {0, 0, 255}};
    p.voice(5) = 120;
    p.channel(4) = 120;
    Engine e({p});
    e.events({0x90, 60, 100});
    e.render(1);
    const float* vp = e.s().voice_params[0];
    const float* cp = e.s().channel_params[0];
    for (int i = 0; i < voice_param_count; ++i) {
        const float want = i == 5 ? 20.0f : static_cast<float>(p.params[i]);
        EXPECT_EQ(vp[i], want) << "voice parameter " << i;
    }
    for (int i = 0; i < channel_param_count; ++i) {
        const float want = i == 4 ? 20.0f : static_cast<float>(p.params[voice_param_count + i]);
        EXPECT_EQ(cp[i], want) << "channel parameter " << i;
    }
}

// Channel sources 0 and 8 and above follow the channel's last allocated voice,
// also after it was freed or taken by another channel.
TEST(SynthPatch, ChannelSourcesFollowTheLastVoice) {
    PatchSpec p = sounding_patch();
    p.mods = {{0, 65, 59 + 5}, {12, 65, 59 + 6}};  // velocity / 64, key / 64
    Engine e({p});
    e.events({0x93, 60, 64, 0x93, 112, 32});
    e.render(1);
    EXPECT_EQ(e.s().channel_last_voice[3], 1);
    EXPECT_EQ(e.s().channel_params[3][5], 0.5f);
    EXPECT_EQ(e.s().channel_params[3][6], 2.0f);
    e.events({0xB3, 120, 0});
    e.render(128);
    EXPECT_EQ(e.s().channel_params[3][5], 0.5f);
    EXPECT_EQ(e.s().channel_params[3][6], 2.0f);
    e.events({0x94, 48, 10, 50, 20});  // voices 0 and 1 go to channel 4
    e.render(128);
    EXPECT_EQ(e.s().channel_params[3][5], 0.3125f);
    EXPECT_EQ(e.s().channel_params[3][6], 0.0625f);
}

TEST(SynthPatch, VoiceSetConversions) {
    FpEnvGuard fp_env;
    rate_constants_init(44100);
    const struct {
        float pan, balance;
        float left, right, gain1, gain2;
    } cases[] = {
        {0, 64, 1.0f, 0.0f, 1.0f, 1.0f},
        {64, 0, std::sqrt(0.5f), std::sqrt(0.5f), 1.0f, 0.0f},
        {128, 128, 0.0f, 1.0f, 0.0f, 1.0f},
        {32, 96, std::sqrt(0.75f), 0.5f, 0.5f, 1.0f},
        {96, 32, 0.5f, std::sqrt(0.75f), 1.0f, 0.5f},
        // d = -0.25 rounds to 0, which counts as not negative
        {64, 63.75f, std::sqrt(0.5f), std::sqrt(0.5f), 1.00390625f, 1.0f},
    };
    for (const auto& c : cases) {
        Voice v{};
        voice_init(v);
        v.note = 60;
        float p[voice_param_count] = {};
        p[0] = c.pan;
        p[1] = 52;  // transpose -12
        p[27] = c.balance;
        p[26] = 2.5f;  // ties to even
        p[58] = 1.5f;
        voice_set(v, p);
        EXPECT_EQ(v.pan_left, c.left) << c.pan;
        EXPECT_EQ(v.pan_right, c.right) << c.pan;
        EXPECT_EQ(v.filter1_gain, c.gain1) << c.balance;
        EXPECT_EQ(v.filter2_gain, c.gain2) << c.balance;
        EXPECT_EQ(v.transpose, -12.0f);
        for (const Oscillator& o : v.osc) EXPECT_EQ(o.note, 48.0f);
        EXPECT_EQ(v.filter_routing, 2);
        EXPECT_EQ(v.keysync, 2);
    }
}

TEST(SynthPatch, ChannelSetConversions) {
    FpEnvGuard fp_env;
    rate_constants_init(44100);
    Channel c{};
    float q[channel_param_count] = {};
    q[0] = 127;  // volume
    q[1] = 64;   // aux A receive
    q[2] = 32;
    q[3] = 128;  // aux A send
    q[4] = 64;
    q[5] = 127;  // reverb
    q[6] = 64;   // delay
    q[7] = 1.5f;
    q[13] = q[14] = q[19] = 64;
    channel_set(c, q);
    const float volume = 127.0f / 128.0f * 0.6f;
    EXPECT_EQ(c.volume, volume);
    EXPECT_EQ(c.aux_a_receive, 0.5f);
    EXPECT_EQ(c.aux_b_receive, 0.25f);
    EXPECT_EQ(c.aux_a_send, 0.6f);
    EXPECT_EQ(c.aux_b_send, 0.5f * 0.6f);
    // The effect sends scale with the volume: (127/128)^2 * 0.36 at full bytes.
    EXPECT_EQ(c.reverb_gain, 127.0f / 128.0f * 0.6f * volume);
    EXPECT_NEAR(c.reverb_gain, (127.0 / 128.0) * (127.0 / 128.0) * 0.36, 1e-7);
    EXPECT_EQ(c.delay_gain, 0.5f * 0.6f * volume);
    EXPECT_EQ(c.fx_order, 2);
    q[7] = 2.5f;
    channel_set(c, q);
    EXPECT_EQ(c.fx_order, 2);
}

TEST(SynthPatch, GlobalParameters) {
    // The song's global bytes.
    const uint8_t bytes[23] = {0x2A, 0x70, 0x20, 0x3F, 0x64, 0x50, 0x3E, 0x42, 0x00, 0x00, 0x40, 0x00,
                               0x78, 0x00, 0x00, 0x01, 0x02, 0x5A, 0x20, 0x12, 0x40, 0x54, 0x00};
    Engine e({sounding_patch()}, 44100, false);
    synth_set_globals(e.s(), bytes);
    EXPECT_EQ(e.s().low_cut[0], 1.0f / 16384.0f);
    EXPECT_EQ(e.s().high_cut[0], 0.89361572265625f);
    for (int i = 0; i < 22; ++i) EXPECT_EQ(e.s().global_params[i], static_cast<float>(bytes[i])) << i;
    EXPECT_EQ(e.s().global_params[22], 0.0f);
    // High cut byte 127 gives exactly 1.0, the bypass value.
    auto g = neutral_globals();
    g[11] = 255;
    e.set_globals(g);
    EXPECT_EQ(e.s().high_cut[0], 1.0f);
    EXPECT_EQ(e.s().low_cut[0], 4.0f);
}

// synth_set_globals runs in its caller's environment, where the master compressor's
// look-ahead and the global delay's LFO step are rounded once from the exact product.
// A channel's compressor and chorus are set at every frame start in the engine's
// single precision, where the same bytes give the neighbouring integer. Both columns
// are first worked out here in their own arithmetic.
TEST(SynthPatch, GlobalEffectsRoundFromTheExactProductChannelsInSinglePrecision) {
    // p * 44.1 (the float 44.099998...) is 661.49998 for 15: it rounds down, while the
    // float product is the tie 661.5, which rounds to even.
    struct Lookahead { int ms; int32_t global_len, channel_len; };
    const Lookahead lookaheads[] = {{15, 661, 662},   {35, 1543, 1544}, {55, 2425, 2426},
                                    {75, 3307, 3308}, {95, 4189, 4190}, {115, 5071, 5072}};
    // 2^(10 (p / 128 - 1)) as a float, times 1973915.5 steps per sample at 44100 Hz.
    struct LfoRate { int rate; int32_t global_step, channel_step; };
    const LfoRate rates[] = {{93, 296619, 296620}, {108, 668297, 668296}};
    for (const Lookahead& c : lookaheads) {
        EXPECT_EQ(std::nearbyint(c.ms * double{44.1f}), c.global_len) << c.ms;
        EXPECT_EQ(std::nearbyintf(static_cast<float>(c.ms) * 44.1f), c.channel_len) << c.ms;
    }
    for (const LfoRate& c : rates) {
        const float step = static_cast<float>(std::exp2((c.rate - 128) * 10.0 / 128.0));
        EXPECT_EQ(std::nearbyint(static_cast<double>(step) * 1973915.5), c.global_step) << c.rate;
        EXPECT_EQ(std::nearbyintf(step * 1973915.5f), c.channel_step) << c.rate;
    }

    for (size_t i = 0; i < std::size(lookaheads); ++i) {
        const Lookahead& look = lookaheads[i];
        const LfoRate& lfo = rates[i % std::size(rates)];
        PatchSpec p = sounding_patch();
        p.channel(17) = static_cast<uint8_t>(lfo.rate);   // chorus modulation rate
        p.channel(23) = static_cast<uint8_t>(look.ms);    // compressor look-ahead
        Engine e({p});
        auto g = neutral_globals();
        g[8] = static_cast<uint8_t>(lfo.rate);   // global delay modulation rate
        g[16] = static_cast<uint8_t>(look.ms);   // master compressor look-ahead
        e.set_globals(g);
        e.render(1);  // the frame start sets every channel from its program
        const SynthState& s = e.s();
        EXPECT_EQ(s.master_compressor.lookahead_len, look.global_len) << look.ms;
        EXPECT_EQ(s.channels[0].compressor.lookahead_len, look.channel_len) << look.ms;
        EXPECT_EQ(s.global_delay.lfo_step, lfo.global_step) << lfo.rate;
        EXPECT_EQ(s.channels[0].mod_delay.lfo_step, lfo.channel_step) << lfo.rate;
    }
}

TEST(SynthPatch, PatchLookupReadsUnalignedLittleEndianOffsets) {
    // A bank whose offset table starts one byte into the buffer.
    std::vector<PatchSpec> patches = {sounding_patch(3), sounding_patch(7)};
    patches[1].voice(0) = 99;
    const std::vector<uint8_t> bank = build_bank(patches);
    std::vector<uint8_t> shifted(bank.size() + 1);
    std::copy(bank.begin(), bank.end(), shifted.begin() + 1);
    auto s = std::make_unique<SynthState>();
    synth_init(*s, shifted.data() + 1, 44100);
    const uint8_t* p1 = synth_patch(*s, 1);
    EXPECT_EQ(p1 - (shifted.data() + 1), 8 + 90);
    EXPECT_EQ(p1[0], 99);
    EXPECT_EQ(p1[patch_polyphony], 7);
    EXPECT_EQ(synth_patch(*s, 0)[patch_polyphony], 3);
}

TEST(SynthPatch, ProgramBeyondTheBankPlaysPatchZero) {
    // Two patches that sound apart (pan hard left and hard right). The bank is an
    // exact-size buffer, so the sanitizer build sees any read past its table.
    std::vector<PatchSpec> patches = {sounding_patch(), sounding_patch()};
    patches[0].voice(0) = 0;
    patches[1].voice(0) = 128;
    const auto play = [&](int program) {
        Engine e(patches);
        e.events({0xC0, program, 0x90, 60, 100});
        int32_t programs[16];
        synth_get_programs(e.s(), programs);
        EXPECT_EQ(programs[0], program);  // the channel keeps the number it was given
        return e.render(2048);
    };
    const std::vector<float> first = play(0);
    ASSERT_TRUE(any_nonzero(first));
    EXPECT_NE(play(1), first);
    // Entry 2 lies just past the table, entry 127 far past the 190-byte bank.
    for (int program : {2, 5, 127}) EXPECT_EQ(play(program), first) << "program " << program;
}
