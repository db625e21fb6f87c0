#include "song_facts.h"

#include <algorithm>
#include <cstdio>

#include "authoring/image_codec.h"
#include "cli.h"

namespace {

struct Walk {
    SongFacts& facts;
    uint64_t last_frame = 0;  // the last tick of all
    uint32_t last_time = 0;
};

void observe_tick(void* context, const SongPlayer& p, const uint8_t*, uint32_t) {
    auto& w = *static_cast<Walk*>(context);
    w.last_frame = p.tick_frame;
    w.last_time = p.current_time;
    if (w.facts.marks.size() < max_tick_marks)
        w.facts.marks.push_back({p.current_time, p.tick_frame, p.quarter_len, p.tick_remainder});
}

// From a tick of the player to a later song time, with the player's own tick-length
// arithmetic: quotient, and one more frame when the 32-bit remainder accumulator wraps.
uint64_t frame_after(const TickMark& m, uint64_t tick, uint32_t division_x10000) {
    const uint64_t product = (tick - m.time) * m.quarter_len;
    uint64_t frames = product / division_x10000;
    const uint32_t r = uint32_t(product % division_x10000);
    if (uint32_t(m.remainder + r) < m.remainder) ++frames;
    return m.frame + frames;
}

// The last mark at or before a song time; null when the song's first tick is later.
const TickMark* mark_before(const SongFacts& facts, uint64_t tick) {
    const auto after = std::upper_bound(facts.marks.begin(), facts.marks.end(), tick,
                                        [](uint64_t t, const TickMark& m) { return t < m.time; });
    return after == facts.marks.begin() ? nullptr : &*(after - 1);
}

std::string metre_text(const SongFacts& facts) {
    std::string text;
    for (const MetreSegment& seg : facts.metre.segments) {
        if (!seg.usable) return text + ", not counted from tick " + std::to_string(seg.start_tick);
        if (!text.empty() && seg.start_tick == 0) text.clear();  // a change at the start replaces 4/4
        if (!text.empty()) text += ", ";
        text += std::to_string(seg.beats) + "/" + std::to_string(4ull * facts.metre.division / seg.beat_ticks);
        if (seg.start_tick > 0) text += " from bar " + std::to_string(seg.start_bar);
    }
    return text;
}

}  // namespace

bool song_facts(const SongFile& song, SongFacts& facts, int32_t rate) {
    facts = SongFacts{};
    facts.rate = rate;
    auto p = song_open_player(song, rate);
    if (!p) return false;
    const SongView& v = p->view;
    facts.length_ticks = v.song_length;
    facts.division_x10000 = v.division_x10000;
    if (v.global_count > 0) facts.first_tempo = read_u32(v.global_records + 3 * size_t(v.global_count));

    Walk w{facts};
    p->tick_observer = observe_tick;
    p->observer_context = &w;
    player_play(*p, -1);  // a negative time fast-forwards through every tick of the song

    // The length as the player reaches it; before any tick, at the player's tempo
    // before any record.
    const TickMark start{0, 0, uint32_t(rate) * 5000u, 0};
    const TickMark* m = mark_before(facts, v.song_length);
    facts.length_frames = frame_after(m ? *m : start, v.song_length, v.division_x10000);
    facts.last_event_time = w.last_time;
    facts.last_event_frame = w.last_frame;

    for (int c = 0; c < song_channels; ++c) {
        const ChannelView& ch = v.channels[c];
        ChannelFacts& f = facts.channels[c];
        uint8_t key = 0, velocity = 0;
        for (uint32_t i = 0; i < ch.note_count; ++i) {
            key = uint8_t(key + ch.notes[3 * size_t(ch.note_count) + i]);
            velocity = uint8_t(velocity + ch.notes[4 * size_t(ch.note_count) + i]);
            if (velocity == 0) continue;
            if (f.notes == 0 || key < f.lowest_key) f.lowest_key = key;
            if (f.notes == 0 || key > f.highest_key) f.highest_key = key;
            ++f.notes;
        }
    }

    // Bars, from the metre of the tempo records.
    SongModel model;
    if (!image_decode(song.data, song.size, model, facts.bars_unknown)) {
        metre_reset(facts.metre, v.time_division);
        return true;
    }
    facts.metre = metre_of_song(model);
    const uint64_t end = std::max<uint64_t>(facts.length_ticks, facts.last_event_time);
    BarPosition last{};
    if (end == 0) facts.bars = 0;
    else if (metre_position(facts.metre, end - 1, last, facts.bars_unknown)) facts.bars = last.bar;
    return true;
}

uint64_t song_frame_of_tick(const SongFacts& facts, uint64_t tick) {
    const TickMark* m = mark_before(facts, tick);
    if (!m) {
        if (!facts.marks.empty()) return 0;
        return frame_after({0, 0, uint32_t(facts.rate) * 5000u, 0}, tick, facts.division_x10000);
    }
    return frame_after(*m, tick, facts.division_x10000);
}

uint32_t song_tick_at_frame(const SongFacts& facts, uint64_t frame, uint64_t* frames_past) {
    // The last mark at or before the frame, then the last tick after it that the
    // frame reaches; frame_after grows with the tick, so a search finds it.
    const auto after = std::upper_bound(facts.marks.begin(), facts.marks.end(), frame,
                                        [](uint64_t f, const TickMark& m) { return f < m.frame; });
    const TickMark m = after == facts.marks.begin()
                           ? (facts.marks.empty() ? TickMark{0, 0, uint32_t(facts.rate) * 5000u, 0} : facts.marks[0])
                           : *(after - 1);
    uint64_t lo = m.time, hi = after == facts.marks.end() || after == facts.marks.begin() ? uint64_t(UINT32_MAX)
                                                                                          : uint64_t(after->time);
    if (frame < m.frame) hi = lo;  // before the first tick: the player starts there
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (frame_after(m, mid, facts.division_x10000) <= frame) lo = mid;
        else hi = mid - 1;
    }
    if (frames_past) *frames_past = frame - std::min(frame, frame_after(m, lo, facts.division_x10000));
    return uint32_t(lo);
}

bool song_bar_range(const SongFacts& facts, const std::string& from, const std::string& to, BarRange& range,
                    std::string& error) {
    range = BarRange{};
    uint64_t from_bar = 1, from_beat = 1, to_bar = 0;
    if (!from.empty()) parse_bar_beat(from, from_bar, from_beat);
    if (!to.empty()) parse_decimal(to, max_bar, to_bar);
    // A tick of the song: below 2^32, where the player's song times end.
    auto tick_of = [&](const std::string& option, uint64_t bar, uint64_t beat, uint64_t& tick) {
        std::string why;
        if (metre_tick(facts.metre, bar, beat, 0, tick, why) != MetreFault::none) {
            error = option + ": " + why;
            return false;
        }
        if (tick > UINT32_MAX) {
            error = option + ": bar " + std::to_string(bar) + " begins at tick " + std::to_string(tick) +
                    ", past the last tick a song can reach (4294967295)";
            return false;
        }
        return true;
    };
    uint64_t start_tick = 0, end_tick = 0;
    if (!from.empty() && !tick_of("--from " + from, from_bar, from_beat, start_tick)) return false;
    if (!to.empty()) {
        if (to_bar < from_bar) {
            error = "--to " + to + " ends before --from " + from + " begins";
            return false;
        }
        // The end of bar N is the start of bar N + 1.
        if (!tick_of("--to " + to, to_bar + 1, 1, end_tick)) return false;
        range.has_end = true;
    }
    range.start_frame = from.empty() ? 0 : song_frame_of_tick(facts, start_tick);
    if (range.has_end) range.end_frame = song_frame_of_tick(facts, end_tick);
    return true;
}

std::string song_bar_beat(const SongFacts& facts, uint64_t frame) {
    BarPosition p{};
    std::string why;
    if (!metre_position(facts.metre, song_tick_at_frame(facts, frame), p, why)) return "";
    return "bar " + std::to_string(p.bar) + ":" + std::to_string(p.beat);
}

std::string song_place(const SongFacts& facts, uint64_t frame) {
    const std::string bar = song_bar_beat(facts, frame);
    return format_time_ms(frame, facts.rate) + (bar.empty() ? "" : ", " + bar);
}

std::string song_bars_text(const SongFacts& facts) {
    if (!facts.bars_unknown.empty()) return "bars: not counted: " + facts.bars_unknown;
    return "bars: " + std::to_string(facts.bars) + " (" + metre_text(facts) + ")";
}

uint64_t frames_to_ms(uint64_t frames, int32_t rate) { return frames * 1000 / uint64_t(rate); }

std::string format_time_ms(uint64_t frames, int32_t rate) {
    const uint64_t ms = frames_to_ms(frames, rate);
    char text[40];
    std::snprintf(text, sizeof text, "%02llu:%02llu.%03llu", (unsigned long long)(ms / 60000),
                  (unsigned long long)(ms / 1000 % 60), (unsigned long long)(ms % 1000));
    return text;
}

std::string format_time(uint64_t frames, int32_t rate) {
    const uint64_t s = frames / uint64_t(rate);
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
    return text;
}
