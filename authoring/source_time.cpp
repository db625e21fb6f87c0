// Times in the song source: ticks, "BAR:BEAT:TICK" places and durations, the
// [song] table and the tempo records, which set the metre that bars count in.
#include "authoring/source_reader.h"

namespace source_reading {

// Accepts only ASCII digits, one to 18 of them, so `out * 10` cannot overflow 64 bits; an empty
// piece such as the middle of "1::2" fails here. `out` may hold a partial value when it returns
// false.
bool Reader::parse_number(std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = out * 10 + uint64_t(c - '0');
    }
    return true;
}

// Two wordings: for the default limit, max_event_time, the message names the player's last tick;
// for any other limit it names the limit as the most 32 bits hold.
std::string Reader::past_limit(uint64_t tick, uint64_t limit) {
    return limit == max_event_time
               ? "tick " + std::to_string(tick) + ", past tick 4294967294, the last the player reaches"
               : "tick " + std::to_string(tick) + ", past tick " + std::to_string(limit) + ", the most 32 bits hold";
}

// Integers are ticks as they stand. Strings are read in the metre that read_tempos has built so
// far, so times are only meaningful after it has run.
bool Reader::time(const toml::node& n, uint64_t& out, uint64_t limit) {
    if (const auto* v = n.as_integer()) {
        if (v->get() < 0) {
            error(n, "a time cannot be negative");
            return false;
        }
        out = uint64_t(v->get());
        if (out > limit) {
            error(n, "this time is " + past_limit(out, limit));
            return false;
        }
        return true;
    }
    const auto* s = n.as_string();
    if (!s) {
        error(n, "a time is a number of ticks or a \"BAR:BEAT:TICK\" string");
        return false;
    }
    const std::string& str = s->get();
    // Parts left out keep these defaults: "3" is bar 3, beat 1, tick 0, and "3:2" is bar 3, beat
    // 2, tick 0.
    uint64_t part[3] = {1, 1, 0};
    size_t start = 0;
    int count = 0;
    // Takes up to three colon-separated pieces. A colon after the third piece, as in "1:2:3:4", is
    // found while count is 2 and is rejected.
    for (; count < 3; ++count) {
        const size_t colon = str.find(':', start);
        const std::string_view piece = std::string_view(str).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!parse_number(piece, part[count])) {
            error(n, "'" + str + "' is not a time (\"BAR:BEAT:TICK\", bars and beats from 1)");
            return false;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
        if (count == 2) {
            error(n, "'" + str + "' has too many parts for a time");
            return false;
        }
    }
    const uint64_t bar = part[0], beat = part[1], tick = part[2];
    // Tick may be 0, but bar and beat are 1-based, so "0:1:0" is an error rather than tick 0.
    if (bar < 1 || beat < 1) {
        error(n, "'" + str + "': bars and beats count from 1");
        return false;
    }
    // A bar lasts at least one tick: a larger bar number is past any limit,
    // and up to it the arithmetic below fits 64 bits (a bar is at most
    // 4 × division × 255 ticks, below 2^29).
    if (bar > limit + 1) {
        error(n, "'" + str + "': bar " + std::to_string(bar) + " is past tick " + std::to_string(limit));
        return false;
    }
    std::string why;
    // An "uncountable" fault gets a hint to fall back to plain ticks, which need no metre.
    const MetreFault fault = metre_tick(metre, bar, beat, tick, out, why);
    if (fault != MetreFault::none) {
        error(n, "'" + str + "': " + why + (fault == MetreFault::uncountable ? "; give the time in ticks" : ""));
        return false;
    }
    // Checked again after conversion, because a bar within limit + 1 can still land past the limit
    // once beats and ticks are added.
    if (out > limit) {
        error(n, "'" + str + "' is " + past_limit(out, limit));
        return false;
    }
    return true;
}

// A step is either whole ticks from 1 up, or "1/N" of a whole note of 4 × division ticks. At
// division 128, "1/8" gives 512 / 8 = 64 ticks.
bool Reader::duration(const toml::node& n, uint64_t& out) {
    if (const auto* v = n.as_integer()) {
        if (v->get() < 1) {
            error(n, "a step lasts at least one tick");
            return false;
        }
        out = uint64_t(v->get());
        if (out > max_event_time) {
            error(n, "a step of " + std::to_string(out) + " ticks is longer than the 4294967294 ticks the player reaches");
            return false;
        }
        return true;
    }
    const auto* s = n.as_string();
    uint64_t d = 0;
    // The size test needs at least one digit after "1/". Rejecting d == 0 keeps the modulo and
    // division below from dividing by zero.
    if (!s || s->get().size() < 3 || s->get().compare(0, 2, "1/") != 0 || !parse_number(s->get().substr(2), d) || d == 0) {
        error(n, "a step is a number of ticks or a note value \"1/N\"");
        return false;
    }
    const uint64_t whole = 4ull * song.division;
    // Example: "1/3" at division 128 gives 512 % 3 ≠ 0. gcd(3, 512) = 1, so times = 3, and the
    // message suggests division 384, where the note lasts 4 × 384 / 3 = 512 ticks.
    if (whole % d) {
        // The smallest division that holds this note value and every value the
        // division in force holds: a multiple of it.
        const uint64_t times = d / std::gcd(d, whole);
        std::string m = "a " + s->get() + " note is not a whole number of ticks at division " + std::to_string(song.division);
        // The suggestion is only offered when the multiplied division still fits 32 bits.
        if (song.division != 0 && times <= 0xFFFFFFFFull / song.division) {
            const uint64_t division = uint64_t(song.division) * times;
            m += "; [song] division = " + std::to_string(division) + " (" + std::to_string(times) + " x " +
                 std::to_string(song.division) + ") holds it: " + std::to_string(4 * division / d) + " ticks";
        }
        error(n, m);
        return false;
    }
    out = whole / d;
    return true;
}

// Division is 128 even when there is no [song] table. A value that reads as an integer but exceeds
// max_division leaves it at 128.
void Reader::read_song(const toml::table* t, uint64_t& length, bool& has_length, const toml::node*& length_node) {
    song.division = 128;
    if (!t) return;
    check_keys(*t, {"division", "length", "trailing"}, "[song]");
    int64_t v;
    if (const toml::node* n = t->get("division"))
        if (integer(*n, 1, 0xFFFFFFFFll, "division", v)) {
            if (v > int64_t(max_division))
                error(*n, "division is " + std::to_string(v) + ", out of range 1 to " + std::to_string(max_division) +
                              ": the player divides by division × 10000 in 32 bits");
            else
                song.division = uint32_t(v);
        }
    // Only records that a length was given and hands its node back to the caller; `length` itself
    // is not set here.
    if (const toml::node* n = t->get("length")) {
        has_length = true;
        length_node = n;
        (void)length;
    }
    if (const toml::node* n = t->get("trailing")) hex_bytes(*n, "trailing", song.trailing);
}

// Resets the metre with song.division, so this must run after read_song. Each record is then added
// to the metre after its own 'at' is read, so a BAR:BEAT:TICK 'at' counts in the metre of the
// records before it.
void Reader::read_tempos(const toml::node* node) {
    metre_reset(metre, song.division);
    if (!node) return;
    const toml::array* arr = node->as_array();
    if (!arr || !arr->is_array_of_tables()) {
        error(*node, "tempo records are written as [[tempo]] tables");
        return;
    }
    // The metre carries over: a record without 'metre' keeps the last one given, 4/4 before any.
    uint8_t num = 4, den = 4;
    uint64_t last = 0;
    for (const toml::node& rn : *arr) {
        const toml::table& r = *rn.as_table();
        check_keys(r, {"at", "bpm", "usec", "metre", "third"}, "[[tempo]]");
        SongTempo rec{};
        const toml::node* at = r.get("at");
        if (!at) {
            error(rn, "a tempo record needs 'at'");
            continue;
        }
        // A record whose 'at' fails, or which does not fit the event limit, is dropped whole. An
        // out-of-order record is still kept and becomes the new `last`.
        if (!time(*at, rec.time)) continue;
        if (rec.time < last) error(*at, "tempo records must be in time order");
        else if (rec.time - last > max_time_delta)
            error(*at, "this tempo record lies " + std::to_string(rec.time - last) +
                           " ticks after the one before it; the format allows at most 16777215 (add a record between them "
                           "that repeats the tempo)");
        last = rec.time;
        if (!add_events(pos_of(at->source()), 1, "this tempo record")) continue;
        const toml::node* bpm = r.get("bpm");
        const toml::node* usec = r.get("usec");
        // Slower tempos overflow the player's 32-bit tick arithmetic.
        const std::string too_slow = ": the player's 32-bit tick arithmetic cannot time slower tempos";
        // Exactly one of the two is needed.
        if (bool(bpm) == bool(usec)) {
            error(rn, "a tempo record needs 'bpm' or 'usec' (not both)");
        } else if (usec) {
            int64_t v;
            if (integer(*usec, 0, 0xFFFFFFFFll, "usec", v)) {
                if (v > int64_t(max_tempo_usec))
                    error(*usec, "usec is " + std::to_string(v) + ", out of range 0 to " + std::to_string(max_tempo_usec) + too_slow);
                else
                    rec.usec = uint32_t(v);
            }
        } else {
            // usec = round(60e6 / bpm): 120 bpm gives 500000. The `!(*f > 0)` test also turns away
            // NaN.
            const auto f = bpm->value<double>();
            if (!f || !(*f > 0) || *f > 60e6) error(*bpm, "bpm must be a number from 6.1607 to 60000000");
            else if (std::llround(60e6 / *f) > int64_t(max_tempo_usec)) error(*bpm, "bpm must be at least 6.1607" + too_slow);
            else rec.usec = uint32_t(std::llround(60e6 / *f));
        }
        // "N/D" with each part 0 to 255, for example "6/8". A malformed metre keeps the previous
        // one.
        if (const toml::node* m = r.get("metre")) {
            const auto* s = m->as_string();
            uint64_t a = 0, b = 0;
            const size_t slash = s ? s->get().find('/') : std::string::npos;
            if (!s || slash == std::string::npos || !parse_number(s->get().substr(0, slash), a) ||
                !parse_number(s->get().substr(slash + 1), b) || a > 255 || b > 255)
                error(*m, "metre is \"N/D\" with N and D from 0 to 255");
            else
                num = uint8_t(a), den = uint8_t(b);
        }
        rec.numerator = num;
        rec.denominator = den;
        // 8 when the record gives no 'third'.
        int64_t v = 8;
        if (const toml::node* th = r.get("third")) integer(*th, 0, 255, "third", v);
        rec.third = uint8_t(v);
        // tempo_places stays parallel to song.tempos, one place per kept record.
        song.tempos.push_back(rec);
        tempo_places.push_back(pos_of(at->source()));
        metre_add(metre, rec.time, num, den);
    }
}

// The search starts at the second segment, so `after - 1` is never before the first. Ticks before
// segment 1 fall in segment 0, and at least one segment must exist. With segments starting at 0,
// 1920 and 3840, tick 2000 stops at the 3840 one and returns the 1920 one.
const MetreSegment& Reader::segment_at(uint64_t tick) const {
    const auto after = std::upper_bound(metre.segments.begin() + 1, metre.segments.end(), tick,
                                        [](uint64_t t, const MetreSegment& m) { return t < m.start_tick; });
    return *(after - 1);
}

}  // namespace source_reading
