/*
 * Tests the engine's state block through its entry points: initialisation into a caller-owned
 * block, rendering in fixed frames with a buffered remainder, split and interleaved output with an
 * add flag, peak and mean-square meters, muting, voice counts, and the caller's floating-point
 * control words. Most tests build an Engine fixture from patch specs, feed it MIDI bytes, render,
 * and then read SynthState fields directly. Each entry point also records its state as the current
 * one, which synth_current exposes.
 */
#include <cmath>
#include <cstdlib>

#include "engine_fixture.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"

using namespace engine_test;

namespace {

// Plays a few notes on two channels so that there is something to render.
void start_notes(Engine& e) {
    // 0x90 is note-on on channel 0. The pair 64, 90 has no status byte and reuses 0x90 by running
    // status, so channel 0 gets keys 60 and 64, and channel 1 (0x91) gets key 67.
    e.events({0x90, 60, 100, 64, 90, 0x91, 67, 110});
}

}  // namespace

TEST(SynthState, StateFitsTheCallersBlock) {
    // Pins the promised block size exactly, so any growth of the state shows up here. The
    // static_assert below checks the struct against the same constant at compile time.
    EXPECT_EQ(synth_get_state_size(), 2617000u);
    static_assert(sizeof(SynthState) <= synth_state_size);
    // A block of exactly the promised size holds a working engine (the sanitizer
    // build reports any access beyond it).
    void* block = std::malloc(synth_get_state_size());
    ASSERT_NE(block, nullptr);
    // The malloc'd block is used as a SynthState with no constructor call; synth_init is what
    // makes it usable.
    auto* s = static_cast<SynthState*>(block);
    const std::vector<uint8_t> bank = build_bank({sounding_patch()});
    synth_init(*s, bank.data(), 44100);
    const auto globals = neutral_globals();
    synth_set_globals(*s, globals.data());
    const uint8_t stream[] = {0x90, 60, 100, 0xFD};
    synth_process_events(*s, stream);
    std::vector<float> out(2 * 300);
    // At 44100 the frame is 128 samples, so 300 samples compute three frames (384) and leave 84
    // buffered. All of this stays inside the block.
    synth_render(*s, out.data(), 300, nullptr, 0);
    // The speech accessor must give the same value as the block's own speech member.
    EXPECT_EQ(synth_get_speech_state(*s), s->speech);
    std::free(block);
}

TEST(SynthState, FrameSizeFollowsTheRate) {
    const struct {
        int32_t rate;
        int32_t frame;
    } cases[] = {{22050, 64}, {44100, 128}, {48000, 140}, {96000, 279}};
    for (const auto& c : cases) {
        Engine e({sounding_patch()}, c.rate);
        EXPECT_EQ(synth_get_frame_size(e.s()), c.frame) << c.rate;
        // g_rate is shared, so it reflects the engine built last. Exact equality means it holds
        // 1.0f / frame, not a separately rounded value.
        EXPECT_EQ(g_rate.inv_frame_size, 1.0f / static_cast<float>(c.frame)) << c.rate;
    }
}

TEST(SynthState, InitialisedState) {
    Engine e({sounding_patch()}, 44100, false);
    SynthState& s = e.s();
    EXPECT_EQ(s.sample_rate, 44100);
    EXPECT_EQ(s.running_status, 0);
    EXPECT_EQ(s.alloc_counter, 0u);
    EXPECT_EQ(s.frame_left, 0);
    EXPECT_EQ(s.meter_mode, 0);
    // -1 marks a voice that no channel owns, so every voice starts free.
    for (int v = 0; v < synth_voices; ++v) EXPECT_EQ(s.voice_channel[v], -1);
    for (int c = 0; c < synth_channels; ++c) {
        EXPECT_EQ(s.channel_ctl[c][0], 0);
        // Controller slot 7 starts at 127, and slots 0 to 6 start at 0.
        EXPECT_EQ(s.channel_ctl[c][7], 127);
        for (int m = 1; m <= 6; ++m) EXPECT_EQ(s.channel_ctl[c][m], 0);
        // A mask of 2047 means a 2048-sample line, a power of two, so a write index wraps with &
        // mask. Both lines must point into the state's own per-channel arrays, so no outside
        // storage is needed.
        EXPECT_EQ(s.channels[c].mod_delay.line_mask, 2047);
        EXPECT_EQ(s.channels[c].mod_delay.left_line, s.channel_delay_lines[c][0]);
        EXPECT_EQ(s.channels[c].mod_delay.right_line, s.channel_delay_lines[c][1]);
        EXPECT_EQ(s.channel_last_voice[c], 0);
    }
    // The global delay's lines hold 32768 samples each, again wrapped by masking.
    EXPECT_EQ(s.global_delay.line_mask, 32767);
    EXPECT_EQ(s.global_delay.left_line, s.global_delay_lines[0]);
    EXPECT_EQ(s.global_delay.right_line, s.global_delay_lines[1]);
    EXPECT_EQ(s.high_cut[0], 0.0f);
    // synth_init itself makes this state the current one.
    EXPECT_EQ(synth_current(), &s);
}

// Notes are on but no globals have been set, so every sample and both main meter readings must be
// exactly zero.
TEST(SynthState, SilentUntilGlobalsAreSet) {
    Engine e({sounding_patch()}, 44100, false);
    start_notes(e);
    const std::vector<float> out = e.render(1000);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    float l = 1, r = 1;
    synth_get_main_meter(e.s(), &l, &r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
}

TEST(SynthState, RenderComputesWholeFramesAndBuffersTheRest) {
    Engine e({sounding_patch()});
    start_notes(e);
    e.render(1000);  // 8 frames of 128
    // 1000 samples need 8 frames of 128 (1024 computed), which leaves 1024 - 1000 = 24 buffered.
    EXPECT_EQ(e.s().frame_left, 24);
    e.render(24);  // the buffered rest, no new frame
    EXPECT_EQ(e.s().frame_left, 0);
    e.render(0);
    EXPECT_EQ(e.s().frame_left, 0);
    e.render(1);
    // With nothing buffered, one sample forces a new 128-sample frame, so 127 remain.
    EXPECT_EQ(e.s().frame_left, 127);
}

TEST(SynthState, BlockSizeDoesNotChangeTheSamples) {
    constexpr int total = 1000;
    Engine whole({sounding_patch()});
    start_notes(whole);
    const std::vector<float> ref = whole.render(total);
    ASSERT_TRUE(any_nonzero(ref));
    // The split points straddle frame edges (127, 128, 129) and the buffered remainder (24, 999).
    // Equality is bit-exact, so buffering must not change any sample.
    for (int first : {1, 24, 127, 128, 129, 500, 999}) {
        Engine split({sounding_patch()});
        start_notes(split);
        std::vector<float> a = split.render(first);
        const std::vector<float> b = split.render(total - first);
        a.insert(a.end(), b.begin(), b.end());
        ASSERT_EQ(a.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(a[i], ref[i]) << "first " << first << " at " << i;
    }
}

// The split engine renders the same two blocks as inter, and its second call adds onto what the
// first left in left and right. The added engine does the same into one interleaved buffer.
TEST(SynthState, SplitAndInterleavedOutputsAgreeAndAddSums) {
    constexpr int n = 700;
    Engine inter({sounding_patch()});
    Engine split({sounding_patch()});
    Engine added({sounding_patch()});
    for (Engine* e : {&inter, &split, &added}) start_notes(*e);

    const std::vector<float> first = inter.render(n);
    const std::vector<float> second = inter.render(n);
    ASSERT_TRUE(any_nonzero(first));

    std::vector<float> left(n), right(n);
    // A non-null right pointer selects split output. The result must equal the interleaved samples
    // at even (left) and odd (right) indices.
    synth_render(split.s(), left.data(), n, right.data(), 0);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(left[i], first[2 * i]) << i;
        ASSERT_EQ(right[i], first[2 * i + 1]) << i;
    }
    // Split output with the add flag.
    synth_render(split.s(), left.data(), n, right.data(), 1);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(left[i], first[2 * i] + second[2 * i]) << i;
        ASSERT_EQ(right[i], first[2 * i + 1] + second[2 * i + 1]) << i;
    }
    // Interleaved output with the add flag.
    std::vector<float> sum(2 * n);
    synth_render(added.s(), sum.data(), n, nullptr, 0);
    // With the add flag, the second block is summed into sum instead of replacing it.
    synth_render(added.s(), sum.data(), n, nullptr, 1);
    for (int i = 0; i < 2 * n; ++i) ASSERT_EQ(sum[i], first[i] + second[i]) << i;
}

TEST(SynthState, PeakMeterDecaysFromThePeakSample) {
    // One sample of magnitude a then k silent samples: a * 0.9999^(k + 1).
    constexpr int k = 99;
    float buf[2 * (k + 1)] = {};
    buf[0] = -0.5f;
    buf[1] = 0.25f;
    float pair[2] = {0.0f, 0.0f};
    // Mode 0 on 100 interleaved frames whose first frame is (-0.5, 0.25). The peak takes the
    // magnitude and then decays once per frame, including its own frame.
    meter_update(0, buf, k + 1, pair);
    float left = 0.5f, right = 0.25f;
    // Repeats the k + 1 float multiplications so that rounding matches exactly. The double pow
    // check below only bounds the drift.
    for (int i = 0; i <= k; ++i) {
        left *= 0.9999f;
        right *= 0.9999f;
    }
    EXPECT_EQ(pair[0], left);
    EXPECT_EQ(pair[1], right);
    EXPECT_NEAR(pair[0], 0.5 * std::pow(0.9999, k + 1), 1e-6);
    // A smaller sample does not replace the decayed peak; the value carries over.
    float quiet[2] = {0.1f, -0.1f};
    // The decayed left peak (about 0.495) is above 0.1, so the quiet frame only applies one more
    // decay step.
    meter_update(0, quiet, 1, pair);
    EXPECT_EQ(pair[0], left * 0.9999f);
    EXPECT_EQ(pair[1], right * 0.9999f);
}

TEST(SynthState, MeanSquareMeterReplacesTheValue) {
    const float buf[8] = {0.5f, 1.0f, -0.5f, 0.0f, 0.25f, -1.0f, 0.0f, 0.5f};
    float pair[2] = {7.0f, 7.0f};
    // Mode 1 overwrites the pair, ignoring the previous 7.0, with the mean of squares per side.
    // Left: 0.25, 0.25, 0.0625, 0, giving 0.140625. Right: 1, 0, 1, 0.25, giving 0.5625.
    meter_update(1, buf, 4, pair);
    EXPECT_EQ(pair[0], (0.25f + 0.25f + 0.0625f + 0.0f) / 4.0f);
    EXPECT_EQ(pair[1], (1.0f + 0.0f + 1.0f + 0.25f) / 4.0f);
}

// A channel that owns no voice meters zero in both modes. This holds even in peak mode, where
// decay would otherwise keep a value.
TEST(SynthState, ChannelsWithoutVoicesMeterZero) {
    for (int mode : {0, 1}) {
        Engine e({sounding_patch()});
        synth_set_meter_mode(e.s(), mode);
        e.events({0x92, 60, 100});
        e.render(256);
        float l = 0, r = 0;
        synth_get_channel_meter(e.s(), 2, &l, &r);
        EXPECT_GT(l, 0.0f) << mode;
        EXPECT_GT(r, 0.0f) << mode;
        synth_get_channel_meter(e.s(), 3, &l, &r);
        EXPECT_EQ(l, 0.0f);
        EXPECT_EQ(r, 0.0f);
        e.events({0xB2, 120, 0});  // all sound off frees the voice
        e.render(128);
        synth_get_channel_meter(e.s(), 2, &l, &r);
        // Once the voice is freed, channel 2's meter drops straight to zero rather than decaying.
        EXPECT_EQ(l, 0.0f) << mode;
        EXPECT_EQ(r, 0.0f) << mode;
    }
}

// 0xC2 1 selects the bank's second patch on channel 2. The test expects only two of the three
// note-ons there to hold voices. c[16] is the total over all channels.
TEST(SynthState, VoiceCountsAndPrograms) {
    Engine e({sounding_patch(4), sounding_patch(2)});
    // 0xC5 0 sets channel 5 to program 0, the same as its starting program, so the program list
    // below shows only channel 2 as changed.
    e.events({0xC2, 1, 0x92, 60, 100, 62, 100, 64, 100, 0xC5, 0});
    const auto c = e.counts();
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(c[ch], ch == 2 ? 2 : 0) << ch;
    EXPECT_EQ(c[16], 2);
    int32_t programs[16];
    synth_get_programs(e.s(), programs);
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(programs[ch], ch == 2 ? 1 : 0) << ch;
}

// The caller's floating-point settings come back after each entry, and inside the
// engine conversions round to nearest even though the caller truncates.
TEST(SynthState, FloatingPointEnvironmentIsRestored) {
    PatchSpec p = sounding_patch();
    p.voice(26) = 1;  // routing 1 + controller 1 at 100 * 1/64 = 2.5625
    // Routes controller 1 to voice parameter 26.
    p.mods.push_back({1, 65, 26});
    Engine e({p});
    // The real control words are saved here and restored before any EXPECT, so the test's
    // truncating mode does not leak into the checks.
    const uint32_t mxcsr = fp_read_mxcsr();
    const uint16_t x87 = fp_read_x87_cw();
    const uint32_t caller_mxcsr = 0x7F80;  // round toward zero, exceptions masked
    const uint16_t caller_x87 = 0x0F7F;    // extended precision, round toward zero

    fp_write_mxcsr(caller_mxcsr);
    fp_write_x87_cw(caller_x87);
    e.events({0xB0, 1, 100, 0x90, 60, 100});
    const uint32_t after_events = fp_read_mxcsr();
    const uint16_t after_events_x87 = fp_read_x87_cw();
    // 1 + 100/64 = 2.5625. Round-to-nearest gives 3, while the caller's truncation would give 2,
    // so 3 shows that the engine uses its own rounding at note-on.
    const int32_t routing_on_note = e.s().voices[0].filter_routing;
    // Zeroing the field shows whether render recomputes it. It must come back as 3 under the same
    // truncating caller mode.
    e.s().voices[0].filter_routing = 0;
    std::vector<float> out(2 * 200);
    synth_render(e.s(), out.data(), 200, nullptr, 0);
    const uint32_t after_render = fp_read_mxcsr();
    const uint16_t after_render_x87 = fp_read_x87_cw();
    fp_write_mxcsr(mxcsr);
    fp_write_x87_cw(x87);

    EXPECT_EQ(after_events, caller_mxcsr);
    EXPECT_EQ(after_events_x87, caller_x87);
    EXPECT_EQ(after_render, caller_mxcsr);
    EXPECT_EQ(after_render_x87, caller_x87);
    EXPECT_EQ(e.s().voice_params[0][26], 2.5625f);
    EXPECT_EQ(routing_on_note, 3);
    EXPECT_EQ(e.s().voices[0].filter_routing, 3);
}

// A voice whose amplitude envelope has become idle is freed at the frame start and
// not rendered in that frame.
TEST(SynthState, IdleVoicesAreFreedAtTheFrameStart) {
    PatchSpec p = sounding_patch();
    p.voice(36) = 0;  // envelope 1 release 0: idle at the first tick after the release
    Engine e({p});
    e.events({0x90, 60, 100, 0x91, 64, 100});
    e.render(128);
    e.events({0x80, 60, 0});
    EXPECT_EQ(e.counts()[0], 1);  // released, still owned until the next frame start
    // This render starts a new frame, which frees the released voice before anything is rendered.
    // Channel 0 therefore meters exactly zero while channel 1 still sounds.
    e.render(128);
    EXPECT_EQ(e.counts()[0], 0);
    EXPECT_EQ(e.counts()[1], 1);
    float l = 1, r = 1;
    synth_get_channel_meter(e.s(), 0, &l, &r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
    synth_get_channel_meter(e.s(), 1, &l, &r);
    EXPECT_GT(l, 0.0f);
}

TEST(SynthState, EntryOperationsRecordTheCurrentState) {
    Engine a({sounding_patch()});
    Engine b({sounding_patch()});
    // b was initialised last, so it is current. Each later entry point (render, events,
    // set_globals) moves the current state to the engine it was called on.
    ASSERT_EQ(synth_current(), &b.s());
    a.render(10);
    EXPECT_EQ(synth_current(), &a.s());
    b.events({0x90, 60, 100});
    EXPECT_EQ(synth_current(), &b.s());
    a.set_globals(neutral_globals());
    EXPECT_EQ(synth_current(), &a.s());
}

// Channel 5 sends to aux bus A, which channel 9 receives: muting 5 must silence its
// direct sound and what reaches the other channels through the bus, while its own
// chain and meter keep running exactly as when it is heard.
TEST(SynthState, MutedChannelAddsNothingButKeepsItsMeter) {
    PatchSpec sender = sounding_patch();
    sender.channel(3) = 100;  // aux A send
    PatchSpec receiver = sounding_patch();
    receiver.channel(1) = 100;  // aux A receive
    const std::vector<PatchSpec> bank = {sounding_patch(), sender, receiver};
    // Channel 5 plays the sender patch and channel 9 the receiver. Channels 2 and 9 always play,
    // and channel 5 plays only when asked.
    auto play = [&](bool with_channel5, uint32_t mute, float* meter5) {
        Engine e(bank);
        synth_set_meter_mode(e.s(), 1);
        synth_set_channel_mute(e.s(), mute);
        e.events({0xC5, 1, 0xC9, 2, 0x92, 60, 100, 0x99, 67, 90});
        if (with_channel5) e.events({0x95, 48, 110});
        std::vector<float> out = e.render(1000);
        if (meter5) synth_get_channel_meter(e.s(), 5, &meter5[0], &meter5[1]);
        return out;
    };
    float heard[2], muted[2];
    const std::vector<float> reference = play(true, 0, heard);
    const std::vector<float> without5 = play(false, 0, nullptr);
    // Bit 5 of the mask mutes channel 5.
    const std::vector<float> muted5 = play(true, 1u << 5, muted);
    ASSERT_NE(reference, without5);
    // Muting must give the same output as never playing channel 5, compared exactly, including
    // what the bus carried to channel 9.
    EXPECT_EQ(muted5, without5);
    EXPECT_GT(heard[0], 0.0f);
    // In mean-square mode, channel 5's meter reads the same whether it is muted or heard.
    EXPECT_EQ(muted[0], heard[0]);
    EXPECT_EQ(muted[1], heard[1]);

    // Every sounding channel muted: silence, and synth_init clears the mask.
    Engine e(bank);
    synth_set_channel_mute(e.s(), 0xFFFFu);
    e.events({0x92, 60, 100});
    EXPECT_FALSE(any_nonzero(e.render(512)));
    // Initialising again over a used state resets the mute mask to zero.
    synth_init(e.s(), e.bank.data(), 44100);
    EXPECT_EQ(e.s().channel_mute, 0u);
}
