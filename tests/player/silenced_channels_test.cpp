// Silenced channels: their note-ons are dropped from the event stream before the
// engine sees it, and everything else passes unchanged.
#include <gtest/gtest.h>

#include "player/player_harness.h"
#include "support/song_builder.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(uint8_t(b));
    return v;
}

// Each case pairs a bitmask, where bit n silences channel n, with a stream ending in 0xFD.
// stream_drop_note_ons rewrites the stream in place and returns the kept length, which the resize
// then applies. The rewrite can add a status byte, when a kept release had leaned on a dropped
// note-on's status. It can also drop one: once 0x92 50 80 goes, the second 0x91 message repeats
// the running status and loses its own status byte.
TEST(SilencedChannels, StreamRewriteKeepsRunningStatusValid) {
    struct Case {
        const char* what;
        uint32_t channels;
        std::vector<uint8_t> in, out;
    };
    const Case cases[] = {
        {"every note-on of the channel goes", 1u << 0, bytes({0x90, 60, 100, 62, 90, 0xFD}), bytes({0xFD})},
        {"a release that relied on running status gets the status back", 1u << 0,
         bytes({0x90, 60, 100, 62, 0, 0xFD}), bytes({0x90, 62, 0, 0xFD})},
        {"program, controllers and bends of a silenced channel pass", 1u << 0,
         bytes({0xC0, 5, 0xB0, 6, 12, 7, 127, 0xE0, 0, 64, 0x90, 60, 100, 0xFD}),
         bytes({0xC0, 5, 0xB0, 6, 12, 7, 127, 0xE0, 0, 64, 0xFD})},
        {"other channels are untouched", 1u << 3,
         bytes({0xC1, 1, 0x91, 60, 100, 64, 90, 0x92, 50, 0, 0xFD}),
         bytes({0xC1, 1, 0x91, 60, 100, 64, 90, 0x92, 50, 0, 0xFD})},
        {"a dropped message between two kept ones of another channel", 1u << 2,
         bytes({0x91, 60, 100, 0x92, 50, 80, 0x91, 61, 100, 0xFD}), bytes({0x91, 60, 100, 61, 100, 0xFD})},
        {"channel 15 is bit 15", 1u << 15, bytes({0x9F, 40, 1, 0x9E, 40, 1, 0xFD}), bytes({0x9E, 40, 1, 0xFD})},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s = c.in;
        const uint32_t length = stream_drop_note_ons(s.data(), uint32_t(s.size()), c.channels);
        s.resize(length);
        EXPECT_EQ(hex(s), hex(c.out)) << c.what;
    }
}

// Both channels start a note at 0 and another at 64 and release them at 200 and 220, so two voices
// overlap on each channel between 64 and 200. At the default 172.265625 frames a tick, time 220
// falls near frame 37900, well inside the 200 x 441 frames rendered below.
SongModel two_channel_song() {
    SongModel s;
    s.tempos = {{0, 500000}};
    s.globals = global_params_neutral();
    s.patches = {patch_basic()};
    for (int ch : {2, 5}) {
        s.channels[ch].programs = {{0, 0}};
        s.channels[ch].notes = {{0, uint8_t(48 + ch), 100}, {64, uint8_t(55 + ch), 90}, {200, uint8_t(48 + ch), 0},
                                {220, uint8_t(55 + ch), 0}};
    }
    return s;
}

// The muted channel's notes never reach the engine: no voice ever plays on it,
// while the other channel plays exactly as it does in the full song.
TEST(SilencedChannels, MutedChannelNeverGetsAVoice) {
    // Two players on identical images, and only the second sets the mask before playing, so any
    // difference between them comes from bit 5.
    PlayerHarness full(song_build(two_channel_song()));
    PlayerHarness muted(song_build(two_channel_song()));
    muted.p().silenced_channels = 1u << 5;
    player_play(full.p(), 0);
    player_play(muted.p(), 0);

    // Keeps, per player, the peak of each of the 17 counts across all blocks; rows are full then
    // muted, and index c is read as channel c.
    int32_t most[2][17] = {};
    for (int block = 0; block < 200; ++block) {
        full.render(441, 441);
        muted.render(441, 441);
        for (int h = 0; h < 2; ++h) {
            int32_t counts[17];
            synth_get_voice_counts((h == 0 ? full : muted).p().synth, counts);
            for (int c = 0; c < 17; ++c) most[h][c] = std::max(most[h][c], counts[c]);
        }
    }
    EXPECT_EQ(most[0][5], 2);  // both notes sound in the full song
    EXPECT_EQ(most[1][5], 0);
    EXPECT_EQ(most[1][2], most[0][2]);
    EXPECT_GT(most[1][2], 0);

    // The streams differ only by channel 5's note-ons.
    ASSERT_EQ(full.ticks.size(), muted.ticks.size());
    // The expected muted stream is the full stream passed through the same rewrite, which ties the
    // player's use of silenced_channels to stream_drop_note_ons.
    for (size_t i = 0; i < full.ticks.size(); ++i) {
        std::vector<uint8_t> want = full.ticks[i].stream;
        want.resize(stream_drop_note_ons(want.data(), uint32_t(want.size()), 1u << 5));
        EXPECT_EQ(hex(muted.ticks[i].stream), hex(want)) << "tick " << i;
    }
}

}  // namespace
