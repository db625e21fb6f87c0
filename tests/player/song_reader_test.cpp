// Reading song images: the limits of the trusted reader, the speech table, and the
// bounded check that refuses truncated and corrupted images with a reason.
#include <gtest/gtest.h>

#include <cstring>

#include "format/song_check.h"
#include "player/song_player.h"
#include "player_harness.h"
#include "support/song_builder.h"

namespace {

// One basic patch and neutral globals with no channel events, the smallest image the other tests
// start from.
SongModel base_song() {
    SongModel s;
    s.globals = global_params_neutral();
    s.patches = {patch_basic()};
    return s;
}

// Three channels with every kind of list, two tempo records, two patches (one
// with modulation entries) and two texts.
SongModel rich_song() {
    SongModel s = base_song();
    PatchModel modulated = patch_basic();
    modulated.mods = {{0, 127, 37}, {7, 127, 59}};
    s.patches.push_back(modulated);
    s.tempos = {{0, 400000}, {96, 450000}};
    for (int ch : {0, 5, 15}) {
        ChannelModel& c = s.channels[ch];
        // Channel 5 selects program 1, the modulated patch, and the others program 0; the "program
        // beyond the bank" corruption below rewrites this byte on channel 5.
        c.programs = {{0, uint8_t(ch == 5)}};
        c.bends = {{0, 0, 64}, {32, 10, 70}};
        c.controllers[0] = {{8, 30}};
        c.controllers[6] = {{0, 100}, {64, 90}};
        c.notes = {{0, 60, 100}, {48, 60, 0}, {64, 67, 90}, {160, 67, 0}};
    }
    s.speech_texts = {"!HEH_ lOW", "wERld"};
    return s;
}

// accepted is the value player_open must return: 1 to open, 0 to refuse.
struct ReadCase {
    const char* name;
    uint32_t global_size;
    uint32_t bank_size;
    int32_t accepted;
};

// The global block is probed at 16384 and 16385 bytes and the bank at 1048576 and 1048577. The
// other size in each case stays at a value base_song already accepts, 23 bytes of globals or an
// 8-byte bank.
TEST(SongReader, GlobalAndBankSizeLimits) {
    const ReadCase cases[] = {
        {"G at limit", 16384, 8, 1},
        {"G above limit", 16385, 8, 0},
        {"K at limit", 23, 1048576, 1},
        {"K above limit", 23, 1048577, 0},
    };
    for (const ReadCase& c : cases) {
        SongModel s = base_song();
        std::vector<uint8_t> image = song_build(s);
        // Sizes the codec refuses to write go in after it.
        image_replace_block(image, song_layout(image).patch_bank_size, std::vector<uint8_t>(c.bank_size, 0));
        std::vector<uint8_t> globals = s.globals;
        globals.resize(c.global_size, 0);
        image_replace_block(image, song_layout(image).global_param_size, globals);
        auto p = std::make_unique<SongPlayer>();
        player_init(*p, 1000);
        EXPECT_EQ(player_open(*p, image.data(), 44100), c.accepted) << c.name;
        EXPECT_EQ(p->is_open.load(), c.accepted) << c.name;
        EXPECT_EQ(p->sample_rate, 44100) << c.name;  // stored even when refused
    }
}

// A division of zero is refused by both readers: player_read_song returns 0 and song_check returns
// a reason.
TEST(SongReader, RefusesZeroTimeDivision) {
    SongModel s = base_song();
    s.division = 0;
    std::vector<uint8_t> image = song_build(s);
    auto p = std::make_unique<SongPlayer>();
    EXPECT_EQ(player_read_song(*p, image.data()), 0);
    EXPECT_NE(song_check(image.data(), image.size()), nullptr);
}

TEST(SongReader, SpeechBlockAndFallback) {
    auto p = std::make_unique<SongPlayer>();

    // T = 1 with offset 8: entry 0 is the ninth byte of the block; S = 8191 is
    // still a block.
    SongModel s = base_song();
    std::vector<uint8_t> block = {1, 0, 0, 0, 8, 0, 0, 0, 'h', 'i', 0};
    block.resize(8191, 0);
    s.raw_speech_block = block;
    std::vector<uint8_t> image = song_build(s);
    ASSERT_EQ(player_read_song(*p, image.data()), 1);
    // The block's bytes start 4 bytes past its size field, whose offset song_layout reports.
    const uint8_t* start = image.data() + song_layout(image).speech_block_size + 4;
    EXPECT_EQ(p->view.speech_block, start);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(p->view.speech_texts[0]), start + 8);
    EXPECT_STREQ(p->view.speech_texts[0], "hi");
    // Slots past the block's count of one stay null rather than falling back.
    for (int i = 1; i < speech_text_slots; ++i) EXPECT_EQ(p->view.speech_texts[i], nullptr) << i;
    EXPECT_EQ(song_check(image.data(), image.size()), nullptr);

    // S = 8192, S = 0, and S = 0 with text bytes after it: all 256 entries " ".
    std::vector<uint8_t> big = block;
    big.resize(8192, 0);
    std::vector<uint8_t> image_big = image;
    image_replace_block(image_big, song_layout(image).speech_block_size, big);
    s.raw_speech_block.reset();
    std::vector<uint8_t> image_none = song_build(s);
    std::vector<uint8_t> image_trailing = image_none;
    image_trailing.insert(image_trailing.end(), block.begin(), block.begin() + 11);
    // An 8192-byte block, an empty one, and an empty one followed by stray bytes all still read
    // successfully, and each fills every slot with the one-space fallback.
    for (const std::vector<uint8_t>* img : {&image_big, &image_none, &image_trailing}) {
        ASSERT_EQ(player_read_song(*p, img->data()), 1);
        for (int i = 0; i < speech_text_slots; ++i) ASSERT_STREQ(p->view.speech_texts[i], " ") << i;
        EXPECT_EQ(song_check(img->data(), img->size()), nullptr);
    }

    // A block after the fallback clears the entries it does not set.
    ASSERT_EQ(player_read_song(*p, song_build(rich_song()).data()), 1);
    // The same player is reused, so this shows a later read clears slot 2 instead of keeping the
    // earlier fallback text.
    EXPECT_EQ(p->view.speech_texts[2], nullptr);
}

TEST(SongReader, MoreTextsThanTheTableHoldsTakesTheFirst256) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        std::string text = "t";
        text += std::to_string(i);
        texts.push_back(text);
    }
    SongModel s = base_song();
    s.speech_texts = texts;
    std::vector<uint8_t> image = song_build(s);
    auto p = std::make_unique<SongPlayer>();
    // A sentinel in current_time, the field after the table: reading the surplus 44 texts must not
    // write into it.
    p->current_time = 0x12345678;  // the field after the table stays untouched
    ASSERT_EQ(player_read_song(*p, image.data()), 1);
    EXPECT_STREQ(p->view.speech_texts[0], "t0");
    EXPECT_STREQ(p->view.speech_texts[255], "t255");
    EXPECT_EQ(p->current_time, 0x12345678u);
    // The bounded check refuses what the table cannot hold.
    const char* why = song_check(image.data(), image.size());
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("300 texts"), std::string::npos) << why;
}

// The view points into the image itself, so each check compares addresses against offsets from
// song_layout.
TEST(SongReader, ViewOfAnImage) {
    SongModel s = rich_song();
    std::vector<uint8_t> image = song_build(s);
    SongLayout l = song_layout(image);
    auto p = std::make_unique<SongPlayer>();
    ASSERT_EQ(player_read_song(*p, image.data()), 1);
    const SongView& v = p->view;
    EXPECT_EQ(v.time_division, 128u);
    // 128 x 10000.
    EXPECT_EQ(v.division_x10000, 1280000u);
    EXPECT_EQ(v.global_count, 2u);
    // The global records start right after the 12-byte header; rich_song's two tempo records give
    // a count of 2.
    EXPECT_EQ(v.global_records, image.data() + 12);
    EXPECT_EQ(v.channels[0].notes, image.data() + l.channel_section[0] + 4);
    EXPECT_EQ(v.channels[1].note_count, 0u);
    EXPECT_EQ(v.channels[5].note_count, 4u);
    EXPECT_EQ(v.channels[5].program_count, 1u);
    // Four note entries take 20 bytes, so each is 5 bytes; the program list follows after its own
    // 4-byte count.
    EXPECT_EQ(v.channels[5].programs, v.channels[5].notes + 20 + 4);
    EXPECT_EQ(v.channels[5].bend_count, 2u);
    EXPECT_EQ(v.channels[5].controller_count[0], 1u);
    EXPECT_EQ(v.channels[5].controller_count[6], 2u);
    // Channel 5's two controller-6 entries take 8 bytes and end where channel 6's section begins,
    // so this list closes the section.
    EXPECT_EQ(v.channels[5].controllers[6] + 8, image.data() + l.channel_section[6]);
    EXPECT_EQ(v.global_params, image.data() + l.global_param_size + 4);
    EXPECT_EQ(v.patch_bank, image.data() + l.patch_bank_size + 4);
    EXPECT_STREQ(v.speech_texts[1], "wERld");
}

TEST(SongReader, EmptyChannelsImagePlaysNoEvents) {
    SongModel s = base_song();
    std::vector<uint8_t> image = song_build(s);
    // A 12-byte header, 64 bytes of channel sections, and four more blocks, each behind a 4-byte
    // size: 23 bytes of globals, a 94-byte bank and an empty speech block.
    EXPECT_EQ(image.size(), 12u + 64 + 4 + 23 + 4 + (4 + 90) + 4);
    EXPECT_EQ(song_check(image.data(), image.size()), nullptr);
    PlayerHarness h(image);
    ASSERT_EQ(h.open_result, 1);
    player_play(h.p(), 0);
    h.render(1000);
    ASSERT_EQ(h.ticks.size(), 1u);
    // Even with no events, one tick runs and hands over only the 0xFD terminator; after it play is
    // finished.
    EXPECT_EQ(hex(h.ticks[0].stream), "FD");
    EXPECT_EQ(h.p().play_state.load(), play_finished);
}

// ---- bounded check ----

TEST(SongCheck, AcceptsBuiltImages) {
    std::vector<uint8_t> image = song_build(rich_song());
    EXPECT_EQ(song_check(image.data(), image.size()), nullptr) << song_check(image.data(), image.size());
}

// Every proper prefix, down to the empty one, must be refused with a reason longer than ten
// characters on a single line.
TEST(SongCheck, RefusesEveryTruncation) {
    const std::vector<uint8_t> image = song_build(rich_song());
    for (size_t len = 0; len < image.size(); ++len) {
        // An exact-size copy, so the sanitizer build catches any read past the end.
        std::vector<uint8_t> cut(image.begin(), image.begin() + len);
        const char* why = song_check(cut.data(), cut.size());
        ASSERT_NE(why, nullptr) << "accepted a cut at " << len;
        ASSERT_GT(std::strlen(why), 10u);
        ASSERT_EQ(std::strchr(why, '\n'), nullptr);
    }
}

// Writes v little-endian over four existing bytes; at must leave room for all four.
void put_u32(std::vector<uint8_t>& img, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = uint8_t(v >> (8 * i));
}

struct Corruption {
    const char* name;
    void (*apply)(std::vector<uint8_t>& img, const SongLayout& l);
    const char* reason_part;
};

// Each corruption starts from a fresh copy of the image, and its reason must contain the given
// fragment. Channels in the reasons count from 1: writing channel_section[5] must name "channel
// 6:".
TEST(SongCheck, NamesWhatIsWrong) {
    const Corruption cases[] = {
        {"global count", [](auto& img, auto&) { put_u32(img, 8, 0xFFFFFFFF); }, "global records"},
        {"note count", [](auto& img, auto& l) { put_u32(img, l.channel_section[5], 0x40000000); }, "channel 6:"},
        {"absent channel gains notes", [](auto& img, auto& l) { put_u32(img, l.channel_section[3], 7); }, "channel"},
        {"G too large", [](auto& img, auto& l) { put_u32(img, l.global_param_size, 16385); }, "exceeds 16384"},
        {"G too small", [](auto& img, auto& l) { put_u32(img, l.global_param_size, 4); }, "reads 22"},
        {"K too large", [](auto& img, auto& l) { put_u32(img, l.patch_bank_size, 1048577); }, "exceeds 1048576"},
        {"patch offset", [](auto& img, auto& l) { put_u32(img, l.patch_bank_size + 8, 0x7FFFFFF0); }, "patch 1"},
        {"patch table", [](auto& img, auto& l) { put_u32(img, l.patch_bank_size + 4, 4000); }, "table"},
        {"modulation entries",
         [](auto& img, auto& l) { img[l.speech_block_size - 7] = 200; }, "modulation"},
        {"program beyond the bank",
         [](auto& img, auto& l) { img[l.channel_section[5] + 4 + 20 + 4 + 3] = 2; }, "program 2"},
        {"text count", [](auto& img, auto& l) { put_u32(img, l.speech_block_size + 4, 3); }, "speech"},
        {"text offset", [](auto& img, auto& l) { put_u32(img, l.speech_block_size + 8, 5000); }, "speech text 0"},
        {"text terminator", [](auto& img, auto&) { img.back() = 'x'; }, "terminating zero"},
    };
    const std::vector<uint8_t> image = song_build(rich_song());
    const SongLayout l = song_layout(image);
    for (const Corruption& c : cases) {
        std::vector<uint8_t> img = image;
        c.apply(img, l);
        const char* why = song_check(img.data(), img.size());
        ASSERT_NE(why, nullptr) << c.name;
        EXPECT_NE(std::string(why).find(c.reason_part), std::string::npos) << c.name << ": " << why;
    }
}

// The sequencer's time is 32 bits and 0xFFFFFFFF its "nothing pending": an event
// at that tick or later cannot play in its place. Events every 16777215 ticks
// (the longest step) reach it.
TEST(SongCheck, RefusesEventTimesPastTheLastTick) {
    // 16777215 is 2^24 - 1. Events at 0, step, ..., 256 x step = 4294967040 make 257 entries, and
    // last, at most 255 ticks further on, becomes event 257 counted from 0. Of the two endings,
    // only 0xFFFFFFFF must be refused.
    const uint32_t step = 16777215;
    for (const uint32_t last : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SongModel notes = base_song(), tempos = base_song();
        for (uint64_t t = 0; t < last; t += step) {
            notes.channels[2].notes.push_back({uint32_t(t), 60, 100});
            tempos.tempos.push_back({uint32_t(t), 500000});
        }
        notes.channels[2].notes.push_back({last, 60, 0});
        tempos.tempos.push_back({last, 500000});
        // The tempo-only song also gets one note on channel 0.
        tempos.channels[0].notes = {{0, 60, 100}};
        for (const auto& [song, reason] : {std::pair{notes, "channel 3: notes event 257 lies at tick 4294967295, past tick 4294967294"},
                                           std::pair{tempos, "global records: record 257 lies at tick 4294967295"}}) {
            const std::vector<uint8_t> image = song_build(song);
            const char* why = song_check(image.data(), image.size());
            if (last == 0xFFFFFFFEu) {
                EXPECT_EQ(why, nullptr) << why;
            } else {
                ASSERT_NE(why, nullptr) << reason;
                EXPECT_EQ(std::string(why).substr(0, std::strlen(reason)), reason);
            }
        }
    }
}

// Every byte replaced by a few values: the check never reads outside the image
// (the sanitizer build watches), and an image it accepts plays to its end without
// reading outside either.
TEST(SongCheck, CorruptedBytesAreRefusedOrPlaySafely) {
    const std::vector<uint8_t> image = song_build(rich_song());
    auto p = std::make_unique<SongPlayer>();
    int accepted = 0, refused = 0;
    // Each byte gets three variants: 0xFF, its low bit flipped, and plus 0x40 with 8-bit
    // wraparound. Refused images are only counted; accepted ones must open and reach
    // play_finished.
    for (size_t at = 0; at < image.size(); ++at) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<uint8_t> img = image;
            img[at] = variant == 0 ? 0xFF : variant == 1 ? uint8_t(img[at] ^ 0x01) : uint8_t(img[at] + 0x40);
            if (song_check(img.data(), img.size())) {
                ++refused;
                continue;
            }
            ++accepted;
            // The single player is set up again for each accepted image before it is opened.
            player_init(*p, 1000);
            ASSERT_EQ(player_open(*p, img.data(), 44100), 1) << at;
            player_play(*p, -1);
            ASSERT_EQ(p->play_state.load(), play_finished) << at;
        }
    }
    // Both outcomes occur: event values and times are free bytes, counts are not.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
