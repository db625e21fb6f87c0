// Option values: decimal numbers only, and channel lists.
#include <gtest/gtest.h>

#include "cli.h"

namespace {

// parse_decimal takes only plain digits up to the given maximum (here 1000): "0016" gives 16,
// while signs, hex, exponents, spaces, empty text and "1001" are refused.
TEST(ToolOptions, NumbersAreDecimalOnly) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // The twenty-digit entry is larger than uint64_t can hold, so it checks that overflow is
    // refused, not just the cap.
    const Case whole[] = {{"0", true, 0},      {"16", true, 16},   {"0016", true, 16},   {"1000", true, 1000},
                          {"1001", false, 0},  {"0x10", false, 0}, {"1e3", false, 0},    {"+5", false, 0},
                          {"-1", false, 0},    {"", false, 0},     {"5 ", false, 0},     {"99999999999999999999", false, 0}};
    for (const Case& c : whole) {
        // Preset to 12345 so a success that failed to write the result would show; on failure the
        // value is not checked.
        uint64_t v = 12345;
        EXPECT_EQ(parse_decimal(c.text, 1000, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    struct Seconds {
        const char* text;
        bool ok;
        double value;
    };
    // Seconds need digits on both sides of any point, so ".5" and "5." fail; 86400 itself passes
    // while 86400.5 lies over the cap.
    const Seconds seconds[] = {{"90", true, 90},     {"2.5", true, 2.5},  {"0.001", true, 0.001}, {"86400", true, 86400},
                               {"86400.5", false, 0}, {"0x10", false, 0}, {"1e3", false, 0},      {".5", false, 0},
                               {"5.", false, 0},      {"inf", false, 0},  {"nan", false, 0},      {"-1", false, 0}};
    for (const Seconds& c : seconds) {
        double v = -1;
        EXPECT_EQ(parse_seconds(c.text, 86400, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

TEST(ToolOptions, ChannelListsAndSilencedChannels) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t mask;
    };
    // Users number channels 1 to 16; the mask's bit n - 1 stands for channel n.
    const Case lists[] = {{"3", true, 1u << 2},           {"1,3,6", true, 0b100101},  {"9-12", true, 0xF00},
                          {"1-16", true, 0xFFFF},         {"16", true, 1u << 15},     {"1", true, 1},
                          {"2,2", true, 2},               {"0", false, 0},            {"0-3", false, 0},
                          {"17", false, 0},               {"15-17", false, 0},        {"12-9", false, 0},
                          {"", false, 0},                 {"3,", false, 0},           {",3", false, 0},
                          {"0x3", false, 0},              {"a", false, 0},            {"1-", false, 0}};
    // "2,2" gives a single bit (2), so repeats are allowed; reversed ranges such as "12-9", empty
    // items and channels outside 1 to 16 fail.
    for (const Case& c : lists) {
        uint32_t m = 0xDEAD;
        EXPECT_EQ(parse_channel_list(c.text, m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m, c.mask) << c.text;
        }
    }
    // With a zero second mask, the first mask is the silenced set; with a nonzero second mask,
    // every other channel of the 16 is silenced, so bit 4 alone leaves 0xFFEF.
    EXPECT_EQ(silenced_channels(0, 0), 0u);
    EXPECT_EQ(silenced_channels(1u << 4, 0), 1u << 4);
    EXPECT_EQ(silenced_channels(0, 1u << 4), 0xFFFFu & ~(1u << 4));
    // A channel both soloed and muted stays silent.
    EXPECT_EQ(silenced_channels(1u << 4, (1u << 4) | (1u << 5)), 0xFFFFu & ~(1u << 5));
}

}  // namespace
