// The embedded song, Marigold: its layout, event lists, sounds and speech text,
// the streams and frames of its ticks, and a render of its loudest part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../player/player_harness.h"
#include "format/patch_layout.h"
#include "format/song_check.h"
#include "format/song_image.h"
#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/units/lfo.h"

namespace {

// Absolute times and values of one byte-plane event list.
struct Event {
    uint32_t time;
    uint8_t value[2];
};
std::vector<Event> decode(const uint8_t* list, uint32_t count, int values) {
    std::vector<Event> out;
    list_walk(list, count, values, [&](const ListEvent& e) {
        out.push_back({uint32_t(e.time), {e.values[0], e.values[1]}});
        return true;
    });
    return out;
}

std::unique_ptr<SongPlayer> read_embedded() {
    auto p = std::make_unique<SongPlayer>();
    EXPECT_EQ(player_read_song(*p, song_image), 1);
    return p;
}

struct ChannelFacts {
    int channel;
    uint32_t notes;
    uint8_t program;
    uint32_t volume_events;
};
// Channels 4, 10, 12, 14 and 15 are absent.
const ChannelFacts present[] = {
    {0, 360, 0, 1},   {1, 670, 1, 1},   {2, 1416, 2, 1},  {3, 496, 3, 3073},   {5, 736, 4, 6146}, {6, 210, 5, 1},
    {7, 179, 6, 1},   {8, 932, 7, 6144}, {9, 359, 8, 1},  {11, 704, 9, 3050}, {13, 1208, 11, 6145},
};

TEST(EmbeddedSong, HeaderTempoAndSize) {
    EXPECT_EQ(song_image_size, 136909u);
    EXPECT_EQ(song_check(song_image, song_image_size), nullptr);
    auto p = read_embedded();
    const SongView& v = p->view;
    EXPECT_EQ(v.time_division, 128u);
    EXPECT_EQ(v.song_length, 67326u);
    ASSERT_EQ(v.global_count, 1u);
    const uint8_t* g = v.global_records;  // one record: time planes, tempo, metre
    EXPECT_EQ(list_delta(g, 1), 0u);
    EXPECT_EQ(global_record_tempo(g, 1, 0), 371519u);
    EXPECT_EQ(g[7], 4);
    EXPECT_EQ(g[8], 4);
    EXPECT_EQ(g[9], 8);
}

// Every present channel: its notes, two program changes at ticks 0 and 1, one
// centred bend and controller 6 at 12 at tick 1, controller 7 at tick 1 or as a
// lane, nothing on controllers 1 to 5.
TEST(EmbeddedSong, ChannelLists) {
    auto p = read_embedded();
    const SongView& v = p->view;
    bool is_present[song_channels] = {};
    for (const ChannelFacts& f : present) {
        SCOPED_TRACE("channel " + std::to_string(f.channel));
        is_present[f.channel] = true;
        const ChannelView& c = v.channels[f.channel];
        EXPECT_EQ(c.note_count, f.notes);
        const std::vector<Event> programs = decode(c.programs, c.program_count, 1);
        ASSERT_EQ(programs.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(programs[i].time, uint32_t(i));
            EXPECT_EQ(programs[i].value[0], f.program);
        }
        const std::vector<Event> bends = decode(c.bends, c.bend_count, 2);
        ASSERT_EQ(bends.size(), 1u);
        EXPECT_EQ(bends[0].time, 1u);
        EXPECT_EQ(bends[0].value[0], 0);
        EXPECT_EQ(bends[0].value[1], 64);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(c.controller_count[k], 0u) << "controller " << k + 1;
        const std::vector<Event> cc6 = decode(c.controllers[5], c.controller_count[5], 1);
        ASSERT_EQ(cc6.size(), 1u);
        EXPECT_EQ(cc6[0].time, 1u);
        EXPECT_EQ(cc6[0].value[0], 12);
        const std::vector<Event> cc7 = decode(c.controllers[6], c.controller_count[6], 1);
        ASSERT_EQ(cc7.size(), f.volume_events);
        if (f.volume_events == 1) {
            EXPECT_EQ(cc7[0].time, 1u);
        }
        for (const Event& e : decode(c.notes, c.note_count, 2)) {
            ASSERT_LT(e.value[0], 128);  // every data byte is a 7-bit value
            ASSERT_LT(e.value[1], 128);
        }
        for (const Event& e : cc7) ASSERT_LT(e.value[0], 128);
    }
    for (int c = 0; c < song_channels; ++c) {
        if (!is_present[c]) {
            EXPECT_EQ(v.channels[c].note_count, 0u) << "channel " << c;
        }
    }
}

TEST(EmbeddedSong, GlobalParametersPatchesAndSpeech) {
    auto p = read_embedded();
    const SongView& v = p->view;
    const uint8_t globals[23] = {0x2A, 0x70, 0x20, 0x3F, 0x64, 0x50, 0x3E, 0x42, 0x00, 0x00, 0x40, 0x00,
                                 0x78, 0x00, 0x00, 0x01, 0x02, 0x5A, 0x20, 0x12, 0x40, 0x54, 0x00};
    EXPECT_EQ(read_u32(v.global_params - 4), 23u);
    EXPECT_EQ(std::memcmp(v.global_params, globals, 23), 0);

    const uint8_t* bank = v.patch_bank;
    const uint32_t bank_size = read_u32(bank - 4);
    EXPECT_EQ(bank_size, 1514u);
    ASSERT_EQ(read_u32(bank), 56u);  // 14 patches
    uint32_t entries = 0, end = 56;
    for (int i = 0; i < 14; ++i) {
        const uint32_t at = read_u32(bank + 4 * i);
        EXPECT_EQ(at, end) << "patch " << i << " follows the one before it";
        const uint8_t* patch = bank + at;
        for (int b = 0; b < patch_param_count; ++b) EXPECT_LE(patch[b], 128) << "patch " << i << " byte " << b;
        EXPECT_GE(patch[patch_polyphony], 1) << "patch " << i << " allows a voice";
        entries += patch[patch_mod_count];
        end = at + uint32_t(patch_size(patch[patch_mod_count]));
    }
    EXPECT_EQ(end, bank_size);
    EXPECT_EQ(entries, 66u);
    // Program 0: velocity to envelope 1 amplify, controller 1 to LFO 1 amplify, LFO 1
    // to transpose, controller 7 to the channel volume.
    const uint8_t* first = bank + 56;
    const uint8_t mods[12] = {0, 127, 37, 1, 127, 50, 10, 65, 1, 7, 127, 59};
    ASSERT_EQ(first[patch_mod_count], 4);
    EXPECT_EQ(std::memcmp(first + patch_mod_entries, mods, 12), 0);

    const uint8_t* speech = v.speech_block;
    EXPECT_EQ(read_u32(speech - 4), 85u);
    EXPECT_EQ(read_u32(speech), 1u);
    EXPECT_EQ(read_u32(speech + 4), 8u);
    const std::string text = v.speech_texts[0];
    EXPECT_EQ(text.size(), 76u);
    EXPECT_EQ(text.rfind("!DHAX_ !kwIH_k", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), ' ') + 1, 9);  // nine words
    EXPECT_EQ(speech + 8 + 77, song_image + song_image_size);    // the image ends with the text's zero
}

// Program 0's modulation in the engine: velocity 100 gives envelope 1 amplify
// 98.4375, and controller 7 at 127 lifts the channel volume 127 + 125.015625,
// clamped to 128.
TEST(EmbeddedSong, FirstProgramModulates) {
    auto p = read_embedded();
    SongPlayer& pl = *p;
    player_init(pl, 1000);
    ASSERT_EQ(player_open(pl, song_image, 44100), 1);
    const uint8_t stream[] = {0xC0, 0, 0xB0, 7, 127, 0x90, 60, 100, 0xFD};
    synth_process_events(pl.synth, stream);
    float out[2 * 128];
    synth_render(pl.synth, out, 128, nullptr, 0);
    EXPECT_EQ(pl.synth.voice_params[0][37], 98.4375f);
    EXPECT_EQ(pl.synth.channel_params[0][0], 128.0f);
    EXPECT_EQ(pl.synth.channels[0].volume, 0.6f);
}

// The whole song through the sequencer, fast-forwarded: the streams of ticks 0, 1
// and 3, the frames of the first ticks, and the frame of the last one.
TEST(EmbeddedSong, StreamsAndTickFrames) {
    PlayerHarness h(std::vector<uint8_t>(song_image, song_image + song_image_size));
    ASSERT_EQ(h.open_result, 1);
    player_play(h.p(), -1);  // a huge target: every tick, nothing rendered
    EXPECT_EQ(h.p().play_state.load(), play_finished);
    ASSERT_GE(h.ticks.size(), 4u);

    const uint32_t times[] = {0, 1, 3, 4};
    const uint64_t frames[] = {0, 127, 382, 509};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h.ticks[i].song_time, times[i]);
        EXPECT_EQ(h.ticks[i].frame, frames[i]);
    }
    EXPECT_EQ(hex(h.ticks[0].stream), "C0 00 C1 01 C2 02 C3 03 C5 04 C6 05 C7 06 C8 07 C9 08 CB 09 CD 0B FD");
    const std::string at1 = hex(h.ticks[1].stream);
    EXPECT_EQ(h.ticks[1].stream.size(), 117u);
    EXPECT_EQ(at1.rfind("C0 00 B0 06 0C 07 7F E0 00 40 C1 01 B1 06 0C 07 64 E1 00 40 ", 0), 0u) << at1;
    EXPECT_NE(at1.find("C6 05 B6 06 0C 07 7E E6 00 40 96 37 64 "), std::string::npos) << at1;
    EXPECT_EQ(hex(h.ticks[2].stream), "B8 07 00 FD");

    size_t longest_elsewhere = 0;
    for (size_t i = 0; i < h.ticks.size(); ++i)
        if (i != 1) longest_elsewhere = std::max(longest_elsewhere, h.ticks[i].stream.size());
    EXPECT_LT(longest_elsewhere, 117u);

    EXPECT_EQ(h.ticks.back().song_time, 67326u);
    EXPECT_EQ(h.ticks.back().frame, 8593924u);
}

// Six seconds of the last chorus, the song's loudest part, rendered twice in
// different block sizes: the same samples, audible, and every sample below -1 dBFS.
TEST(EmbeddedSong, LastChorusRendersBelowMinusOneDecibel) {
    constexpr uint32_t frames = 6 * 44100;
    std::vector<float> a(2 * frames), b(2 * frames);
    lfo_fix_seed(true, 7);
    for (int run = 0; run < 2; ++run) {
        auto p = std::make_unique<SongPlayer>();
        player_init(*p, 1000);
        ASSERT_EQ(player_open(*p, song_image, 44100), 1);
        player_play(*p, 170000);
        std::vector<float>& out = run ? b : a;
        const uint32_t block = run ? 944 : 4093;
        for (uint32_t at = 0; at < frames; at += block)
            player_render(*p, out.data() + 2 * at, std::min(block, frames - at), 0);
    }
    lfo_fix_seed(false, 0);
    double sum = 0, peak = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(std::isfinite(a[i])) << i;
        ASSERT_EQ(std::memcmp(&a[i], &b[i], 4), 0) << i;
        sum += double(a[i]) * a[i];
        peak = std::max(peak, double(std::fabs(a[i])));
    }
    EXPECT_GT(std::sqrt(sum / a.size()), 0.1);
    EXPECT_LT(peak, std::pow(10.0, -1.0 / 20));
}

}  // namespace
