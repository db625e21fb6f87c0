// The sequencer's streams and the frames at which its ticks run.
#include <gtest/gtest.h>

#include <map>

#include "player/song_player.h"
#include "player_harness.h"
#include "support/song_builder.h"

namespace {

SongModel base_song() {
    SongModel s;
    s.globals = global_params_neutral();
    s.patches = {patch_basic(), patch_basic(), patch_basic()};
    return s;
}

// Plays the song from time 0, rendering until it has finished.
PlayerHarness run(const SongModel& s, uint64_t frames = 20000, uint32_t block = 944) {
    PlayerHarness h(song_build(s));
    EXPECT_EQ(h.open_result, 1);
    player_play(h.p(), 0);
    h.render(frames, block);
    return h;
}

// A song laid out like a typical arrangement: every present channel selects its
// program at times 0 and 1, and sets pitch bend, controller 6 and controller 7 at
// time 1.
TEST(Sequencer, StreamsWithRunningStatus) {
    SongModel s = base_song();
    s.tempos = {{0, 371519}};
    const int channels[] = {0, 1, 6};
    const uint8_t volume[] = {127, 100, 126};
    for (int i = 0; i < 3; ++i) {
        ChannelModel& c = s.channels[channels[i]];
        c.programs = {{0, uint8_t(i)}, {1, uint8_t(i)}};
        c.bends = {{1, 0, 64}};
        c.controllers[5] = {{1, 12}};
        c.controllers[6] = {{1, volume[i]}};
    }
    s.channels[0].notes = {{3, 60, 100}, {4, 60, 0}};
    s.channels[1].notes = {{3, 64, 90}, {4, 64, 0}};
    s.channels[6].notes = {{1, 0x37, 0x64}, {3, 0x37, 0}};
    PlayerHarness h = run(s);

    ASSERT_EQ(h.ticks.size(), 4u);
    EXPECT_EQ(hex(h.ticks[0].stream), "C0 00 C1 01 C6 02 FD");
    EXPECT_EQ(hex(h.ticks[1].stream),
              "C0 00 B0 06 0C 07 7F E0 00 40 "
              "C1 01 B1 06 0C 07 64 E1 00 40 "
              "C6 02 B6 06 0C 07 7E E6 00 40 96 37 64 FD");
    // Notes of different channels need their own status; a note off is velocity 0.
    EXPECT_EQ(hex(h.ticks[2].stream), "90 3C 64 91 40 5A 96 37 00 FD");
    EXPECT_EQ(hex(h.ticks[3].stream), "90 3C 00 91 40 00 FD");
    const uint32_t times[] = {0, 1, 3, 4};
    const uint64_t frames[] = {0, 127, 382, 509};  // 1 tick = 127.9999 frames, rounded down
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h.ticks[i].song_time, times[i]);
        EXPECT_EQ(h.ticks[i].frame, frames[i]);
    }
    EXPECT_EQ(h.p().play_state.load(), play_finished);
}

TEST(Sequencer, EventsAtOneTime) {
    SongModel s = base_song();
    ChannelModel& c = s.channels[2];
    // Two program changes at one time go out in two ticks at that time, the second
    // after the notes; two notes at one time share a stream.
    c.programs = {{5, 1}, {5, 2}};
    c.controllers[0] = {{5, 10}, {5, 20}, {5, 30}};
    c.notes = {{5, 60, 100}, {5, 64, 100}, {9, 60, 0}, {9, 64, 0}};
    PlayerHarness h = run(s);

    ASSERT_EQ(h.ticks.size(), 4u);
    EXPECT_EQ(hex(h.ticks[0].stream), "C2 01 B2 01 0A 92 3C 64 40 64 FD");
    EXPECT_EQ(hex(h.ticks[1].stream), "C2 02 B2 01 14 FD");
    EXPECT_EQ(hex(h.ticks[2].stream), "B2 01 1E FD");
    EXPECT_EQ(hex(h.ticks[3].stream), "92 3C 00 40 00 FD");
    // The song starts at its first event time; no samples between ticks at one time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.ticks[i].song_time, 5u);
        EXPECT_EQ(h.ticks[i].frame, 0u);
    }
    EXPECT_EQ(h.ticks[3].song_time, 9u);
    EXPECT_EQ(h.ticks[3].frame, 689u);  // 4 x 172.265625
}

TEST(Sequencer, NotesOnlyChannelAndLastEventKeepsPlaying) {
    SongModel s = base_song();
    s.channels[4].notes = {{0, 50, 80}, {200, 50, 0}};
    PlayerHarness h(song_build(s));
    player_play(h.p(), 0);
    h.render(34452);  // the tick at time 200 falls at frame 34453 (200 x 172.265625)
    EXPECT_EQ(player_is_playing(h.p()), 1);
    ASSERT_EQ(h.ticks.size(), 1u);
    h.render(1);  // a tick at the end of the buffer runs before the call returns
    ASSERT_EQ(h.ticks.size(), 2u);
    EXPECT_EQ(h.ticks[1].frame, 34453u);
    EXPECT_EQ(hex(h.ticks[1].stream), "94 32 00 FD");  // handed over before the state changes
    EXPECT_EQ(player_is_playing(h.p()), 0);
    EXPECT_EQ(h.p().play_state.load(), play_finished);
}

TEST(Sequencer, DefaultTempoAndTempoRecords) {
    // Without global records: 500000 us per quarter note, 172.265625 frames a tick.
    SongModel plain = base_song();
    plain.channels[0].notes = {{0, 60, 1}, {1, 60, 0}, {2, 60, 1}, {3, 60, 0}};
    PlayerHarness a = run(plain);
    ASSERT_EQ(a.ticks.size(), 4u);
    EXPECT_EQ(a.p().quarter_len, 220500000u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.ticks[i].frame, uint64_t(172 * i)) << i;

    // Two records at one time are applied by two ticks at that time; the tempo of a
    // record applies from its own time on.
    SongModel changes = base_song();
    changes.tempos = {{0, 500000}, {4, 250000}, {4, 1000000}};
    changes.channels[0].notes = {{0, 60, 1}, {4, 60, 0}, {8, 60, 1}};
    PlayerHarness b = run(changes);
    ASSERT_EQ(b.ticks.size(), 4u);
    const uint32_t times[] = {0, 4, 4, 8};
    const uint64_t frames[] = {0, 689, 689, 689 + 1378};  // 4 x 172.27, then 4 x 344.53 at the third tempo
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.ticks[i].song_time, times[i]) << i;
        EXPECT_EQ(b.ticks[i].frame, frames[i]) << i;
    }
    EXPECT_EQ(hex(b.ticks[2].stream), "FD");
    EXPECT_EQ(b.p().quarter_len, 441000000u);
}

// The division remainders gather in a 32-bit accumulator and add a frame only when
// it wraps. Division 400000 (divisor 4e9) at the default tempo: each tick is
// 220500000 / 4e9 of a frame, so every length is 0 plus the remainder; the
// accumulator wraps after 20 lengths (20 x 220500000 > 2^32) and again after 19
// more (115032704 + 19 x 220500000 > 2^32).
TEST(Sequencer, RemainderWrapAddsAFrame) {
    SongModel s = base_song();
    s.division = 400000;
    for (uint32_t t = 0; t <= 40; ++t) s.channels[0].notes.push_back({t, 60, uint8_t(t & 1 ? 0 : 64)});
    PlayerHarness h = run(s, 10);
    ASSERT_EQ(h.ticks.size(), 41u);
    for (uint32_t t = 0; t <= 40; ++t) {
        const uint64_t want = t < 20 ? 0 : t < 39 ? 1 : 2;
        EXPECT_EQ(h.ticks[t].song_time, t);
        EXPECT_EQ(h.ticks[t].frame, want) << "time " << t;
    }
    EXPECT_EQ(h.p().tick_remainder, uint32_t(115032704u + 20 * 220500000u));  // after the wrap at time 39
}

TEST(Sequencer, TickFramesDoNotDependOnBlockSize) {
    SongModel s = base_song();
    s.tempos = {{0, 371519}, {50, 612345}};
    for (uint32_t t = 0; t < 120; t += 7) s.channels[1].notes.push_back({t, uint8_t(40 + t % 30), 90});
    std::vector<uint64_t> reference;
    for (uint32_t block : {1u, 7u, 127u, 944u, 100000u}) {
        PlayerHarness h = run(s, 40000, block);
        std::vector<uint64_t> frames;
        for (const TickRecord& r : h.ticks) frames.push_back(r.frame);
        if (reference.empty())
            reference = frames;
        else
            EXPECT_EQ(frames, reference) << "block " << block;
    }
    EXPECT_EQ(reference.size(), 19u);  // 18 note times and the tempo record at 50
}

// Decodes streams into (channel, message bytes) per channel, in order.
std::map<int, std::vector<std::vector<uint8_t>>> per_channel(const std::vector<TickRecord>& ticks) {
    std::map<int, std::vector<std::vector<uint8_t>>> out;
    for (const TickRecord& r : ticks) {
        int status = -1;
        size_t i = 0;
        EXPECT_GE(r.stream[0], 0x80) << "a stream starts with a status byte";
        while (r.stream[i] != 0xFD) {
            if (r.stream[i] & 0x80) status = r.stream[i++];
            const int data = (status & 0xF0) == 0xC0 ? 1 : 2;
            std::vector<uint8_t> m = {uint8_t(status)};
            for (int k = 0; k < data; ++k) m.push_back(r.stream[i++]);
            out[status & 15].push_back(m);
        }
        EXPECT_EQ(i + 1, r.stream.size());
    }
    return out;
}

// 2500 notes at one time do not fit one 4096-byte stream: the tick sends what fits
// and the rest follows at once, at the same time and frame, with each channel's
// messages in the order one unbounded stream would have had.
TEST(Sequencer, OverfullTickContinuesAtTheSameTime) {
    SongModel s = base_song();
    ChannelModel& a = s.channels[0];
    a.programs = {{0, 1}, {0, 2}};
    a.controllers[6] = {{0, 90}};
    for (int i = 0; i < 2500; ++i) a.notes.push_back({0, uint8_t(i % 128), uint8_t(1 + i % 100)});
    a.notes.push_back({10, 0, 0});
    ChannelModel& b = s.channels[3];
    b.programs = {{0, 2}};
    b.notes = {{0, 70, 50}, {0, 71, 50}, {10, 70, 0}};

    PlayerHarness h = run(s);
    ASSERT_EQ(h.ticks.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(h.ticks[i].song_time, 0u);
        EXPECT_EQ(h.ticks[i].frame, 0u);
        EXPECT_LE(h.ticks[i].stream.size(), size_t(event_buffer_size));
    }
    EXPECT_GT(h.ticks[0].stream.size(), 4000u);  // the first stream is used to its end

    auto got = per_channel(h.ticks);
    std::vector<std::vector<uint8_t>> want_a = {{0xC0, 1}, {0xB0, 7, 90}};
    for (int i = 0; i < 2500; ++i) want_a.push_back({0x90, uint8_t(i % 128), uint8_t(1 + i % 100)});
    want_a.push_back({0xC0, 2});
    want_a.push_back({0x90, 0, 0});
    EXPECT_EQ(got[0], want_a);
    std::vector<std::vector<uint8_t>> want_b = {{0xC3, 2}, {0x93, 70, 50}, {0x93, 71, 50}, {0x93, 70, 0}};
    EXPECT_EQ(got[3], want_b);
    EXPECT_EQ(h.ticks[2].song_time, 10u);
    EXPECT_EQ(h.p().play_state.load(), play_finished);
}

}  // namespace
