/*
 * Maps song ticks to bars and beats under a song's metre changes, and back. metre_reset starts a
 * map with one 4/4 segment, and metre_add must then be called with changes in time order, each one
 * opening a segment or marking bars as uncountable from there on; metre_of_song does both for a
 * song's tempo records. metre_tick searches the countable segments by bar and metre_position
 * searches all segments by tick, so both rely on segments being in time order.
 */
#include "authoring/metre.h"

#include <algorithm>

void metre_reset(MetreMap& map, uint32_t division) {
    map.division = division;
    map.segments.clear();
    // A 4/4 bar is 4 quarter notes of division ticks each, so division 96 gives a 384-tick bar.
    map.segments.push_back({0, 1, 4ull * division, division, 4, true, ""});
    map.usable_segments = 1;
}

void metre_add(MetreMap& map, uint64_t at, uint8_t num, uint8_t den) {
    MetreSegment& last = map.segments.back();
    const uint64_t whole = 4ull * map.division;
    // A record that repeats the current metre adds no segment. For example, 4/4 after 4/4 leaves
    // the map as it is.
    if (last.usable && num == last.beats && den != 0 && whole % den == 0 && last.beat_ticks == whole / den) return;
    MetreSegment seg{at, 0, 0, 0, num, true, ""};
    if (!last.usable) {
        seg.usable = false;
        seg.why = last.why;
    } else if ((at - last.start_tick) % last.bar_ticks != 0) {
        seg.usable = false;
        seg.why = "the metre change at tick " + std::to_string(at) + " falls inside a bar";
    } else {
        seg.start_bar = last.start_bar + (at - last.start_tick) / last.bar_ticks;
    }
    // The beat is a whole note divided by den, so den must divide 4 × division. For example, den 7
    // fails for division 96.
    if (seg.usable && (den == 0 || num == 0 || whole % den != 0)) {
        seg.usable = false;
        seg.why = "the metre " + std::to_string(num) + "/" + std::to_string(den) + " at tick " + std::to_string(at) +
                  " does not divide the bar into whole ticks";
    }
    // Example: division 96 and 3/4 give a 96-tick beat and a 288-tick bar.
    if (seg.usable) {
        seg.beat_ticks = whole / den;
        seg.bar_ticks = seg.beat_ticks * num;
    }
    map.segments.push_back(seg);
    // A segment after one that cannot count bars cannot either.
    if (seg.usable) map.usable_segments = map.segments.size();
}

MetreMap metre_of_song(const SongModel& song) {
    MetreMap map;
    metre_reset(map, song.division);
    for (const SongTempo& t : song.tempos) metre_add(map, t.time, t.numerator, t.denominator);
    return map;
}

MetreFault metre_tick(const MetreMap& map, uint64_t bar, uint64_t beat, uint64_t tick, uint64_t& out, std::string& why) {
    // The segment that holds the bar's start. Segments that count bars come first,
    // in order of their first bar: a binary search finds the last one that starts
    // at or before the bar (a song may change its metre very often). A bar that
    // reaches the first segment that cannot count bars lies in it.
    const std::vector<MetreSegment>& metre = map.segments;
    const auto usable_end = metre.begin() + std::ptrdiff_t(map.usable_segments);
    const MetreSegment* seg = &metre[0];
    if (usable_end != metre.begin()) {
        const auto after = std::upper_bound(metre.begin(), usable_end, bar,
                                            [](uint64_t b, const MetreSegment& m) { return b < m.start_bar; });
        seg = &*(after - 1);
        // When the bar lies at or past the last countable segment and the map has an uncountable
        // segment after it, a bar that would start at or after that segment's start tick, or would
        // overflow the guard, belongs to the uncountable segment.
        if (after == usable_end && usable_end != metre.end() &&
            (bar - seg->start_bar > (uint64_t(1) << 62) / seg->bar_ticks ||
             seg->start_tick + (bar - seg->start_bar) * seg->bar_ticks >= usable_end->start_tick))
            seg = &*usable_end;
    }
    if (!seg->usable) {
        why = "bar positions cannot be counted here: " + seg->why;
        return MetreFault::uncountable;
    }
    if (beat > seg->beats) {
        why = "beat " + std::to_string(beat) + " is past the " + std::to_string(seg->beats) + " beats of the bar";
        return MetreFault::beat;
    }
    if (tick >= seg->beat_ticks) {
        why = "tick " + std::to_string(tick) + " is past the " + std::to_string(seg->beat_ticks) + " ticks of a beat";
        return MetreFault::tick;
    }
    // Keeps the product below, (bar - start_bar) × bar_ticks, within 2^62.
    if (bar - seg->start_bar > (uint64_t(1) << 62) / seg->bar_ticks) {
        why = "bar " + std::to_string(bar) + " is past the last bar a song can reach";
        return MetreFault::far;
    }
    // Example: division 96 in 4/4, bar 3 beat 2 tick 10 gives 2 × 384 + 96 + 10 = 874.
    out = seg->start_tick + (bar - seg->start_bar) * seg->bar_ticks + (beat - 1) * seg->beat_ticks + tick;
    return MetreFault::none;
}

bool metre_position(const MetreMap& map, uint64_t tick, BarPosition& out, std::string& why) {
    // The search starts after the first segment, so after - 1 is at least the first segment, which
    // starts at tick 0.
    const auto after = std::upper_bound(map.segments.begin() + 1, map.segments.end(), tick,
                                        [](uint64_t t, const MetreSegment& m) { return t < m.start_tick; });
    const MetreSegment* seg = &*(after - 1);
    if (!seg->usable) {
        why = "bar positions cannot be counted here: " + seg->why;
        return false;
    }
    // Example: tick 874 with 384-tick bars from bar 1 gives 106 ticks into bar 3, which is beat
    // 106 / 96 + 1 = 2 at tick 10.
    const uint64_t into = tick - seg->start_tick;
    const uint64_t in_bar = into % seg->bar_ticks;
    out.bar = seg->start_bar + into / seg->bar_ticks;
    out.beat = uint32_t(in_bar / seg->beat_ticks + 1);
    out.tick = in_bar % seg->beat_ticks;
    out.beats = seg->beats;
    return true;
}
