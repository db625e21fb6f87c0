// Bars and beats under metre changes: the tick of a bar position and the bar
// position of a tick agree, follow each change, and stop where bars cannot be counted.
#include <gtest/gtest.h>

#include "authoring/metre.h"

namespace {

// 4/4 for two bars, 3/4 for two, then 6/8, at 128 ticks per quarter note.
MetreMap changing_metre() {
    MetreMap map;
    metre_reset(map, 128);
    metre_add(map, 0, 4, 4);      // the same as the start: no new segment
    metre_add(map, 1024, 3, 4);   // bar 3
    metre_add(map, 1792, 6, 8);   // bar 5
    return map;
}

TEST(Metre, BarPositionsAcrossMetreChanges) {
    const MetreMap map = changing_metre();
    EXPECT_EQ(map.segments.size(), 3u);
    struct Case {
        uint64_t bar, beat, tick, at;
        uint32_t beats;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 4},      {1, 4, 127, 511, 4},  {2, 1, 0, 512, 4},  {3, 1, 0, 1024, 3},
        {3, 3, 5, 1285, 3},   {4, 1, 0, 1408, 3},   {5, 1, 0, 1792, 6}, {5, 6, 63, 2175, 6},
        {6, 2, 0, 2240, 6},   {1000, 1, 0, 1792 + 995 * 384, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        uint64_t tick = 0;
        std::string why;
        ASSERT_EQ(metre_tick(map, c.bar, c.beat, c.tick, tick, why), MetreFault::none) << why;
        EXPECT_EQ(tick, c.at);
        BarPosition p{};
        ASSERT_TRUE(metre_position(map, c.at, p, why)) << why;
        EXPECT_EQ(p.bar, c.bar);
        EXPECT_EQ(p.beat, c.beat);
        EXPECT_EQ(p.tick, c.tick);
        EXPECT_EQ(p.beats, c.beats);
    }
}

TEST(Metre, FaultsSayWhatStandsInTheWay) {
    const MetreMap map = changing_metre();
    uint64_t tick = 0;
    std::string why;
    EXPECT_EQ(metre_tick(map, 3, 4, 0, tick, why), MetreFault::beat);
    EXPECT_EQ(why, "beat 4 is past the 3 beats of the bar");
    EXPECT_EQ(metre_tick(map, 5, 1, 64, tick, why), MetreFault::tick);
    EXPECT_EQ(why, "tick 64 is past the 64 ticks of a beat");
    EXPECT_EQ(metre_tick(map, uint64_t(1) << 62, 1, 0, tick, why), MetreFault::far);

    // A change inside a bar: bars before it still count, none from it on.
    MetreMap broken = changing_metre();
    metre_add(broken, 2300, 4, 4);
    metre_add(broken, 4000, 3, 4);
    ASSERT_EQ(metre_tick(broken, 6, 1, 0, tick, why), MetreFault::none);
    EXPECT_EQ(tick, 2176u);
    EXPECT_EQ(metre_tick(broken, 7, 1, 0, tick, why), MetreFault::uncountable);
    EXPECT_EQ(why, "bar positions cannot be counted here: the metre change at tick 2300 falls inside a bar");
    BarPosition p{};
    EXPECT_TRUE(metre_position(broken, 2299, p, why));
    EXPECT_FALSE(metre_position(broken, 4100, p, why));
    EXPECT_EQ(why, "bar positions cannot be counted here: the metre change at tick 2300 falls inside a bar");

    // A metre that does not divide the bar into whole ticks (5/3 at 128 per quarter).
    MetreMap thirds;
    metre_reset(thirds, 128);
    metre_add(thirds, 512, 5, 3);
    EXPECT_EQ(metre_tick(thirds, 2, 1, 0, tick, why), MetreFault::uncountable);
    EXPECT_EQ(why, "bar positions cannot be counted here: the metre 5/3 at tick 512 does not divide the bar into whole ticks");
}

}  // namespace
