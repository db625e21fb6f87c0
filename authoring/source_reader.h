// What the song source reader's files share: the places of values in the source,
// the events and patterns on their way into the model, and Reader, which reads one
// source. Its jobs live in a file each: messages and plain values
// (source_diagnostics.cpp), times and tempos (source_time.cpp), parameter groups
// and the globals (source_globals.cpp), patches and the raw bank
// (source_patches.cpp), the lane notation and patterns (source_lanes.cpp),
// channels and speech (source_channels.cpp); source_read (source_reader.cpp) runs
// them in order.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <type_traits>

#include <toml++/toml.h>

#include "authoring/image_codec.h"
#include "authoring/metre.h"
#include "authoring/param_table.h"
#include "authoring/song_limits.h"
#include "authoring/song_source.h"
#include "authoring/speech_check.h"
#include "authoring/speech_text.h"
#include "format/patch_layout.h"
#include "format/song_check.h"
#include "format/song_image.h"

namespace source_reading {

struct Pos {
    uint32_t line = 0, column = 0;
};

inline Pos pos_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// An event on its way into a list: the list is ordered by time, then class (0 for
// releases made by note lengths, 1 for everything else), then the order of writing.
struct Pending {
    uint64_t time;
    uint8_t cls;
    uint32_t seq;
    Pos pos;
    uint8_t a, b;
};

struct PatternNote {
    uint64_t step, length;  // length in steps; 0 with ring or release_only
    int key;
    uint8_t velocity;
    bool ring, release_only;
    Pos pos;
};
struct PatternValue {
    uint64_t step;
    uint8_t value;
    Pos pos;
};
// A bar of a lane, closed by a bar line, in a pattern that gives no `bar`.
struct LaneBar {
    uint64_t steps;
    Pos pos;  // the bar line
};
struct Pattern {
    bool ok = true;
    uint64_t step_ticks = 0;
    uint64_t steps = 0;
    uint64_t events = 0;  // placed once: notes, their releases and controller values
    std::vector<LaneBar> bars;
    std::vector<PatternNote> notes;
    bool has_notes = false;
    std::array<std::vector<PatternValue>, model_controllers> controllers;
    Pos pos;
};

// A lane token: its text inside the lane's string, and the place it was written.
struct Token {
    std::string_view text;
    Pos pos;
};

inline size_t utf8_length(uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// Where the bytes of a string value lie in the file. The value is matched with
// the source text from its opening delimiter on: a CRLF line end of a multi-line
// string is one byte of the value, an escape one or more, and a backslash that
// ends a line none. Columns count characters, as the TOML parser's do. Asked for
// offsets that never decrease, it walks the string once.
struct StringPlaces {
    std::string_view text;  // the whole file
    size_t at = 0;          // where value byte `offset` comes from
    size_t offset = 0;
    Pos pos;
    bool literal = false, multi = false;
    bool lost = false;  // the value's start was not found: every place is its start
    size_t escape_done = 0;  // bytes of a several-byte escape already passed

    StringPlaces(std::string_view file, size_t start, Pos start_pos) : text(file), at(start), pos(start_pos) {
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
            lost = true;
            return;
        }
        literal = text[at] == '\'';
        multi = text.substr(at, 3) == (literal ? "'''" : "\"\"\"");
        const size_t skip = multi ? 3 : 1;
        at += skip;
        pos.column += uint32_t(skip);
        // A line end right after the opening delimiter is not part of the value.
        if (multi && at < text.size() && (text[at] == '\n' || text.substr(at, 2) == "\r\n")) {
            at += text[at] == '\r' ? 2 : 1;
            next_line();
        }
        settle();
    }

    Pos place(size_t k) {
        if (!lost)
            while (offset < k && at < text.size()) pass();
        return pos;
    }

  private:
    void next_line() {
        ++pos.line;
        pos.column = 1;
    }
    bool blank(size_t i) const { return i < text.size() && (text[i] == ' ' || text[i] == '\t'); }
    bool line_end(size_t i) const { return i < text.size() && (text[i] == '\n' || text.substr(i, 2) == "\r\n"); }

    // Skips a backslash that ends a line, with the blanks and line ends after it.
    void settle() {
        while (multi && !literal && at < text.size() && text[at] == '\\') {
            size_t i = at + 1;
            while (blank(i)) ++i;
            if (!line_end(i)) return;
            at = i;
            while (at < text.size() && (blank(at) || line_end(at))) {
                if (blank(at)) {
                    ++at;
                    ++pos.column;
                } else {
                    at += text[at] == '\r' ? 2 : 1;
                    next_line();
                }
            }
        }
    }

    uint32_t hex_value(size_t from, size_t digits) const {
        uint32_t v = 0;
        for (size_t i = from; i < from + digits && i < text.size(); ++i) {
            const char c = text[i];
            v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    }

    // Moves past the source of one value byte.
    void pass() {
        ++offset;
        const char c = text[at];
        if (!literal && c == '\\' && at + 1 < text.size()) {
            const char e = text[at + 1];
            const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
            const size_t bytes = digits ? utf8_length(hex_value(at + 2, digits)) : 1;
            if (++escape_done < bytes) return;  // the escape's later bytes lie at its place too
            escape_done = 0;
            at += 2 + digits;
            pos.column += uint32_t(2 + digits);
        } else if (line_end(at)) {
            at += c == '\r' ? 2 : 1;
            next_line();
        } else {
            ++at;
            // A character's continuation bytes share its column.
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
                ++at;
                ++offset;
            }
            ++pos.column;
        }
        settle();
    }
};

struct Reader {
    std::string path;
    std::string_view text;
    Diagnostics& diag;
    SongModel& song;
    MetreMap metre;
    uint64_t lane_items = 0;      // steps, bar lines and group repeats unrolled in all lanes
    uint64_t pattern_events = 0;  // events that all patterns make when placed once
    bool pattern_events_reported = false;
    uint64_t bank_bytes = 0;  // of the [[patch]] tables laid out as a bank
    bool bank_reported = false;
    std::vector<Pos> tempo_places;             // of each tempo record's 'at'
    std::array<Pos, model_channels> channel_places{};  // of each [channel.N] key; line 0: none
    std::map<std::string, size_t> patch_index;
    std::map<std::string, Pattern> patterns;
    uint32_t seq = 0;
    uint64_t events = 0;  // events of the song so far, tempo records included
    bool events_reported = false;
    // File offsets of every 64th line's start, found on first use, and the line
    // found last: the start of any line is then a scan of at most 63 lines.
    static constexpr size_t line_mark_every = 64;
    std::vector<size_t> line_marks;
    size_t found_line = 0, found_offset = 0;
    std::set<std::pair<uint32_t, uint32_t>> warned_bars;
    // Channel 16's note starts in the order they play, and where the texts are.
    struct PlacedNote {
        Pos pos;
        uint64_t time;
    };
    std::vector<PlacedNote> speech_notes;
    std::vector<Pos> text_pos;
    Pos speech_pos;
    Reader(std::string p, std::string_view t, Diagnostics& d, SongModel& s) : path(std::move(p)), text(t), diag(d), song(s) {}

    std::string where(Pos p) const;
    // Past the first max_messages errors only their number is kept: a message
    // given as a function (one that looks for close matches) is not even made.
    bool listing_errors() const { return diag.errors_found < max_messages; }
    template <class F>
    void error(Pos p, F&& message) {
        if (listing_errors()) {
            if constexpr (std::is_invocable_v<F>) diag.errors.push_back(where(p) + "error: " + message());
            else diag.errors.push_back(where(p) + "error: " + message);
        }
        ++diag.errors_found;
    }
    template <class F>
    void error(const toml::node& n, F&& message) {
        error(pos_of(n.source()), std::forward<F>(message));
    }
    void warning(Pos p, const std::string& m);

    // Counts n more events toward the song's limit; false (once with an error
    // at p) when they do not fit.
    bool add_events(Pos p, uint64_t n, const std::string& what);
    size_t line_offset(uint32_t line);

    // The places of a string value's bytes.
    StringPlaces places(const toml::node& n);

    // ---- plain values ----

    bool integer(const toml::node& n, int64_t lo, int64_t hi, const std::string& what, int64_t& out);
    void unknown_key(const toml::key& k, const std::vector<std::string>& allowed, const std::string& where_in);
    bool check_keys(const toml::table& t, const std::vector<std::string>& allowed, const std::string& where_in);
    bool hex_bytes(const toml::node& n, const std::string& what, std::vector<uint8_t>& out);

    // ---- times ----

    bool parse_number(std::string_view s, uint64_t& out);
    static std::string past_limit(uint64_t tick, uint64_t limit);

    // A time: ticks, or "BAR:BEAT:TICK"; at most limit.
    bool time(const toml::node& n, uint64_t& out, uint64_t limit = max_event_time);
    bool duration(const toml::node& n, uint64_t& out);

    // ---- sections ----

    void read_song(const toml::table* t, uint64_t& length, bool& has_length, const toml::node*& length_node);
    void read_tempos(const toml::node* node);

    // A parameter value: a number, or a name when the parameter has named values.
    bool param_value(const toml::node& n, const ParamInfo& p, const std::string& what, int64_t& out);

    struct SetValue {
        int byte;
        int64_t value;
        Pos pos;
        std::string what;
    };

    // Reads the groups of a patch or of the globals into values[byte].
    void read_groups(const toml::table& t, const std::vector<ParamInfo>& table, const std::vector<std::string>& own_keys,
                     const std::string& where_in, std::vector<SetValue>& values);
    void read_globals(const toml::table* t);
    static constexpr size_t max_extra_globals = 16384 - engine_global_count;
    bool valid_name(const std::string& s);
    void read_patches(const toml::node* node);

    // The bounded check's reason for an image of default settings with this
    // bank or speech block, which the source gives as bytes; empty when it
    // passes.
    std::string check_alone(const std::vector<uint8_t>* bank, const std::vector<uint8_t>* block);
    void read_bank(const toml::table* t);

    // ---- patterns ----

    // Counts events that patterns make toward the song's limit: a pattern that
    // is defined is meant to be placed. False (once with an error) past it.
    bool pattern_room(Pos p, uint64_t n);

    // Splits a lane into tokens and unrolls its groups; checks bar lines. The
    // lane is first read into a flat list of items, in which each group's '('
    // knows its ')' and each ')' its repeat count, then unrolled with a stack of
    // the groups being repeated: the input drives no recursion. Every unrolled
    // step, bar line and group repeat counts toward the lane's limits, so empty
    // groups and bar lines cannot make the work unbounded either.
    bool lane_steps(const toml::node& n, const std::string& name, int64_t bar, std::vector<Token>& steps,
                    std::vector<LaneBar>& bars);

    // "C4", "F#3", "Bb-1": the key of a note name (see key_of_c0), which may lie
    // outside 0 to 127; false when the text starts with no note name.
    static bool parse_key(std::string_view s, size_t& used, int& key);
    void read_note_lane(const toml::node& n, Pattern& pat, int64_t bar, uint8_t velocity);
    void read_controller_lane(const toml::node& n, Pattern& pat, int k, int64_t bar);
    void read_patterns(const toml::table* t);

    // ---- channels ----

    struct ChannelLists {
        std::vector<Pending> notes, programs, bends;
        std::array<std::vector<Pending>, model_controllers> controllers;
        bool notes_failed = false;     // a note row or a placement had an error
        bool programs_failed = false;  // a program change had an error
    };
    bool program_value(const toml::node& n, uint8_t& out);
    bool note_value(const toml::node& n, uint8_t& out);

    // Reads a list of [TIME, ...] rows; `row` reads the values of one.
    template <class F>
    void event_rows(const toml::node& n, const std::string& what, size_t min_values, size_t max_values, F&& row) {
        const toml::array* a = n.as_array();
        if (!a) {
            error(n, what + " is a list of [TIME, ...] events");
            return;
        }
        for (const toml::node& en : *a) {
            if (events_reported) return;
            const toml::array* e = en.as_array();
            if (!e || e->size() < 1 + min_values || e->size() > 1 + max_values) {
                error(en, "an event of " + what + " is [TIME" + (min_values == 1 ? ", VALUE" : min_values == 2 ? ", NOTE, VELOCITY" : "") +
                              (max_values > min_values ? ", LENGTH" : "") + "]");
                continue;
            }
            uint64_t t;
            if (!time(*e->get(0), t)) continue;
            row(t, *e, pos_of(en.source()));
        }
    }

    void read_channel(int ch, const toml::table& t, ChannelLists& l);

    // The metre segment that holds a tick: the last that starts at or before it
    // (a binary search: a song may change its metre very often).
    const MetreSegment& segment_at(uint64_t tick) const;

    // Bars closed by bar lines in a pattern without `bar` should be bars of the
    // metre the pattern is placed in.
    void check_bars(const Pattern& pat, const MetreSegment& seg);
    void place(const toml::node& sn, uint64_t at, int transpose, ChannelLists& l);
    std::string p_str(Pos p) const { return std::to_string(p.line) + ":" + std::to_string(p.column); }

    // Orders a list and checks its time steps.
    bool finish(std::vector<Pending>& l, const std::string& what);

    // A channel plays program 0 until its first program change: say so where that
    // is probably not meant.
    void check_program(const std::string& name, Pos channel_pos, const ChannelLists& l);

    // What the speech will do with channel 16's notes (speech_check.h).
    void speech_warnings(const SpeechCheck& c);
    uint64_t read_channels(const toml::table* t);
    void read_speech(const toml::table* t);
};

}  // namespace source_reading
