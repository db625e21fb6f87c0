// The builder's bytes, checked against images coded by hand, so fixtures built
// with it mean what their descriptions say.
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

TEST(SongBuilder, CodesTimesAndValuesAsDeltasInPlanes) {
    SongModel s;
    s.division = 96;
    s.length = 500;
    s.tempos = {{300, 400000, 3, 4, 8}, {0, 500000}};  // given out of order: sorted by time
    s.channels[1].notes = {{10, 60, 100}, {20, 60, 0}, {20, 72, 90}};
    s.channels[1].programs = {{0, 5}};
    s.channels[1].controllers[6] = {{0, 100}};

    // Header as 4-byte little-endian fields: division 96, length 500 (0x01F4), 2 tempo records.
    std::vector<uint8_t> want = {0x60, 0, 0, 0, 0xF4, 0x01, 0, 0, 2, 0, 0, 0};
    // Deltas are split into byte planes: the deltas 0 and 300 (0x12C) give low bytes 00 2C, middle
    // 00 01 and high 00 00. Each tempo is 4 bytes, and each remaining field has one byte per
    // record.
    append(want, {0x00, 0x2C, 0x00, 0x01, 0x00, 0x00,            // time planes
                  0x20, 0xA1, 0x07, 0x00, 0x80, 0x1A, 0x06, 0x00,  // tempos
                  4, 3, 4, 4, 8, 8});
    append(want, zeros(4));  // channel 0 absent
    // Three notes: time deltas 10, 10, 0, then keys and velocities as deltas modulo 256. Keys 60,
    // 60, 72 give 3C 00 0C, and velocities 100, 0, 90 give 64 9C 5A.
    append(want, {3, 0, 0, 0, 0x0A, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0x3C, 0x00, 0x0C, 0x64, 0x9C, 0x5A});
    append(want, {1, 0, 0, 0, 0, 0, 0, 5});
    append(want, zeros(4 + 6 * 4));  // bends, controllers 1 to 6
    append(want, {1, 0, 0, 0, 0, 0, 0, 100});
    append(want, zeros(14 * 4 + 3 * 4));  // channels 2 to 15, G, K, S

    EXPECT_EQ(song_build(s), want);

    SongLayout l = song_layout(want);
    EXPECT_EQ(l.channel_section[0], 32u);
    EXPECT_EQ(l.channel_section[1], 36u);
    // Channel 1 takes 19 note bytes, 8 for the program, 28 for the empty bends and controllers 1
    // to 6, and 8 for controller 7.
    EXPECT_EQ(l.channel_section[2], 36u + 19 + 8 + 28 + 8);
    EXPECT_EQ(l.end, want.size());
    EXPECT_EQ(l.speech_block_size, want.size() - 4);
}

TEST(SongBuilder, BankAndSpeechBlockLayout) {
    PatchModel a = patch_basic();
    PatchModel b;
    b.polyphony = 3;
    b.mods = {{0, 127, 37}};
    std::vector<uint8_t> bank = patch_bank_build({a, b});
    // Each patch has polyphony at byte 88 and the modulation count at byte 89, followed by 3 bytes
    // per modulation. patch_basic has none (90 bytes), and b has one (93), whose destination 37
    // sits at 90 + 2.
    ASSERT_EQ(bank.size(), 8u + 90 + 93);
    EXPECT_EQ(std::vector<uint8_t>(bank.begin(), bank.begin() + 8), (std::vector<uint8_t>{8, 0, 0, 0, 98, 0, 0, 0}));
    EXPECT_EQ(bank[8 + 88], 8);       // patch_basic polyphony
    EXPECT_EQ(bank[98 + 88], 3);
    EXPECT_EQ(bank[98 + 89], 1);      // N
    EXPECT_EQ(bank[98 + 90 + 2], 37);

    // Text count 2, offsets 12 and 15 counted from the block's start, then zero-terminated texts.
    const std::vector<uint8_t> speech = {2, 0, 0, 0, 12, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 0, 'c', 0};

    SongModel s;
    s.globals = global_params_neutral();
    s.patches = {a, b};
    s.speech_texts = {"ab", "c"};
    std::vector<uint8_t> image = song_build(s);
    SongLayout l = song_layout(image);
    // The 12-byte header plus 16 empty channels of 4 bytes each.
    EXPECT_EQ(l.global_param_size, 12u + 64);
    EXPECT_EQ(image[l.global_param_size], 23);
    EXPECT_EQ(l.patch_bank_size, 12u + 64 + 4 + 23);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + l.patch_bank_size + 4, image.begin() + l.speech_block_size), bank);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + l.speech_block_size + 4, image.end()), speech);
}

TEST(SongBuilder, RefusesWhatTheFormatCannotHold) {
    SongModel no_notes;
    no_notes.channels[3].programs = {{0, 1}};
    EXPECT_THROW(song_build(no_notes), std::invalid_argument);

    SongModel long_gap;
    // A step of 16777216 (2^24) does not fit three byte planes; 16777215 is the largest that does.
    long_gap.channels[0].notes = {{0, 60, 1}, {16777216, 60, 0}};
    EXPECT_THROW(song_build(long_gap), std::invalid_argument);
    long_gap.channels[0].notes[1].time = 16777215;
    EXPECT_NO_THROW(song_build(long_gap));
}

}  // namespace
