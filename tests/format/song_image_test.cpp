// The song image's one definition: the list walk, the bounded layout, and the
// parameter blocks that the engine, the check and the source format name bytes by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authoring/param_table.h"
#include "format/patch_layout.h"
#include "format/song_image.h"
#include "support/song_builder.h"

namespace {

// The three steps are stored byte-planar: the low bytes FF FF 05, then FF FF 00, then FF FF 00.
// Each value column holds per-event deltas mod 256. Times are running sums in 64 bits, so 0xFFFFFF
// + 0xFFFFFF does not wrap.
TEST(ListWalk, SumsTimesInSixtyFourBitsAndDecodesValueDeltas) {
    // Three notes: steps 0xFFFFFF, 0xFFFFFF and 5; keys 250, 250 + 10 (wraps to 4),
    // 4 - 1 = 3; velocities 100, 100, 0.
    const uint8_t list[] = {0xFF, 0xFF, 0x05, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00,
                            250,  10,   0xFF, 100,  0,    156};
    std::vector<ListEvent> seen;
    // The arguments are 3 events with 2 values each. A walk in which every visit returns true
    // reports true.
    EXPECT_TRUE(list_walk(list, 3, 2, [&](const ListEvent& e) {
        seen.push_back(e);
        return true;
    }));
    ASSERT_EQ(seen.size(), 3u);
    const uint64_t times[] = {0xFFFFFF, 0x1FFFFFE, 0x2000003};
    const uint8_t keys[] = {250, 4, 3}, velocities[] = {100, 100, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].index, i);
        EXPECT_EQ(seen[i].time, times[i]) << i;
        EXPECT_EQ(seen[i].values[0], keys[i]) << i;
        EXPECT_EQ(seen[i].values[1], velocities[i]) << i;
    }
    // A visit that returns false ends the walk there.
    int visits = 0;
    // The visitor returns true only for index 0. The walk stops at index 1 after two visits and
    // reports false.
    EXPECT_FALSE(list_walk(list, 3, 2, [&](const ListEvent& e) { return ++visits, e.index < 1; }));
    EXPECT_EQ(visits, 2);
}

TEST(ImageLayout, FindsEveryPartAndRefusesEveryCut) {
    SongModel s;
    s.tempos = {{0, 500000}, {64, 400000}};
    s.channels[4].notes = {{0, 60, 100}, {32, 60, 0}};
    s.channels[4].controllers[6] = {{0, 90}};
    s.globals = global_params_neutral();
    s.patches = {patch_basic()};
    s.speech_texts = {"hEH"};
    const std::vector<uint8_t> image = song_build(s);

    ImageLayout l;
    ASSERT_TRUE(image_layout(image.data(), image.size(), l));
    EXPECT_EQ(l.global_count, 2u);
    EXPECT_EQ(l.channel_section[0], 12u + 20);
    // Channels 0 to 3 are empty and take 4 bytes each, so channel 4 starts 16 bytes after channel
    // 0.
    EXPECT_EQ(l.channel_section[4], 12u + 20 + 4 * 4);
    EXPECT_EQ(l.list_count[4][song_list_notes], 2u);
    // Each list begins with a 4-byte count, and its entries follow.
    EXPECT_EQ(l.list_start[4][song_list_notes], l.channel_section[4] + 4);
    EXPECT_EQ(l.list_count[4][song_list_controller1 + 6], 1u);
    EXPECT_EQ(l.list_count[5][song_list_notes], 0u);
    // Notes (2 x 5), programs, bends, controllers 1 to 6 (empty), controller 7 (1 x 4).
    EXPECT_EQ(l.channel_section[5], l.channel_section[4] + 4 + 10 + 8 * 4 + 4 + 4);
    // The 4-byte word at this offset is 23, and patch_bank_size lies 4 + 23 bytes further on, so
    // the word is the length of the block that follows it.
    EXPECT_EQ(read_u32(image.data() + l.global_param_size), 23u);
    EXPECT_EQ(l.patch_bank_size, l.global_param_size + 4 + 23);
    EXPECT_EQ(l.speech_block_size, l.patch_bank_size + 4 + 4 + patch_size(0));
    EXPECT_EQ(l.end, image.size());

    // Every strict prefix must be refused, from the empty image up to one byte short.
    for (size_t len = 0; len < image.size(); ++len) {
        std::vector<uint8_t> cut(image.begin(), image.begin() + long(len));
        ASSERT_FALSE(image_layout(cut.data(), cut.size(), l)) << len;
    }
}

// Blocks must tile each parameter range from byte 0 with no gap or overlap. Each block's first
// must equal the previous block's end, and the last end must equal the byte count.
TEST(ParamBlocks, CoverEveryByteOnceInOrder) {
    struct Table {
        const ParamBlock* blocks;
        size_t count;
        int bytes;
    };
    for (const Table& t : {Table{patch_param_blocks, patch_param_block_count, patch_param_count},
                           Table{global_param_blocks, global_param_block_count, engine_global_count}}) {
        int next = 0;
        for (size_t i = 0; i < t.count; ++i) {
            EXPECT_EQ(t.blocks[i].first, next) << t.blocks[i].group;
            next = t.blocks[i].first + t.blocks[i].count;
        }
        EXPECT_EQ(next, t.bytes);
    }
    // The units' runs, as the engine hands them to each set operation.
    const struct {
        int first, count;
        const char* group;
    } runs[] = {
        {patch_osc3, osc_param_count, "osc3"},
        {patch_filter2, filter_param_count, "filter2"},
        {patch_env2, env_param_count, "env2"},
        {patch_lfo1, lfo_param_count, "lfo1"},
        {patch_distortion, distortion_param_count, "distortion"},
        {patch_channel_params + chan_mod_delay, moddelay_param_count, "chorus"},
        {patch_channel_params + chan_compressor, comp_param_count, "compressor"},
    };
    for (const auto& r : runs) {
        // Looks up the block that holds the run's first byte. That block must start exactly there
        // and span exactly the unit's parameter count.
        const ParamBlock* b = param_block_of(patch_param_blocks, patch_param_block_count, r.first);
        ASSERT_NE(b, nullptr) << r.group;
        EXPECT_EQ(b->first, r.first) << r.group;
        EXPECT_EQ(b->count, r.count) << r.group;
        EXPECT_STREQ(b->group, r.group);
    }
}

// Bytes inside a named block get a readable label. Bytes outside any block, such as
// patch_polyphony, fall back to "byte N".
TEST(ParamBlocks, NameBytesInMessagesAndSources) {
    const struct {
        bool global;
        int byte;
        const char* label;
    } cases[] = {
        {false, patch_osc1, "oscillator 1 mode"},
        {false, patch_env2 + 3, "envelope 2 sustain time"},
        {false, patch_filter_balance, "voice filter balance"},
        {false, patch_channel_params + chan_aux_b_send, "channel aux B send"},
        {false, patch_channel_params + chan_compressor + 1, "channel compressor stereo link"},
        {false, patch_polyphony, "byte 88"},
        {true, globals_low_cut, "master low cut"},
        {true, globals_delay + 6, "global delay modulation phase"},
    };
    for (const auto& c : cases) {
        char out[48];
        const ParamBlock* blocks = c.global ? global_param_blocks : patch_param_blocks;
        const size_t count = c.global ? global_param_block_count : patch_param_block_count;
        EXPECT_STREQ(param_label(blocks, count, c.byte, out, sizeof out), c.label);
    }
    // The source format's table takes its bytes and keys from the blocks.
    const ParamInfo* p = param_find(patch_params(), "env1", "sustain_time");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->byte, patch_env1 + 3);
    p = param_find(global_params(), "master", "high_cut");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->byte, globals_high_cut);
    EXPECT_EQ(p->fallback, 127);
    ASSERT_EQ(patch_params().size(), size_t(patch_param_count));
    // The source table has one entry per patch byte, in byte order, so entry b names byte b.
    for (int b = 0; b < patch_param_count; ++b) EXPECT_EQ(patch_params()[size_t(b)].byte, b);
}

}  // namespace
