// Bars and beats: where the bars of a song start under its metre changes, counted
// as the song format counts them (bars and beats from 1, ticks within a beat from
// 0; a beat is a 1/denominator note, a bar numerator beats). Before the first
// change, and without any, the metre is 4/4. Bars stay countable only while every
// metre change falls on a bar line of the metre before it and divides the bar into
// whole ticks; from the first change that does not, bar positions are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/song_model.h"

// From start_tick on, bars of bar_ticks ticks numbered from start_bar. usable is
// false from a change that cannot be counted; why then says which.
struct MetreSegment {
    uint64_t start_tick;
    uint64_t start_bar;
    uint64_t bar_ticks, beat_ticks;
    uint32_t beats;
    bool usable;
    std::string why;
};

struct MetreMap {
    uint32_t division = 128;
    std::vector<MetreSegment> segments;  // in time order; the first starts at tick 0
    size_t usable_segments = 0;          // the segments before the first that cannot count bars
};

// A map of 4/4 alone, then the metre changes added in time order.
void metre_reset(MetreMap& map, uint32_t division);
void metre_add(MetreMap& map, uint64_t at, uint8_t numerator, uint8_t denominator);
// The map of a song's tempo records.
MetreMap metre_of_song(const SongModel& song);

// What stands in the way of a bar position.
enum class MetreFault { none, uncountable, beat, tick, far };

// The tick of BAR:BEAT:TICK (bar and beat from 1). On a fault, why says what is wrong
// ("bar positions cannot be counted here: ...", "beat 5 is past the 4 beats of the bar";
// far: the tick would not fit 63 bits).
MetreFault metre_tick(const MetreMap& map, uint64_t bar, uint64_t beat, uint64_t tick, uint64_t& out, std::string& why);

struct BarPosition {
    uint64_t bar;    // from 1
    uint32_t beat;   // from 1
    uint64_t tick;   // within the beat, from 0
    uint32_t beats;  // in this bar
};
// The bar, beat and tick that a song tick falls in. False where bars cannot be
// counted (why says why).
bool metre_position(const MetreMap& map, uint64_t tick, BarPosition& out, std::string& why);
