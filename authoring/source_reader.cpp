// Reads song source (TOML, parsed by toml++) into a SongModel. Every value is
// checked where it is read; errors carry the file, line and column.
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
#include "format/song_check.h"
#include "format/song_image.h"

namespace {

// A 1-based line and column as the TOML parser reports them. A line of 0 marks no place.
struct Pos {
    uint32_t line = 0, column = 0;
};

// Only the start of the region is kept. Its column counts characters, not bytes.
Pos pos_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// An event on its way into a list: the list is ordered by time, then class (0 for
// releases made by note lengths, 1 for everything else), then the order of writing.
struct Pending {
    // The absolute tick of the event.
    uint64_t time;
    // A smaller class sorts first at equal times, so a release made by a note length at tick T
    // comes before a note started at T.
    uint8_t cls;
    // The writing order, drawn from Reader::seq. It is the last sort key in finish, which keeps
    // the sort's result fixed.
    uint32_t seq;
    Pos pos;
    // The two data bytes: key and velocity for notes, the program for programs, the low and high
    // seven bits for bends, and the value for controllers.
    uint8_t a, b;
};

struct PatternNote {
    // The step within the pattern where the note starts; the tick is step × step_ticks once
    // placed.
    uint64_t step, length;  // length in steps; 0 with ring or release_only
    // A key after parse_key. Only keys from 0 to 127 are stored by read_note_lane.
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
// A pattern read from [pattern.NAME]. When ok is false its errors were already reported, and
// placing it marks the channel's notes as failed instead of making events.
struct Pattern {
    bool ok = true;
    // Ticks per step: from 'step', or a sixteenth by default.
    uint64_t step_ticks = 0;
    // The longest lane's step count, or 'steps' when that is given and not shorter.
    uint64_t steps = 0;
    uint64_t events = 0;  // placed once: notes, their releases and controller values
    std::vector<LaneBar> bars;
    std::vector<PatternNote> notes;
    bool has_notes = false;
    // One list per controller lane, cc1 first, each in step order.
    std::array<std::vector<PatternValue>, model_controllers> controllers;
    Pos pos;
};

// A lane token: its text inside the lane's string, and the place it was written.
struct Token {
    std::string_view text;
    Pos pos;
};

// The number of bytes UTF-8 uses for a code point. For example 0x41 takes 1, 0xE9 takes 2, 0x20AC
// takes 3 and 0x1F600 takes 4.
size_t utf8_length(uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// Where the bytes of a string value lie in the file. The value is matched with
// the source text from its opening delimiter on: a CRLF line end of a multi-line
// string is one byte of the value, an escape one or more, and a backslash that
// ends a line none. Columns count characters, as the TOML parser's do. Asked for
// offsets that never decrease, it walks the string once.
struct StringPlaces {
    // The whole source file. Places are found by matching value bytes against it.
    std::string_view text;  // the whole file
    // The file offset of the source character that value byte 'offset' comes from.
    size_t at = 0;          // where value byte `offset` comes from
    size_t offset = 0;
    Pos pos;
    // Literal strings have no escapes and multi-line strings may hold line ends. Both change how
    // pass moves through the source.
    bool literal = false, multi = false;
    bool lost = false;  // the value's start was not found: every place is its start
    // This counts the value bytes of one escape that were already handed out, so each of them maps
    // to the escape's place.
    size_t escape_done = 0;  // bytes of a several-byte escape already passed

    // start must be the file offset of the value's opening quote. For example, a value opened with
    // """ at column 9 has its first byte at column 12, unless a line end follows the delimiter.
    StringPlaces(std::string_view file, size_t start, Pos start_pos) : text(file), at(start), pos(start_pos) {
        // When the offset does not land on a quote, every place is the value's start, so messages
        // still point somewhere close.
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
            lost = true;
            return;
        }
        literal = text[at] == '\'';
        // Three quotes open a multi-line string. A single quote opens a literal string, whose
        // line-ending backslashes and escapes are plain text.
        multi = text.substr(at, 3) == (literal ? "'''" : "\"\"\"");
        const size_t skip = multi ? 3 : 1;
        at += skip;
        pos.column += uint32_t(skip);
        // A line end right after the opening delimiter is not part of the value.
        if (multi && at < text.size() && (text[at] == '\n' || text.substr(at, 2) == "\r\n")) {
            // A CRLF counts two source characters here but starts just one new line.
            at += text[at] == '\r' ? 2 : 1;
            next_line();
        }
        // A multi-line basic string may begin with a line-ending backslash. settle skips it so
        // that value byte 0 maps to the first real character.
        settle();
    }

    // Advances to value byte k and returns where its source lies. It moves only forward: asked for
    // a k below the current offset, it returns the last place reached. Callers must therefore ask
    // in increasing order.
    Pos place(size_t k) {
        if (!lost)
            while (offset < k && at < text.size()) pass();
        return pos;
    }

  private:
    // Lines and columns are 1-based, as in the parser's regions.
    void next_line() {
        ++pos.line;
        pos.column = 1;
    }
    bool blank(size_t i) const { return i < text.size() && (text[i] == ' ' || text[i] == '\t'); }
    // A lone '\r' is not a line end here. Only '\n' and "\r\n" are.
    bool line_end(size_t i) const { return i < text.size() && (text[i] == '\n' || text.substr(i, 2) == "\r\n"); }

    // Skips a backslash that ends a line, with the blanks and line ends after it.
    void settle() {
        // A backslash is skipped only when blanks and then a line end follow it. Otherwise it
        // begins an ordinary escape, which pass handles as one value byte or more.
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

    // The parser has already accepted the escape, so each character is taken as a hex digit. (c |
    // 0x20) folds 'A' to 'F' onto 'a' to 'f'.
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
        // offset counts value bytes. It rises before any move, because this byte's place is the
        // position held on entry.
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
            // A line end inside the value is one value byte, whether it is written as LF or CRLF.
            at += c == '\r' ? 2 : 1;
            next_line();
        } else {
            ++at;
            // A character's continuation bytes share its column.
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
                ++at;
                // Continuation bytes are value bytes too. Counting them here keeps offset equal to
                // the value's byte index while the column moves only once.
                ++offset;
            }
            ++pos.column;
        }
        // After each byte, a line-ending backslash that follows is skipped, so the next byte's
        // place lands on real text.
        settle();
    }
};

// Holds the song being filled and the counters and places that span sections. source_read calls
// the section readers in a fixed order, and later ones rely on earlier state: the division for
// durations, the metre from tempos for "BAR:BEAT:TICK" times, patch_index for program names, and
// the patterns for placements.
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
    // Maps a patch name to its index in song.patches, which is also its program number.
    std::map<std::string, size_t> patch_index;
    // Patterns by name. The map's ordering also fixes the order of names offered as close matches.
    std::map<std::string, Pattern> patterns;
    // One counter for every Pending of every channel, so writing order breaks ties in finish.
    uint32_t seq = 0;
    uint64_t events = 0;  // events of the song so far, tempo records included
    bool events_reported = false;
    // File offsets of every 64th line's start, found on first use, and the line
    // found last: the start of any line is then a scan of at most 63 lines.
    static constexpr size_t line_mark_every = 64;
    std::vector<size_t> line_marks;
    size_t found_line = 0, found_offset = 0;
    // Places of bar lines already warned about. A pattern placed many times warns once per bar
    // line, not once per placement.
    std::set<std::pair<uint32_t, uint32_t>> warned_bars;
    // Channel 16's note starts in the order they play, and where the texts are.
    struct PlacedNote {
        Pos pos;
        uint64_t time;
    };
    // The index of a skipped note in the speech check's result refers into this list, in sorted
    // play order.
    std::vector<PlacedNote> speech_notes;
    // The place of each entry of [speech] texts, by index. speech_pos, the [speech] table's place,
    // stands in for an index outside it.
    std::vector<Pos> text_pos;
    Pos speech_pos;

    // The reader keeps references to diag and song, so both must outlive it. source_read keeps
    // them for the whole read.
    Reader(std::string p, std::string_view t, Diagnostics& d, SongModel& s) : path(std::move(p)), text(t), diag(d), song(s) {}

    std::string where(Pos p) const {
        return path + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": ";
    }
    // Past the first max_messages errors only their number is kept: a message
    // given as a function (one that looks for close matches) is not even made.
    bool listing_errors() const { return diag.errors_found < max_messages; }
    // Every error is counted, but its text is stored only while listing_errors holds. if constexpr
    // picks at compile time whether the message is called or used as it is, so a callable message
    // costs nothing past the limit.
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
        // Places a node's error at the start of its source region.
        error(pos_of(n.source()), std::forward<F>(message));
    }
    void warning(Pos p, const std::string& m) {
        // The post-increment counts every warning, so the "and N more warnings" line can report
        // those that were not stored.
        if (diag.warnings_found++ < max_messages) diag.warnings.push_back(where(p) + "warning: " + m);
    }

    // Counts n more events toward the song's limit; false (once with an error
    // at p) when they do not fit.
    bool add_events(Pos p, uint64_t n, const std::string& what) {
        // A batch is added whole or not at all. One that does not fit leaves events unchanged.
        if (events + n <= max_song_events) {
            events += n;
            return true;
        }
        // Only the first overflow is reported; later ones return false silently. event_rows also
        // stops reading rows once events_reported is set.
        if (!events_reported)
            error(p, what + " makes more than " + std::to_string(max_song_events) + " events in the song, the most a song holds");
        events_reported = true;
        return false;
    }

    size_t line_offset(uint32_t line) {
        if (line_marks.empty()) {
            line_marks.push_back(0);
            size_t lines = 1;
            for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, '\n', size_t(text.data() + text.size() - at))));) {
                ++at;
                if (lines++ % line_mark_every == 0) line_marks.push_back(size_t(at - text.data()));
            }
        }
        if (line == 0 || (line - 1) / line_mark_every >= line_marks.size()) return text.size();
        size_t l = (line - 1) / line_mark_every * line_mark_every + 1, offset = line_marks[(line - 1) / line_mark_every];
        // When the line found last lies between the mark and the target, the scan starts from it
        // instead. Calls for lines in rising order then cost only the lines between them.
        if (found_line >= l && found_line <= line) l = found_line, offset = found_offset;
        for (; l < line; ++l) {
            const size_t end = text.find('\n', offset);
            if (end == std::string_view::npos) return text.size();
            offset = end + 1;
        }
        found_line = line;
        found_offset = offset;
        return offset;
    }

    // The places of a string value's bytes.
    StringPlaces places(const toml::node& n) {
        // Turns the parser's line and column for a string node into the file offset of its opening
        // quote, for StringPlaces.
        const Pos p = pos_of(n.source());
        size_t at = line_offset(p.line);
        // Columns count characters: UTF-8 continuation bytes take none.
        for (uint32_t c = 1; c < p.column && at < text.size(); ++c) {
            ++at;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        }
        return StringPlaces(text, at, p);
    }

    // ---- plain values ----

    bool integer(const toml::node& n, int64_t lo, int64_t hi, const std::string& what, int64_t& out) {
        // Rejects any non-integer, a float such as 3.0 included.
        const auto* v = n.as_integer();
        if (!v) {
            error(n, what + " must be a whole number");
            return false;
        }
        const int64_t x = v->get();
        if (x < lo || x > hi) {
            error(n, what + " is " + std::to_string(x) + ", out of range " + std::to_string(lo) + " to " + std::to_string(hi));
            return false;
        }
        // out is written only on success, so a caller's default survives a rejected value; 'third'
        // keeps 8 that way.
        out = x;
        return true;
    }

    // Suggests close matches for an unknown key. When there are none, it lists every allowed key
    // instead.
    void unknown_key(const toml::key& k, const std::vector<std::string>& allowed, const std::string& where_in) {
        error(pos_of(k.source()), [&] {
            std::string m = "unknown key '" + std::string(k.str()) + "' in " + where_in;
            const std::vector<std::string> close = close_matches(k.str(), allowed);
            if (!close.empty()) {
                m += "; did you mean";
                for (size_t i = 0; i < close.size(); ++i) m += (i ? ", '" : " '") + close[i] + "'";
                m += "?";
            } else {
                m += " (known:";
                for (const std::string& a : allowed) m += " " + a;
                m += ")";
            }
            return m;
        });
    }

    // Every unknown key is reported, not just the first. The result tells whether the table had
    // any.
    bool check_keys(const toml::table& t, const std::vector<std::string>& allowed, const std::string& where_in) {
        bool ok = true;
        for (auto&& [k, v] : t) {
            (void)v;
            if (std::find(allowed.begin(), allowed.end(), std::string(k.str())) == allowed.end()) {
                unknown_key(k, allowed, where_in);
                ok = false;
            }
        }
        return ok;
    }

    // Whitespace anywhere is dropped first and both letter cases are read, so "0a 1B\n ff" gives
    // the bytes 0x0A, 0x1B and 0xFF.
    bool hex_bytes(const toml::node& n, const std::string& what, std::vector<uint8_t>& out) {
        const auto* s = n.as_string();
        if (!s) {
            error(n, what + " must be a string of hex digits");
            return false;
        }
        std::string h;
        for (char c : s->get())
            if (!std::isspace(static_cast<unsigned char>(c))) h += c;
        // Parity is checked on the digits alone, after blanks are dropped, so "abc" is reported as
        // odd before any digit is looked at.
        if (h.size() % 2) {
            error(n, what + " has an odd number of hex digits");
            return false;
        }
        // out is cleared only here, so it keeps its contents when the value is not a string or has
        // an odd count.
        out.clear();
        for (size_t i = 0; i < h.size(); i += 2) {
            // Returns −1 for a character that is no hex digit, which stops the whole read at that
            // pair.
            auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10) : -1; };
            const int hi = digit(h[i]), lo = digit(h[i + 1]);
            if (hi < 0 || lo < 0) {
                error(n, what + " holds a character that is no hex digit");
                return false;
            }
            out.push_back(uint8_t(hi * 16 + lo));
        }
        return true;
    }

    // ---- times ----

    bool parse_number(std::string_view s, uint64_t& out) {
        // Plain decimal digits only, with no sign or blanks. Capping the length at 18 digits keeps
        // the value below 10^18, so it cannot wrap 64 bits. Empty text fails.
        if (s.empty() || s.size() > 18) return false;
        out = 0;
        for (char c : s) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            out = out * 10 + uint64_t(c - '0');
        }
        return true;
    }

    // The message for max_event_time names the player's last tick. Any other limit is described as
    // the 32-bit one; source_read passes 0xFFFFFFFF for the song length.
    static std::string past_limit(uint64_t tick, uint64_t limit) {
        return limit == max_event_time
                   ? "tick " + std::to_string(tick) + ", past tick 4294967294, the last the player reaches"
                   : "tick " + std::to_string(tick) + ", past tick " + std::to_string(limit) + ", the most 32 bits hold";
    }

    // A time: ticks, or "BAR:BEAT:TICK"; at most limit.
    bool time(const toml::node& n, uint64_t& out, uint64_t limit = max_event_time) {
        // A tick count is measured against limit only and needs no metre.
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
        // Parts left out keep these defaults. For example "5" is bar 5, beat 1, tick 0, and "5:3"
        // is bar 5, beat 3, tick 0.
        uint64_t part[3] = {1, 1, 0};
        size_t start = 0;
        int count = 0;
        // At most three colon-separated pieces are read. An empty piece, as in "5::2" or "5:",
        // fails parse_number.
        for (; count < 3; ++count) {
            const size_t colon = str.find(':', start);
            const std::string_view piece = std::string_view(str).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!parse_number(piece, part[count])) {
                error(n, "'" + str + "' is not a time (\"BAR:BEAT:TICK\", bars and beats from 1)");
                return false;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
            // A colon after the third piece, as in "1:1:0:0", means too many parts.
            if (count == 2) {
                error(n, "'" + str + "' has too many parts for a time");
                return false;
            }
        }
        // Bars and beats are 1-based; ticks count from 0.
        const uint64_t bar = part[0], beat = part[1], tick = part[2];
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
        // metre_tick uses the metre built so far by read_tempos. A bar-form time therefore depends
        // on the [[tempo]] records read before it, and an uncountable fault suggests giving ticks
        // instead.
        const MetreFault fault = metre_tick(metre, bar, beat, tick, out, why);
        if (fault != MetreFault::none) {
            error(n, "'" + str + "': " + why + (fault == MetreFault::uncountable ? "; give the time in ticks" : ""));
            return false;
        }
        if (out > limit) {
            error(n, "'" + str + "' is " + past_limit(out, limit));
            return false;
        }
        return true;
    }

    // A step length: a tick count of at least 1, or "1/N" as a fraction of a whole note, which is
    // 4 × division ticks. At division 128, for example, "1/16" is 512 / 16 = 32 ticks, while "1/3"
    // fails because 512 is not a multiple of 3.
    bool duration(const toml::node& n, uint64_t& out) {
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
        // The text must be "1/" followed by a nonzero number. The size test refuses a bare "1/".
        if (!s || s->get().size() < 3 || s->get().compare(0, 2, "1/") != 0 || !parse_number(s->get().substr(2), d) || d == 0) {
            error(n, "a step is a number of ticks or a note value \"1/N\"");
            return false;
        }
        const uint64_t whole = 4ull * song.division;
        if (whole % d) {
            // The smallest division that holds this note value and every value the
            // division in force holds: a multiple of it.
            const uint64_t times = d / std::gcd(d, whole);
            std::string m = "a " + s->get() + " note is not a whole number of ticks at division " + std::to_string(song.division);
            // The suggestion is offered only when division × times still fits 32 bits. Testing
            // times against 0xFFFFFFFF / division avoids computing a product that could wrap.
            if (song.division != 0 && times <= 0xFFFFFFFFull / song.division) {
                const uint64_t division = uint64_t(song.division) * times;
                m += "; [song] division = " + std::to_string(division) + " (" + std::to_string(times) + " x " +
                     std::to_string(song.division) + ") holds it: " + std::to_string(4 * division / d) + " ticks";
            }
            error(n, m);
            return false;
        }
        // whole % d was zero, so this division is exact.
        out = whole / d;
        return true;
    }

    // ---- sections ----

    void read_song(const toml::table* t, uint64_t& length, bool& has_length, const toml::node*& length_node) {
        // The default is set before the table is looked at, so a song with no [song] still has a
        // division for the readers that follow.
        song.division = 128;
        if (!t) return;
        check_keys(*t, {"division", "length", "trailing"}, "[song]");
        int64_t v;
        // integer accepts the full 32-bit range so that values between max_division and 2^32 − 1
        // get the message that names the player's own limit.
        if (const toml::node* n = t->get("division"))
            if (integer(*n, 1, 0xFFFFFFFFll, "division", v)) {
                if (v > int64_t(max_division))
                    error(*n, "division is " + std::to_string(v) + ", out of range 1 to " + std::to_string(max_division) +
                                  ": the player divides by division × 10000 in 32 bits");
                else
                    song.division = uint32_t(v);
            }
        // Only the node is noted here. source_read reads it as a time after the channels, with the
        // tempo metre in place, and against a 32-bit limit.
        if (const toml::node* n = t->get("length")) {
            has_length = true;
            length_node = n;
            (void)length;
        }
        // A failed read leaves song.trailing as hex_bytes left it.
        if (const toml::node* n = t->get("trailing")) hex_bytes(*n, "trailing", song.trailing);
    }

    void read_tempos(const toml::node* node) {
        // The metre is reset with the division even when there are no records, so later bar-form
        // times always have a metre to use.
        metre_reset(metre, song.division);
        if (!node) return;
        const toml::array* arr = node->as_array();
        if (!arr || !arr->is_array_of_tables()) {
            error(*node, "tempo records are written as [[tempo]] tables");
            return;
        }
        // The metre carries over between records: one without 'metre' keeps the one before, and
        // the first record starts from 4/4.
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
            // A record whose time fails is dropped entirely, so no bad record enters song.tempos.
            if (!time(*at, rec.time)) continue;
            // rec.time − last is computed only when rec.time is not below last, so the subtraction
            // cannot wrap.
            if (rec.time < last) error(*at, "tempo records must be in time order");
            else if (rec.time - last > max_time_delta)
                error(*at, "this tempo record lies " + std::to_string(rec.time - last) +
                               " ticks after the one before it; the format allows at most 16777215 (add a record between them "
                               "that repeats the tempo)");
            // last moves even after an out-of-order record, so the next record is compared with
            // this one.
            last = rec.time;
            // Each tempo record counts as one event toward the song limit.
            if (!add_events(pos_of(at->source()), 1, "this tempo record")) continue;
            const toml::node* bpm = r.get("bpm");
            const toml::node* usec = r.get("usec");
            // Slower tempos overflow the player's 32-bit tick arithmetic.
            const std::string too_slow = ": the player's 32-bit tick arithmetic cannot time slower tempos";
            // The two flags are equal both when neither key is given and when both are.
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
                // An integer bpm such as 120 is read as 120.0. 60e6 / 120 gives 500000
                // microseconds per beat.
                const auto f = bpm->value<double>();
                // The test !(*f > 0) also refuses NaN. The 60e6 bound keeps the rounded usec at 1
                // or more.
                if (!f || !(*f > 0) || *f > 60e6) error(*bpm, "bpm must be a number from 6.1607 to 60000000");
                else if (std::llround(60e6 / *f) > int64_t(max_tempo_usec)) error(*bpm, "bpm must be at least 6.1607" + too_slow);
                else rec.usec = uint32_t(std::llround(60e6 / *f));
            }
            if (const toml::node* m = r.get("metre")) {
                const auto* s = m->as_string();
                uint64_t a = 0, b = 0;
                const size_t slash = s ? s->get().find('/') : std::string::npos;
                // Both sides of "N/D" must be plain numbers from 0 to 255. "3/4" gives 3 and 4,
                // while "3/" fails on its empty denominator.
                if (!s || slash == std::string::npos || !parse_number(s->get().substr(0, slash), a) ||
                    !parse_number(s->get().substr(slash + 1), b) || a > 255 || b > 255)
                    error(*m, "metre is \"N/D\" with N and D from 0 to 255");
                else
                    num = uint8_t(a), den = uint8_t(b);
            }
            rec.numerator = num;
            rec.denominator = den;
            // third stays 8 when the key is absent or its value is refused, since integer writes v
            // only on success.
            int64_t v = 8;
            if (const toml::node* th = r.get("third")) integer(*th, 0, 255, "third", v);
            rec.third = uint8_t(v);
            song.tempos.push_back(rec);
            tempo_places.push_back(pos_of(at->source()));
            // The record joins the metre after its own time was read. Each record's bar-form 'at'
            // is therefore measured in the metre of the records before it.
            metre_add(metre, rec.time, num, den);
        }
    }

    // A parameter value: a number, or a name when the parameter has named values.
    bool param_value(const toml::node& n, const ParamInfo& p, const std::string& what, int64_t& out) {
        // A name is looked up in p.names, a list ended by an entry with a null name. A parameter
        // with no names list refuses every name, with "give a number".
        if (const auto* s = n.as_string()) {
            std::vector<std::string> names;
            for (const ValueName* v = p.names; v && v->name; ++v) {
                if (s->get() == v->name) {
                    out = v->value;
                    return true;
                }
                names.push_back(v->name);
            }
            std::string m = what + ": '" + s->get() + "' is not a value name";
            if (names.empty()) m += "; give a number";
            else {
                m += " (one of";
                for (const std::string& x : names) m += " " + x;
                m += ")";
            }
            error(n, m);
            return false;
        }
        // The range depends on whether a modulation entry targets the parameter:
        // the caller checks it.
        return integer(n, INT64_MIN, INT64_MAX, what, out);
    }

    // A parameter value that has been read but not yet range-checked. byte is its offset in the
    // parameter block, and what is its "group.key" for messages.
    struct SetValue {
        int byte;
        int64_t value;
        Pos pos;
        std::string what;
    };

    // Reads the groups of a patch or of the globals into values[byte].
    void read_groups(const toml::table& t, const std::vector<ParamInfo>& table, const std::vector<std::string>& own_keys,
                     const std::string& where_in, std::vector<SetValue>& values) {
        // Only the keys in own_keys are left for the caller to read. Every other top-level key
        // must name a parameter group and be a table whose keys are parameters of that group.
        const std::vector<std::string> groups = param_groups(table);
        std::vector<std::string> allowed = own_keys;
        allowed.insert(allowed.end(), groups.begin(), groups.end());
        for (auto&& [k, v] : t) {
            const std::string key(k.str());
            if (std::find(own_keys.begin(), own_keys.end(), key) != own_keys.end()) continue;
            // An unknown top-level key gets suggestions drawn from both own_keys and the group
            // names.
            if (std::find(groups.begin(), groups.end(), key) == groups.end()) {
                unknown_key(k, allowed, where_in);
                continue;
            }
            const toml::table* g = v.as_table();
            if (!g) {
                error(v, "'" + key + "' is a group of parameters: write it as a table");
                continue;
            }
            for (auto&& [pk, pv] : *g) {
                const ParamInfo* p = param_find(table, key, pk.str());
                if (!p) {
                    const std::string wrong(pk.str());  // clang 14 lets no lambda capture a structured binding
                    error(pos_of(pk.source()), [&] {
                        std::vector<std::string> keys, full;
                        for (const ParamInfo& q : table) {
                            if (key == q.group) keys.push_back(q.key);
                            full.push_back(std::string(q.group) + "." + q.key);
                        }
                        std::string m = "unknown parameter '" + key + "." + wrong + "'";
                        // Suggestions come first from keys of the same group, then from full
                        // "group.key" names close to what was written, without repeats. A key put
                        // in the wrong group can therefore still be pointed to its right group.
                        std::vector<std::string> close = close_matches(wrong, keys);
                        for (const std::string& f : close_matches(key + "." + wrong, full))
                            if (std::find(close.begin(), close.end(), f) == close.end() &&
                                std::find(keys.begin(), keys.end(), f) == keys.end())
                                close.push_back(f);
                        if (!close.empty()) {
                            m += "; did you mean";
                            for (size_t i = 0; i < close.size(); ++i) m += (i ? ", '" : " '") + close[i] + "'";
                            m += "?";
                        } else {
                            m += " (" + key + " has:";
                            for (const std::string& x : keys) m += " " + x;
                            m += ")";
                        }
                        return m;
                    });
                    continue;
                }
                int64_t value;
                const std::string what = key + "." + std::string(pk.str());
                // A value that fails is dropped; one that reads is kept with its own place for the
                // caller's range check.
                if (param_value(pv, *p, what, value)) values.push_back({p->byte, value, pos_of(pv.source()), what});
            }
        }
    }

    // The globals block starts as engine_global_count + 1 zero bytes with the table fallbacks on
    // top. Group values are limited to 0 to 128, and 'extra' appends raw bytes after the engine
    // globals.
    void read_globals(const toml::table* t) {
        const std::vector<ParamInfo>& table = global_params();
        song.globals.assign(engine_global_count + 1, 0);
        for (const ParamInfo& p : table) song.globals[p.byte] = p.fallback;
        if (!t) return;
        std::vector<SetValue> values;
        read_groups(*t, table, {"extra"}, "[globals]", values);
        for (const SetValue& v : values) {
            // An out-of-range value is reported, and the byte keeps its fallback.
            if (v.value < 0 || v.value > 128) error(v.pos, v.what + " is " + std::to_string(v.value) + ", out of range 0 to 128");
            else song.globals[v.byte] = uint8_t(v.value);
        }
        if (const toml::node* e = t->get("extra")) {
            const toml::array* a = e->as_array();
            if (!a) {
                error(*e, "extra is a list of bytes");
                return;
            }
            // The limit is 16384 − engine_global_count, so the engine bytes and the extra bytes
            // together stay within 16384.
            if (a->size() > max_extra_globals) {
                error(*e, "extra holds " + std::to_string(a->size()) + " bytes; the global block holds at most 16384");
                return;
            }
            // Shrinking to engine_global_count drops the trailing zero byte, so the extra bytes
            // follow the engine globals directly.
            song.globals.resize(engine_global_count);
            for (const toml::node& b : *a) {
                int64_t v;
                // A refused byte is reported and not appended, so the bytes after it shift up one
                // place.
                if (integer(b, 0, 255, "an extra global byte", v)) song.globals.push_back(uint8_t(v));
            }
        }
    }
    // This needs engine_global_count to be at most 16384, or the unsigned subtraction would wrap.
    static constexpr size_t max_extra_globals = 16384 - engine_global_count;

    // A name made of ASCII letters, digits, '_' and '-', and never empty. It is used for patch
    // names and pattern names.
    bool valid_name(const std::string& s) {
        if (s.empty()) return false;
        for (char c : s)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
        return true;
    }

    // Reads each [[patch]] table in order into song.patches, so a patch's position is its program
    // number. Names, defaults, modulation entries and group values are all read, and the bank size
    // is totalled as it goes.
    void read_patches(const toml::node* node) {
        if (!node) return;
        const toml::array* arr = node->as_array();
        if (!arr || !arr->is_array_of_tables()) {
            error(*node, "patches are written as [[patch]] tables");
            return;
        }
        const std::vector<ParamInfo>& table = patch_params();
        for (const toml::node& pn : *arr) {
            const toml::table& t = *pn.as_table();
            PatchModel pm;
            // Without a usable name, a patch is called by its index, as "patch0" for the first.
            pm.name = "patch" + std::to_string(song.patches.size());
            if (const toml::node* n = t.get("name")) {
                const auto* s = n->as_string();
                if (!s || !valid_name(s->get())) error(*n, "a patch name is made of letters, digits, '_' and '-'");
                else pm.name = s->get();
                // A duplicate is reported, yet patch_index below is pointed at this later patch.
                if (s && patch_index.count(pm.name)) error(*n, "a patch named '" + pm.name + "' exists already");
            }
            patch_index[pm.name] = song.patches.size();
            for (const ParamInfo& p : table) pm.params[p.byte] = p.fallback;
            int64_t v;
            if (const toml::node* n = t.get("polyphony"))
                if (integer(*n, 0, 255, "polyphony", v)) pm.polyphony = uint8_t(v);
            std::vector<SetValue> values;
            // The range of each collected value waits for the modulation entries, which decide
            // whether a byte may go past 128.
            read_groups(t, table, {"name", "polyphony", "mod"}, "[[patch]] '" + pm.name + "'", values);
            std::set<int> targeted;
            if (const toml::node* m = t.get("mod")) {
                const toml::array* ma = m->as_array();
                if (!ma) error(*m, "mod is a list of { from, to, amount } tables");
                for (size_t i = 0; ma && i < ma->size(); ++i) {
                    const toml::node& en = *ma->get(i);
                    const toml::table* e = en.as_table();
                    if (!e) {
                        error(en, "a modulation entry is a table { from = ..., to = ..., amount = ... }");
                        continue;
                    }
                    check_keys(*e, {"from", "to", "amount"}, "a modulation entry");
                    PatchMod me{0, 64, 0};
                    const toml::node* from = e->get("from");
                    const toml::node* to = e->get("to");
                    const toml::node* amount = e->get("amount");
                    if (!from || !to || !amount) {
                        error(en, "a modulation entry needs 'from', 'to' and 'amount'");
                        continue;
                    }
                    if (const auto* s = from->as_string()) {
                        if (!mod_source_from_name(s->get(), me.source))
                            error(*from, "'" + s->get() + "' is no modulation source (velocity, cc1 to cc7, env1, env2, lfo1, lfo2, key)");
                    } else if (integer(*from, 0, 255, "a modulation source", v)) {
                        me.source = uint8_t(v);
                    }
                    if (const auto* s = to->as_string()) {
                        const std::string& d = s->get();
                        const size_t dot = d.find('.');
                        // A destination is written as "group.key" and split at its first dot.
                        const ParamInfo* p = dot == std::string::npos ? nullptr : param_find(table, std::string_view(d).substr(0, dot), std::string_view(d).substr(dot + 1));
                        if (!p) {
                            error(*to, [&] {
                                std::vector<std::string> full;
                                for (const ParamInfo& q : table) full.push_back(std::string(q.group) + "." + q.key);
                                std::string msg = "'" + d + "' is no patch parameter";
                                const std::vector<std::string> close = close_matches(d, full);
                                if (!close.empty()) {
                                    msg += "; did you mean";
                                    for (size_t j = 0; j < close.size(); ++j) msg += (j ? ", '" : " '") + close[j] + "'";
                                    msg += "?";
                                }
                                return msg;
                            });
                        } else {
                            me.destination = uint8_t(p->byte);
                        }
                    } else if (integer(*to, 0, 255, "a modulation destination", v)) {
                        me.destination = uint8_t(v);
                    }
                    if (integer(*amount, 0, 255, "a modulation amount", v)) me.amount = uint8_t(v);
                    // A destination is recorded even when the entry had other errors.
                    targeted.insert(me.destination);
                    pm.mods.push_back(me);
                }
                if (pm.mods.size() > 255) error(*m, "a patch holds at most 255 modulation entries");
            }
            for (const SetValue& sv : values) {
                // A targeted byte allows 0 to 255 and any other byte 0 to 128.
                const int64_t hi = targeted.count(sv.byte) ? 255 : 128;
                if (sv.value < 0 || sv.value > hi)
                    error(sv.pos, sv.what + " is " + std::to_string(sv.value) + ", out of range 0 to " + std::to_string(hi) +
                                      (hi == 128 ? " (up to 255 only where a modulation entry targets it)" : ""));
                else
                    pm.params[sv.byte] = uint8_t(sv.value);
            }
            // Each patch takes its offset in the table, 90 bytes and 3 per modulation entry.
            bank_bytes += 4 + 90 + 3 * uint64_t(pm.mods.size());
            // For example, a patch with 2 modulation entries adds 4 + 90 + 6 = 100 bytes. 11155
            // patches without entries take 1048570 bytes, and the next one crosses the limit,
            // which is reported once.
            if (bank_bytes > max_patch_bank_size && !bank_reported) {
                error(pn, "with this patch the patch bank takes " + std::to_string(bank_bytes) +
                              " bytes; it holds at most 1048576");
                bank_reported = true;
            }
            // Patches with errors are stored too, so the program numbers of the patches after them
            // do not shift.
            song.patches.push_back(pm);
        }
    }

    // The bounded check's reason for an image of default settings with this
    // bank or speech block, which the source gives as bytes; empty when it
    // passes.
    std::string check_alone(const std::vector<uint8_t>* bank, const std::vector<uint8_t>* block) {
        SongModel alone;
        // read_globals has already run, so the trial image carries the song's own globals.
        alone.globals = song.globals;
        // Without a bank, the trial song gets one default patch, so the check still meets a bank.
        if (bank) alone.raw_bank = *bank;
        else alone.patches.resize(1);
        if (block) {
            alone.has_speech_block = true;
            alone.raw_speech_block = *block;
        }
        std::vector<uint8_t> image;
        std::string why;
        // An encoding failure gives its reason first. Otherwise song_check decides, and a null
        // result from it means the image is accepted.
        if (!image_encode(alone, image, why)) return why;
        const char* refused = song_check(image.data(), image.size());
        return refused ? refused : "";
    }

    // 'raw' replaces the [[patch]] tables with given bytes, which must pass the player's check in
    // a trial image. 'extra' adds bytes, and the bank's total size is checked with them included.
    void read_bank(const toml::table* t) {
        if (!t) return;
        check_keys(*t, {"raw", "extra"}, "[bank]");
        std::vector<uint8_t> bytes;
        if (const toml::node* n = t->get("raw")) {
            // This conflict is reported, but the raw bytes are still read and checked.
            if (!song.patches.empty()) error(*n, "a raw bank replaces the [[patch]] tables: give one or the other");
            if (hex_bytes(*n, "raw", bytes)) {
                if (bytes.size() > max_patch_bank_size)
                    error(*n, "raw holds " + std::to_string(bytes.size()) + " bytes; the patch bank holds at most 1048576");
                else if (const std::string why = check_alone(&bytes, nullptr); !why.empty())
                    error(*n, "the player would refuse this bank: " + why);
                else
                    song.raw_bank = bytes;
            }
        }
        if (const toml::node* n = t->get("extra"))
            if (hex_bytes(*n, "extra", bytes)) {
                // The total counts the raw bank if one was accepted, otherwise the laid-out
                // [[patch]] size from read_patches.
                const uint64_t total = (song.raw_bank ? song.raw_bank->size() : bank_bytes) + bytes.size();
                if (total > max_patch_bank_size)
                    error(*n, "with extra the patch bank takes " + std::to_string(total) + " bytes; it holds at most 1048576");
                else
                    song.bank_extra = bytes;
            }
    }

    // ---- patterns ----

    // Counts events that patterns make toward the song's limit: a pattern that
    // is defined is meant to be placed. False (once with an error) past it.
    bool pattern_room(Pos p, uint64_t n) {
        // This count is separate from events, the song's count. A pattern is counted once when
        // defined, and its placements are counted again by add_events.
        if (pattern_events + n <= max_song_events) {
            pattern_events += n;
            return true;
        }
        if (!pattern_events_reported)
            error(p, "with this step the patterns make more than " + std::to_string(max_song_events) +
                         " events, the most a song holds");
        pattern_events_reported = true;
        return false;
    }

    // Splits a lane into tokens and unrolls its groups; checks bar lines. The
    // lane is first read into a flat list of items, in which each group's '('
    // knows its ')' and each ')' its repeat count, then unrolled with a stack of
    // the groups being repeated: the input drives no recursion. Every unrolled
    // step, bar line and group repeat counts toward the lane's limits, so empty
    // groups and bar lines cannot make the work unbounded either.
    bool lane_steps(const toml::node& n, const std::string& name, int64_t bar, std::vector<Token>& steps,
                    std::vector<LaneBar>& bars) {
        // A lane that is not a string makes the caller mark its pattern as failed.
        const auto* s = n.as_string();
        if (!s) {
            error(n, "the lane " + name + " is a string of steps");
            return false;
        }
        const std::string_view str = s->get();
        // One StringPlaces serves the whole lane. Items are met in order, so each place call asks
        // for a larger offset than the last.
        StringPlaces at = places(n);
        // The lane is first turned into these four kinds of items, then unrolled.
        enum Kind : uint8_t { step, bar_line, open, close };
        struct Item {
            Kind kind;
            uint32_t partner;  // '(': the index of its ')'; ')': the repeat count
            Token token;
        };
        // The items in writing order. A '(' item holds the index of its ')', and a ')' item holds
        // its repeat count.
        std::vector<Item> items;
        // Indexes of the '(' items still open, innermost last.
        std::vector<size_t> open_items;
        // Counts steps as written, before any unrolling.
        uint64_t written_steps = 0;
        const std::string too_many = "with the lane " + name + " the patterns unroll to more than " +
                                     std::to_string(max_lane_items) + " steps, bar lines and group repeats";
        size_t i = 0;
        while (i < str.size()) {
            const char c = str[i];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
                continue;
            }
            if (c == '#') {
                while (i < str.size() && str[i] != '\n') ++i;
                continue;
            }
            // Every item is unrolled at least once: a lane written longer than
            // the limit unrolls past it.
            if (lane_items + items.size() >= max_lane_items) {
                error(at.place(i), too_many);
                return false;
            }
            // A bar line is one character.
            if (c == '|') {
                items.push_back({bar_line, 0, {str.substr(i, 1), at.place(i)}});
                ++i;
            } else if (c == '(') {
                // Depth is checked as each '(' opens, so the repeat stack below never grows past
                // max_group_depth.
                if (open_items.size() >= size_t(max_group_depth)) {
                    error(at.place(i), "groups nest more than " + std::to_string(max_group_depth) + " deep");
                    return false;
                }
                open_items.push_back(items.size());
                items.push_back({open, 0, {str.substr(i, 1), at.place(i)}});
                ++i;
            } else if (c == ')') {
                // The error place is taken before i moves past the ')'.
                const size_t close_index = i;
                const Pos close_at = at.place(i);
                ++i;
                // Digits are read only while times stays below 100000. For ")*123456", for
                // example, reading stops at 123456, which the test below refuses.
                uint32_t times = 0;
                size_t j = i;
                // A ')' without '*' leaves j at i and times at 0, so every group must carry ")*N".
                if (j < str.size() && str[j] == '*') {
                    ++j;
                    while (j < str.size() && std::isdigit(static_cast<unsigned char>(str[j])) && times < 100000)
                        times = times * 10 + uint32_t(str[j++] - '0');
                }
                if (open_items.empty()) {
                    error(close_at, "')' closes no group");
                    return false;
                }
                // The case j == i + 1 is a '*' with no digit after it.
                if (j == i + 1 || times == 0 || times >= 100000) {
                    error(close_at, "a group ends with ')*N', N from 1 to 99999");
                    return false;
                }
                i = j;
                // The ')' is pushed next, so its index is items.size() here.
                items[open_items.back()].partner = uint32_t(items.size());
                open_items.pop_back();
                items.push_back({close, times, {str.substr(close_index, 1), close_at}});
            } else {
                const size_t start = i;
                // A lane that writes more steps than a lane holds unrolls to more.
                if (++written_steps > max_lane_steps) {
                    error(at.place(i), "the lane " + name + " unrolls to more than " + std::to_string(max_lane_steps) + " steps");
                    return false;
                }
                // '#' inside a token is a sharp; only where a token would start does it begin a comment.
                while (i < str.size() && !std::isspace(static_cast<unsigned char>(str[i])) && str[i] != '|' && str[i] != '(' &&
                       str[i] != ')')
                    ++i;
                items.push_back({step, 0, {str.substr(start, i - start), at.place(start)}});
            }
        }
        // Only the innermost unclosed '(' is reported.
        if (!open_items.empty()) {
            error(items[open_items.back()].token.pos, "'(' is never closed with ')*N'");
            return false;
        }
        struct Repeat {
            size_t open;
            uint32_t left;  // repeats still to come after the current one
        };
        // The groups being repeated, innermost last.
        std::vector<Repeat> repeats;
        // Counts steps since the last bar line or the start of the lane.
        uint64_t since_bar = 0;
        for (size_t k = 0; k < items.size();) {
            const Item& it = items[k];
            // Every item visit counts, repeats included, against a limit shared by all lanes of
            // all patterns. This bounds the work even for empty groups.
            if (++lane_items > max_lane_items) {
                error(it.token.pos, too_many);
                return false;
            }
            switch (it.kind) {
            case step:
                // written_steps bounded the written steps; this bounds them after unrolling.
                if (steps.size() >= max_lane_steps) {
                    error(it.token.pos, "the lane " + name + " unrolls to more than " + std::to_string(max_lane_steps) + " steps");
                    return false;
                }
                steps.push_back(it.token);
                ++since_bar;
                ++k;
                break;
            case bar_line:
                // With 'bar' given, each bar line must close exactly that many steps. Steps after
                // the last bar line are not checked.
                if (bar > 0 && since_bar != uint64_t(bar)) {
                    error(it.token.pos, "this bar of " + name + " has " + std::to_string(since_bar) + " steps, not " + std::to_string(bar));
                    return false;
                }
                // Without 'bar', the bar lengths are kept so check_bars can compare them with the
                // metre where the pattern is placed.
                if (bar <= 0) bars.push_back({since_bar, it.token.pos});
                since_bar = 0;
                ++k;
                break;
            case open:
                // left starts at the count minus one. For "(C4 .)*3", for example, left is 2: the
                // ')' jumps back twice, then pops the group, so its steps appear three times.
                repeats.push_back({k, items[it.partner].partner - 1});
                ++k;
                break;
            case close:
                if (repeats.back().left > 0) {
                    --repeats.back().left;
                    // The jump goes to the item after the '(', so the group is not pushed onto the
                    // stack again.
                    k = repeats.back().open + 1;
                } else {
                    repeats.pop_back();
                    ++k;
                }
                break;
            }
        }
        return true;
    }

    // "C4", "F#3", "Bb-1": the key of a note name (see key_of_c0), which may lie
    // outside 0 to 127; false when the text starts with no note name.
    static bool parse_key(std::string_view s, size_t& used, int& key) {
        // The semitone within the octave for each letter A to G, counted up from C.
        static const int base[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
        if (s.empty()) return false;
        // OR-ing with 0x20 lowers an ASCII letter, so "c4" reads as "C4". A 'b' after the letter
        // is still the flat, so "bb2" is B flat.
        const char l = char(s[0] | 0x20);
        if (l < 'a' || l > 'g') return false;
        key = base[l - 'a'];
        size_t i = 1;
        // For example "F#3" takes F's 5 and adds 1 to make 6, and "Bb-1" takes B's 11 and
        // subtracts 1 to make 10.
        if (i < s.size() && s[i] == '#') ++key, ++i;
        else if (i < s.size() && s[i] == 'b') --key, ++i;
        bool negative = false;
        if (i < s.size() && s[i] == '-') negative = true, ++i;
        // A letter without an octave number is no note name.
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        // Digits are read only while the octave is below 100. A longer run of digits leaves some
        // unread, which callers refuse as extra text.
        int octave = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && octave < 100) octave = octave * 10 + (s[i++] - '0');
        if (negative) octave = -octave;
        used = i;
        // "F#3" thus gives 6 + key_of_c0 + 36. A result outside 0 to 127 is left for the caller to
        // refuse.
        key += key_of_c0 + 12 * octave;
        return true;
    }

    // Each step of the notes lane is '.' (rest), '-' (hold) or one note or more joined by '+',
    // which forms a chord. The notes become PatternNotes with a step index and a length in steps.
    void read_note_lane(const toml::node& n, Pattern& pat, int64_t bar, uint8_t velocity) {
        std::vector<Token> steps;
        // The lane's bar lines go into pat.bars alongside those of the controller lanes.
        if (!lane_steps(n, "notes", bar, steps, pat.bars)) {
            pat.ok = false;
            return;
        }
        // has_notes is set even when the lane holds only rests.
        pat.has_notes = true;
        // The notes of the last chord that '-' lengthens, and by how many steps
        // so far: each note's length grows once, when the chord ends.
        std::vector<size_t> held;
        // The number of '-' steps that have followed the current chord so far.
        uint64_t held_for = 0;
        // Adds the held '-' steps to each note of the chord just ended. For example, "C4 - - ."
        // gives C4 a length of 1 + 2 = 3 steps.
        auto let_go = [&] {
            for (size_t h : held) pat.notes[h].length += held_for;
            held.clear();
            held_for = 0;
        };
        // This chooses the message for a '-' that follows a ring note or a release, which '-'
        // cannot lengthen.
        bool after_release = false;
        for (uint64_t st = 0; st < steps.size(); ++st) {
            const Token& tk = steps[st];
            if (tk.text == ".") {
                let_go();
                after_release = false;
                continue;
            }
            if (tk.text == "-") {
                // The '-' is refused, but held_for still counts it; with no note held, that
                // changes nothing.
                if (held.empty()) {
                    error(tk.pos, after_release ? "'-' cannot lengthen a release or a let-ring note" : "'-' has no note before it to lengthen");
                    pat.ok = false;
                }
                ++held_for;
                continue;
            }
            // A new note step ends the chord before it.
            let_go();
            after_release = false;
            size_t start = 0;
            // Using <= means text ending in '+' yields an empty last piece, which is reported as
            // no note. "C4+E4+G4", for example, gives three notes on one step.
            while (start <= tk.text.size()) {
                // A note and its release: two events.
                if (!pattern_room(tk.pos, 2)) {
                    // Room for two events is taken for each note, even a ring note or a release
                    // that makes one; pat.events at the end counts exactly.
                    pat.ok = false;
                    return;
                }
                // Each '+'-separated piece is read on its own.
                size_t plus = tk.text.find('+', start);
                if (plus == std::string::npos) plus = tk.text.size();
                const std::string_view one = std::string_view(tk.text).substr(start, plus - start);
                Pos p = tk.pos;
                // The column moves by the piece's byte offset in the token. This matches the
                // character count for ASCII text.
                p.column += uint32_t(start);
                size_t used = 0;
                int key = 0;
                bool ok = parse_key(one, used, key);
                // The length starts at one step and grows when '-' steps follow.
                PatternNote note{st, 1, key, velocity, false, false, p};
                size_t i = used;
                // An optional "vN" after the key sets this note's velocity in place of the
                // pattern's.
                if (ok && i < one.size() && one[i] == 'v') {
                    uint64_t v = 0;
                    size_t j = i + 1;
                    while (j < one.size() && std::isdigit(static_cast<unsigned char>(one[j]))) ++j;
                    if (j == i + 1 || !parse_number(one.substr(i + 1, j - i - 1), v)) ok = false;
                    else if (v > 127) {
                        error(p, "velocity " + std::to_string(v) + " in '" + std::string(one) + "' is out of range 0 to 127");
                        pat.ok = false;
                    } else {
                        note.velocity = uint8_t(v);
                        // "v0" makes a bare release: one event, with no length.
                        note.release_only = v == 0;
                    }
                    i = j;
                }
                if (ok && i < one.size() && one[i] == '~') {
                    note.ring = true;
                    ++i;
                }
                // The piece fails when no key was read or text is left after it, as in "C4x".
                if (!ok || i != one.size()) {
                    error(p, std::string(1, '\'').append(one).append("' is not a note (like C4, F#3, Bb2v90, C4~ or C4v0), '.', '-' or a bar line"));
                    pat.ok = false;
                } else if (key > 127) {
                    error(p, "'" + std::string(one) + "' is above G8, the highest note");
                    pat.ok = false;
                } else if (key < 0) {
                    error(p, "'" + std::string(one) + "' is below C-2, the lowest note");
                    pat.ok = false;
                } else {
                    if (note.ring && note.release_only) {
                        error(p, "'" + std::string(one) + "': a release cannot ring");
                        pat.ok = false;
                    }
                    // Ring notes and releases get length 0, so no release event is made for them
                    // when placed.
                    if (note.ring || note.release_only) {
                        note.length = 0;
                        after_release = true;
                    } else {
                        held.push_back(pat.notes.size());
                    }
                    pat.notes.push_back(note);
                }
                // plus is text.size() after the last piece, so start moves past the end and the
                // loop stops.
                start = plus + 1;
            }
        }
        // The chord at the end of the lane takes its held steps too.
        let_go();
        // The pattern's length is the longest lane seen so far.
        pat.steps = std::max<uint64_t>(pat.steps, steps.size());
    }

    // The controller lane for index k, named cc(k+1). A step holds '.' or '-' (no event), a value
    // from 0 to 127 (one event), or a ramp "A..B" followed by '-' steps.
    void read_controller_lane(const toml::node& n, Pattern& pat, int k, int64_t bar) {
        const std::string name = "cc" + std::to_string(k + 1);
        std::vector<Token> steps;
        if (!lane_steps(n, name, bar, steps, pat.bars)) {
            pat.ok = false;
            return;
        }
        std::vector<PatternValue>& out = pat.controllers[k];
        for (uint64_t st = 0; st < steps.size(); ++st) {
            const Token& tk = steps[st];
            if (tk.text == "." || tk.text == "-") continue;
            // Only the first ".." splits a ramp. Any other text fails parse_number.
            const size_t dots = tk.text.find("..");
            uint64_t a = 0, b = 0;
            if (dots == std::string::npos) {
                if (!parse_number(tk.text, a) || a > 127) {
                    error(tk.pos, "'" + std::string(tk.text) + "' is not a controller value 0 to 127, a ramp like 0..127, '.' or '-'");
                    pat.ok = false;
                } else if (!pattern_room(tk.pos, 1)) {
                    pat.ok = false;
                    return;
                } else {
                    out.push_back({st, uint8_t(a), tk.pos});
                }
                continue;
            }
            // A ramp's two ends must each read as a plain value from 0 to 127.
            if (!parse_number(tk.text.substr(0, dots), a) || !parse_number(tk.text.substr(dots + 2), b) || a > 127 || b > 127) {
                error(tk.pos, "'" + std::string(tk.text) + "' is not a ramp between two values 0 to 127");
                pat.ok = false;
                continue;
            }
            // len counts the ramp's own step plus the '-' steps after it. For "0..127 - - -", len
            // is 4.
            uint64_t len = 1;
            while (st + len < steps.size() && steps[st + len].text == "-") ++len;
            // A ramp needs at least two steps, since len − 1 is the divisor below.
            if (len < 2) {
                error(tk.pos, "a ramp needs at least one '-' step after it");
                pat.ok = false;
                continue;
            }
            // Each step of the ramp is one event, so all of them are counted before any is made.
            if (!pattern_room(tk.pos, len)) {
                pat.ok = false;
                return;
            }
            for (uint64_t i = 0; i < len; ++i) {
                // Rounded to nearest, halves away from the start value.
                const int64_t span = int64_t(b) - int64_t(a);
                // Doubling the numerator and the divisor lets the rounding below add half a step
                // exactly.
                const int64_t num = span * int64_t(i) * 2;
                const int64_t den = int64_t(len - 1) * 2;
                // For 0..127 over 4 steps the divisor is 6, giving (254 + 3) / 6 = 42, (508 + 3) /
                // 6 = 85 and (762 + 3) / 6 = 127. The values are 0, 42, 85, 127, and the last step
                // lands exactly on B.
                const int64_t q = (num + (num >= 0 ? int64_t(len - 1) : -int64_t(len - 1))) / den;
                out.push_back({st + i, uint8_t(int64_t(a) + q), tk.pos});
            }
            // The loop's ++st then lands just past the '-' steps the ramp used.
            st += len - 1;
        }
        pat.steps = std::max<uint64_t>(pat.steps, steps.size());
    }

    // Each [pattern.NAME] becomes a Pattern, even one with errors. A placement then finds it, and
    // since ok is false it reports nothing a second time.
    void read_patterns(const toml::table* t) {
        if (!t) return;
        for (auto&& [k, v] : *t) {
            const std::string name(k.str());
            Pattern pat;
            pat.pos = pos_of(k.source());
            const toml::table* pt = v.as_table();
            if (!pt) {
                error(v, "pattern '" + name + "' is a table");
                continue;
            }
            // A bad name is reported, but the pattern is still read and stored under it.
            if (!valid_name(name)) error(pos_of(k.source()), "a pattern name is made of letters, digits, '_' and '-'");
            std::vector<std::string> keys = {"step", "velocity", "bar", "steps", "notes"};
            for (int c = 1; c <= model_controllers; ++c) keys.push_back("cc" + std::to_string(c));
            // An unknown key marks the pattern failed but does not stop reading the rest of it.
            if (!check_keys(*pt, keys, "pattern '" + name + "'")) pat.ok = false;
            // The default step is a sixteenth, division / 4 ticks; at division 128 that is 32. For
            // a division below 4 the default is 1 tick, but then the check below requires 'step'
            // anyway.
            pat.step_ticks = song.division / 4 ? song.division / 4 : 1;
            if (const toml::node* n = pt->get("step")) {
                if (!duration(*n, pat.step_ticks)) pat.ok = false;
            } else if (song.division % 4) {
                error(pos_of(k.source()), "pattern '" + name + "' needs a 'step': a sixteenth is no whole number of ticks");
                pat.ok = false;
            }
            // steps is −1 until given. bar = 0 means bar lengths are not fixed.
            int64_t velocity = 100, bar = 0, steps = -1;
            if (const toml::node* n = pt->get("velocity")) if (!integer(*n, 1, 127, "velocity", velocity)) pat.ok = false;
            // 'bar' must be read before the lanes, which check each bar line against it.
            if (const toml::node* n = pt->get("bar")) if (!integer(*n, 1, 1 << 20, "bar", bar)) pat.ok = false;
            // The lanes are read before 'steps', so 'steps' can be checked against the longest
            // lane.
            if (const toml::node* n = pt->get("notes")) read_note_lane(*n, pat, bar, uint8_t(velocity));
            for (int c = 0; c < model_controllers; ++c)
                if (const toml::node* n = pt->get("cc" + std::to_string(c + 1))) read_controller_lane(*n, pat, c, bar);
            // 'steps' may lengthen a pattern with rests at its end but may not cut a lane short.
            if (const toml::node* n = pt->get("steps")) {
                if (!integer(*n, 1, int64_t(max_lane_steps), "steps", steps)) pat.ok = false;
                else if (uint64_t(steps) < pat.steps) {
                    error(*n, "steps is " + std::to_string(steps) + " but a lane has " + std::to_string(pat.steps));
                    pat.ok = false;
                } else {
                    pat.steps = uint64_t(steps);
                }
            }
            // The ok test avoids a follow-on error when a lane already failed.
            if (pat.steps == 0 && pat.ok) {
                error(pos_of(k.source()), "pattern '" + name + "' has no steps");
                pat.ok = false;
            }
            // A note with a length makes a start and a release. A ring note or a bare release
            // makes one event.
            for (const PatternNote& note : pat.notes) pat.events += note.length ? 2 : 1;
            for (const auto& lane : pat.controllers) pat.events += lane.size();
            // A later table with the same name would replace this one.
            patterns[name] = std::move(pat);
        }
    }

    // ---- channels ----

    struct ChannelLists {
        // The sort key of each list is set in finish; until then the lists are in reading order.
        std::vector<Pending> notes, programs, bends;
        // One list per controller, cc1 first.
        std::array<std::vector<Pending>, model_controllers> controllers;
        bool notes_failed = false;     // a note row or a placement had an error
        bool programs_failed = false;  // a program change had an error
    };

    // A name gives its index in patch_index. A number must be below both the patch count and 128;
    // with 3 patches, for example, programs 0 to 2 are allowed.
    bool program_value(const toml::node& n, uint8_t& out) {
        if (const auto* s = n.as_string()) {
            // Names come only from [[patch]] tables, so a song with a raw bank can give numbers
            // only.
            auto it = patch_index.find(s->get());
            if (it == patch_index.end()) {
                error(n, [&] {
                    std::vector<std::string> names;
                    for (const auto& [name, i] : patch_index) names.push_back(name);
                    std::string m = "no patch is named '" + s->get() + "'";
                    const std::vector<std::string> close = close_matches(s->get(), names);
                    if (!close.empty()) {
                        m += "; did you mean";
                        for (size_t j = 0; j < close.size(); ++j) m += (j ? ", '" : " '") + close[j] + "'";
                        m += "?";
                    }
                    return m;
                });
                return false;
            }
            // A patch at index 128 or beyond exists but cannot be selected as a program.
            if (it->second > 127) {
                error(n, "patch '" + s->get() + "' is program " + std::to_string(it->second) + ": programs go up to 127");
                return false;
            }
            out = uint8_t(it->second);
            return true;
        }
        int64_t v;
        // Counted from the song model, so a raw bank's patches count here too.
        const uint32_t count = model_patch_count(song);
        if (count == 0) {
            error(n, "a program change needs a patch, and the song has none");
            return false;
        }
        // The upper bound is the lower of 127 and count − 1.
        if (!integer(n, 0, std::min<int64_t>(127, int64_t(count) - 1), "program", v)) return false;
        out = uint8_t(v);
        return true;
    }

    bool note_value(const toml::node& n, uint8_t& out) {
        if (const auto* s = n.as_string()) {
            size_t used = 0;
            int key = 0;
            // The whole text must be one note name, with no velocity or ring suffix as a pattern
            // lane allows.
            if (!parse_key(s->get(), used, key) || used != s->get().size() || key < 0 || key > 127) {
                error(n, "'" + s->get() + "' is not a note from C-2 to G8");
                return false;
            }
            out = uint8_t(key);
            return true;
        }
        int64_t v;
        if (!integer(n, 0, 127, "note", v)) return false;
        out = uint8_t(v);
        return true;
    }

    // Reads a list of [TIME, ...] rows; `row` reads the values of one.
    template <class F>
    void event_rows(const toml::node& n, const std::string& what, size_t min_values, size_t max_values, F&& row) {
        // Each row is [TIME, value ...] with between min_values and max_values values after the
        // time.
        const toml::array* a = n.as_array();
        if (!a) {
            error(n, what + " is a list of [TIME, ...] events");
            return;
        }
        for (const toml::node& en : *a) {
            // Once the song's event limit has been reported, the rest of the rows are not read.
            if (events_reported) return;
            const toml::array* e = en.as_array();
            // The message shows the row's shape: "[TIME, VALUE]" for one value, or "[TIME, NOTE,
            // VELOCITY, LENGTH]" for notes.
            if (!e || e->size() < 1 + min_values || e->size() > 1 + max_values) {
                error(en, "an event of " + what + " is [TIME" + (min_values == 1 ? ", VALUE" : min_values == 2 ? ", NOTE, VELOCITY" : "") +
                              (max_values > min_values ? ", LENGTH" : "") + "]");
                continue;
            }
            uint64_t t;
            // A row with a bad time is skipped. row receives the absolute tick and the row's
            // place.
            if (!time(*e->get(0), t)) continue;
            // row reads values from index 1 on. The size test above guarantees they exist.
            row(t, *e, pos_of(en.source()));
        }
    }

    // Reads one [channel.N] table into sorted-to-be lists: a 'program' at tick 0, rows of
    // programs, bends, controllers and notes, and 'play' placements of patterns. The counts of
    // errors before and after mark which lists came out short.
    void read_channel(int ch, const toml::table& t, ChannelLists& l) {
        std::vector<std::string> keys = {"program", "programs", "bends", "notes", "play"};
        for (int c = 1; c <= model_controllers; ++c) keys.push_back("cc" + std::to_string(c));
        check_keys(t, keys, "[channel." + std::to_string(ch + 1) + "]");
        uint8_t v8;
        int64_t v;
        const char* const this_event = "this event";
        // Only errors raised while reading programs decide programs_failed below.
        const size_t errors_before_programs = diag.errors_found;
        // 'program' is a program change at tick 0.
        if (const toml::node* n = t.get("program"))
            if (program_value(*n, v8) && add_events(pos_of(n->source()), 1, this_event))
                l.programs.push_back({0, 1, seq++, pos_of(n->source()), v8, 0});
        if (const toml::node* n = t.get("programs"))
            event_rows(*n, "programs", 1, 1, [&](uint64_t time, const toml::array& e, Pos p) {
                if (program_value(*e.get(1), v8) && add_events(p, 1, this_event)) l.programs.push_back({time, 1, seq++, p, v8, 0});
            });
        // A program left out by an error would make the warnings about programs follow-on ones.
        l.programs_failed = diag.errors_found > errors_before_programs;
        if (const toml::node* n = t.get("bends"))
            event_rows(*n, "bends", 1, 1, [&](uint64_t time, const toml::array& e, Pos p) {
                // A bend from 0 to 16383 is split into its low and high seven bits. For example,
                // 8192 gives a = 0 and b = 64.
                if (integer(*e.get(1), 0, 16383, "a pitch bend", v) && add_events(p, 1, this_event))
                    l.bends.push_back({time, 1, seq++, p, uint8_t(v & 127), uint8_t(v >> 7)});
            });
        for (int c = 0; c < model_controllers; ++c) {
            const std::string key = "cc" + std::to_string(c + 1);
            if (const toml::node* n = t.get(key))
                event_rows(*n, key, 1, 1, [&](uint64_t time, const toml::array& e, Pos p) {
                    if (integer(*e.get(1), 0, 127, "a controller value", v) && add_events(p, 1, this_event))
                        l.controllers[c].push_back({time, 1, seq++, p, uint8_t(v), 0});
                });
        }
        // Errors from here on, placements included, mark the notes as failed.
        const uint64_t errors_before_notes = diag.errors_found;
        if (const toml::node* n = t.get("notes"))
            event_rows(*n, "notes", 2, 3, [&](uint64_t time, const toml::array& e, Pos p) {
                uint8_t key;
                // A row with a bad key or velocity is dropped whole.
                if (!note_value(*e.get(1), key) || !integer(*e.get(2), 0, 127, "velocity", v)) return;
                const uint8_t vel = uint8_t(v);
                // Without a length the row is a lone start, or a release when its velocity is 0.
                int64_t length = -1;
                if (e.size() == 4) {
                    if (!integer(*e.get(3), 1, int64_t(max_event_time), "a note length", length)) return;
                    // A length only makes sense for a start, since it adds a release after it.
                    if (vel == 0) {
                        error(*e.get(3), "a release (velocity 0) has no length");
                        return;
                    }
                    // Both terms are at most max_event_time, so their sum cannot wrap 64 bits.
                    if (time + uint64_t(length) > max_event_time) {
                        error(*e.get(3), "the note's release falls on " + past_limit(time + uint64_t(length), max_event_time));
                        return;
                    }
                }
                // A note with a length needs room for two events, counted before either is made.
                if (!add_events(p, length > 0 ? 2 : 1, this_event)) return;
                l.notes.push_back({time, 1, seq++, p, key, vel});
                // The release has class 0, so it sorts before a start at the same tick. For
                // example, [0, "C4", 100, 96] and [96, "C4", 100] give the release at 96 before
                // the new start at 96.
                if (length > 0) l.notes.push_back({time + uint64_t(length), 0, seq++, p, key, 0});
            });
        // 'play' lists placements, each with an 'at' time (0 when left out), an optional transpose
        // and a seq of pattern words.
        if (const toml::node* n = t.get("play")) {
            const toml::array* a = n->as_array();
            if (!a) {
                error(*n, "play is a list of { at = TIME, seq = \"...\" } placements");
                return;
            }
            for (const toml::node& pn : *a) {
                const toml::table* pt = pn.as_table();
                if (!pt) {
                    error(pn, "a placement is a table { at = TIME, seq = \"...\" }");
                    continue;
                }
                check_keys(*pt, {"at", "seq", "transpose"}, "a placement");
                uint64_t at = 0;
                // A placement whose 'at' or 'transpose' fails is skipped whole.
                if (const toml::node* a2 = pt->get("at")) if (!time(*a2, at)) continue;
                int64_t transpose = 0;
                if (const toml::node* tn = pt->get("transpose")) if (!integer(*tn, -127, 127, "transpose", transpose)) continue;
                const toml::node* sn = pt->get("seq");
                if (!sn || !sn->as_string()) {
                    error(pn, "a placement needs seq = \"PATTERN ...\"");
                    continue;
                }
                // place adds its events straight into this channel's lists.
                place(*sn, at, int(transpose), l);
            }
        }
        // Notes left out by errors would make this a follow-on error.
        l.notes_failed = l.notes_failed || diag.errors_found > errors_before_notes;
    }

    // The metre segment that holds a tick: the last that starts at or before it
    // (a binary search: a song may change its metre very often).
    const MetreSegment& segment_at(uint64_t tick) const {
        // The search starts after segment 0, so segment 0 is returned for any tick before the
        // second segment's start. The list must not be empty.
        const auto after = std::upper_bound(metre.segments.begin() + 1, metre.segments.end(), tick,
                                            [](uint64_t t, const MetreSegment& m) { return t < m.start_tick; });
        return *(after - 1);
    }

    // Bars closed by bar lines in a pattern without `bar` should be bars of the
    // metre the pattern is placed in.
    void check_bars(const Pattern& pat, const MetreSegment& seg) {
        // A segment that is not usable gives nothing to compare with.
        if (!seg.usable) return;
        for (const LaneBar& b : pat.bars) {
            // A bar matches when steps × step_ticks equals the metre's bar length.
            if (b.steps * pat.step_ticks == seg.bar_ticks) continue;
            // Keyed by the bar line's place, so each bar line warns once, however often its
            // pattern is placed.
            if (!warned_bars.insert({b.pos.line, b.pos.column}).second) continue;
            // 4 × division / beat_ticks is the metre's denominator. At division 128, for example,
            // a beat of 128 ticks gives 4.
            std::string m = "this bar has " + std::to_string(b.steps) + " steps (" + std::to_string(b.steps * pat.step_ticks) +
                            " ticks), but a bar of " + std::to_string(seg.beats) + "/" +
                            std::to_string(4ull * song.division / seg.beat_ticks) + " is " + std::to_string(seg.bar_ticks) + " ticks";
            // A step count is suggested only when the metre's bar is a whole number of steps.
            if (seg.bar_ticks % pat.step_ticks == 0) m += ", " + std::to_string(seg.bar_ticks / pat.step_ticks) + " steps";
            warning(b.pos, m + "; if that is meant, give the pattern bar = " + std::to_string(b.steps));
        }
    }

    // The seq string holds words "NAME" or "NAME*N". They are placed one after another from 'at',
    // each repeat moving 'at' by the pattern's length in ticks. Any error ends the rest of the
    // string.
    void place(const toml::node& sn, uint64_t at, int transpose, ChannelLists& l) {
        const std::string_view str = sn.as_string()->get();
        // One StringPlaces for the seq string. Words are met in order, so offsets only grow.
        StringPlaces where_at = places(sn);
        size_t i = 0;
        while (i < str.size()) {
            if (std::isspace(static_cast<unsigned char>(str[i]))) {
                ++i;
                continue;
            }
            const size_t start = i;
            while (i < str.size() && !std::isspace(static_cast<unsigned char>(str[i]))) ++i;
            std::string_view word = str.substr(start, i - start);
            // A word without '*' is placed once.
            uint64_t times = 1;
            const size_t star = word.find('*');
            const Pos p = where_at.place(start);
            if (star != std::string::npos) {
                // Refuses an empty count, 0, and counts above 100000. parse_number's 18-digit cap
                // keeps the product with pat.events in add_events small enough for 64 bits.
                if (!parse_number(word.substr(star + 1), times) || times == 0 || times > 100000) {
                    error(p, "'" + std::string(word) + "': repeat a pattern with NAME*N, N from 1 to 100000");
                    return;
                }
                // The name is the text before the '*'.
                word = word.substr(0, star);
            }
            auto it = patterns.find(std::string(word));
            if (it == patterns.end()) {
                error(p, [&] {
                    std::vector<std::string> names;
                    for (const auto& [name, pat] : patterns) names.push_back(name);
                    std::string m = "no pattern is named '" + std::string(word) + "'";
                    const std::vector<std::string> close = close_matches(word, names);
                    if (!close.empty()) {
                        m += "; did you mean";
                        for (size_t j = 0; j < close.size(); ++j) m += (j ? ", '" : " '") + close[j] + "'";
                        m += "?";
                    }
                    return m;
                });
                return;
            }
            const Pattern& pat = it->second;
            // Its errors are not repeated, but the channel's notes are marked failed so that no
            // follow-on warnings about notes arise.
            if (!pat.ok) {  // its errors are reported already
                l.notes_failed = true;
                return;
            }
            // The events are counted before any is made: times * events may be
            // far more than memory holds.
            if (!add_events(p, times * pat.events,
                            "placing '" + std::string(word) + "' " + std::to_string(times) + " times (" +
                                std::to_string(pat.events) + " events each)"))
                return;
            const uint64_t length = pat.steps * pat.step_ticks;  // below 2^52: steps < 2^21, step < 2^32
            // The segment last checked, so check_bars runs again only when a repeat starts in a
            // new metre segment.
            const MetreSegment* checked = nullptr;
            for (uint64_t r = 0; r < times; ++r) {
                if (const MetreSegment& seg = segment_at(at); &seg != checked) {
                    check_bars(pat, seg);
                    checked = &seg;
                }
                for (const PatternNote& n : pat.notes) {
                    // The transpose is applied per note, and a note pushed outside 0 to 127 ends
                    // the placement.
                    const int key = n.key + transpose;
                    if (key < 0 || key > 127) {
                        error(n.pos, "transposed by " + std::to_string(transpose) + " (placed at " + p_str(p) +
                                         ") this note leaves the notes C-2 to G8");
                        return;
                    }
                    // For example, placed at tick 0 with 32-tick steps, a note at step 4 with a
                    // length of 2 starts at 128 and is released at 192.
                    const uint64_t t = at + n.step * pat.step_ticks;
                    const uint64_t end = t + n.length * pat.step_ticks;
                    // end equals t for ring notes and releases. The message then says "falls on"
                    // rather than "ends on".
                    if (end > max_event_time) {
                        error(n.pos, "placed at " + p_str(p) + (r ? " (repeat " + std::to_string(r + 1) + ")" : std::string()) +
                                         ", this note " + (end > t ? "ends on " : "falls on ") + past_limit(end, max_event_time));
                        return;
                    }
                    // Events take the pattern note's place, so later errors about them point into
                    // the pattern.
                    l.notes.push_back({t, 1, seq++, n.pos, uint8_t(key), n.velocity});
                    // Ring notes and releases have length 0 and make no release.
                    if (n.length) l.notes.push_back({end, 0, seq++, n.pos, uint8_t(key), 0});
                }
                for (int c = 0; c < model_controllers; ++c)
                    for (const PatternValue& v : pat.controllers[c]) {
                        // Controller values use the same step timing as the notes.
                        const uint64_t t = at + v.step * pat.step_ticks;
                        if (t > max_event_time) {
                            error(v.pos, "placed at " + p_str(p) + (r ? " (repeat " + std::to_string(r + 1) + ")" : std::string()) +
                                             ", this value falls on " + past_limit(t, max_event_time));
                            return;
                        }
                        l.controllers[c].push_back({t, 1, seq++, v.pos, v.value, 0});
                    }
                // Past the last tick only empty repeats can follow: the sum stays
                // small enough not to wrap.
                at = std::min(at + length, max_event_time + 1);
            }
        }
    }

    // A "line:column" text for messages that name a second place.
    std::string p_str(Pos p) const { return std::to_string(p.line) + ":" + std::to_string(p.column); }

    // Orders a list and checks its time steps.
    bool finish(std::vector<Pending>& l, const std::string& what) {
        // The order is time, then class (releases first), then writing order. Since seq is unique,
        // the result does not depend on how the sort breaks ties.
        std::sort(l.begin(), l.end(), [](const Pending& a, const Pending& b) {
            if (a.time != b.time) return a.time < b.time;
            if (a.cls != b.cls) return a.cls < b.cls;
            return a.seq < b.seq;
        });
        // prev starts at tick 0, so the first event must also lie within max_time_delta of the
        // song's start.
        uint64_t prev = 0;
        for (const Pending& e : l) {
            // After the sort, e.time is never below prev, so the difference cannot wrap.
            if (e.time - prev > max_time_delta) {
                error(e.pos, what + ": this event at tick " + std::to_string(e.time) + " lies " + std::to_string(e.time - prev) +
                                 " ticks after the one before it; the format allows at most 16777215");
                return false;
            }
            prev = e.time;
        }
        return true;
    }

    // A channel plays program 0 until its first program change: say so where that
    // is probably not meant.
    void check_program(const std::string& name, Pos channel_pos, const ChannelLists& l) {
        // Only note starts (velocity above 0) count. Releases never need a program.
        const Pending* first = nullptr;
        for (const Pending& e : l.notes)
            if (e.b > 0) {
                first = &e;
                break;
            }
        if (!first) return;
        // Patch 0 is named only when it comes from [[patch]] tables; a raw bank gives no names.
        const std::string patch0 =
            !song.raw_bank && !song.patches.empty() ? "program 0, '" + song.patches[0].name + "'" : "program 0";
        // With programs present, only a note that starts before the first program change warns,
        // and only that first note.
        if (l.programs.empty())
            warning(channel_pos, name + " has notes but no program, so it plays " + patch0 +
                                     "; give it program = \"NAME\" if that is not meant");
        else if (first->time < l.programs.front().time)
            warning(first->pos, name + " plays this note before its first program change (tick " +
                                    std::to_string(l.programs.front().time) + "), with " + patch0);
    }

    // What the speech will do with channel 16's notes (speech_check.h).
    void speech_warnings(const SpeechCheck& c) {
        // Warnings are keyed by place. A pattern note placed many times gives one warning with a
        // count.
        std::map<std::pair<uint32_t, uint32_t>, std::pair<std::string, int>> at;  // one warning per place
        std::vector<Pos> order;
        for (const SpeechSkip& k : c.skipped) {
            // An index outside speech_notes has no place to report at and is skipped.
            if (k.note >= speech_notes.size()) continue;
            const PlacedNote& n = speech_notes[k.note];
            char ms[64] = "";
            // A negative next_wait_ms means there is no next '!', which leaves ms empty.
            if (k.next_wait_ms >= 0) std::snprintf(ms, sizeof ms, "%.1f ms", k.next_wait_ms);
            std::string m = "channel 16 will not sing this note: ";
            // The reasons are tried in order: an early release, a note at tick 0, a later '!',
            // then no '!' at all.
            if (k.early_release)
                m += "a note before ended before the speech came to its syllable's '_', so the speech is still in that "
                     "syllable and this note's release ends it (make the note before longer)";
            else if (n.time == 0)
                m += "at tick 0 it comes before the speech has read its text's first '!'; start the first sung note "
                     "after tick 0";
            else if (ms[0])
                m += std::string("the speech comes to its next '!' only ") + ms +
                     " after the note starts (start the note later, or end the one before sooner)";
            else
                m += "the speech comes to no further '!'";
            // A skipped syllable moves to the next note, except after an early release.
            if (!k.early_release) m += "; its syllable goes to the next note";
            // Only the first message at a place is kept. Later skips there only raise its count.
            auto [it, added] = at.insert({{n.pos.line, n.pos.column}, {m, 0}});
            ++it->second.second;
            if (added) order.push_back(n.pos);
        }
        // order keeps the first-seen order of the places, so warnings come out in play order
        // rather than the map's.
        for (const Pos& p : order) {
            const auto& [m, count] = at[{p.line, p.column}];
            warning(p, count > 1 ? m + " (" + std::to_string(count) + " times here)" : m);
        }
        for (const SpeechShortText& t : c.short_texts) {
            // A text index outside text_pos, as from a block given as bytes, is reported at the
            // [speech] table.
            const Pos p = size_t(t.text) < text_pos.size() ? text_pos[size_t(t.text)] : speech_pos;
            warning(p, "text " + std::to_string(t.text) + " has " + std::to_string(t.syllables) +
                           " syllables that wait for a note ('!'), but channel 16 sings only " + std::to_string(t.sung) +
                           (t.sung == 1 ? " note" : " notes") + " while it is selected: the rest are never sung");
        }
    }

    // Reads every [channel.N] into song.channels and returns the latest tick of any event on any
    // channel, or 0 with none.
    uint64_t read_channels(const toml::table* t) {
        uint64_t last = 0;
        if (!t) return last;
        // "1" and "01" are two keys to TOML but one channel: the one written
        // first in the file is read, the others refused.
        std::array<const toml::key*, model_channels> first{};
        for (auto&& [k, v] : *t) {
            uint64_t number = 0;
            // The first pass keeps, for each channel number, the key written earliest in the file.
            if (!parse_number(k.str(), number) || number < 1 || number > 16) continue;
            const toml::key*& f = first[number - 1];
            const Pos here = pos_of(k.source()), there = f ? pos_of(f->source()) : Pos{};
            // Earlier means a smaller line, or the same line and a smaller column.
            if (!f || here.line < there.line || (here.line == there.line && here.column < there.column)) f = &k;
        }
        // The second pass reports bad numbers and repeated channels and reads the rest.
        for (auto&& [k, v] : *t) {
            uint64_t number = 0;
            if (!parse_number(k.str(), number) || number < 1 || number > 16) {
                error(pos_of(k.source()), "channels are numbered 1 to 16, not '" + std::string(k.str()) + "'");
                continue;
            }
            // Only the key chosen in the first pass is read; the others are refused with its
            // place.
            if (first[number - 1] != &k) {
                const toml::key& f = *first[number - 1];
                error(pos_of(k.source()), "[channel." + std::string(k.str()) + "] is channel " + std::to_string(number) +
                                              " again, given first as [channel." + std::string(f.str()) + "] at " +
                                              p_str(pos_of(f.source())));
                continue;
            }
            // The place is recorded before the type check, so later gap errors can point at this
            // key.
            channel_places[number - 1] = pos_of(k.source());
            const toml::table* ct = v.as_table();
            if (!ct) {
                error(v, "channel " + std::to_string(number) + " is a table");
                continue;
            }
            const int ch = int(number) - 1;
            ChannelLists l;
            read_channel(ch, *ct, l);
            const std::string name = "channel " + std::to_string(number);
            // Every list is finished, so that each reports its own errors.
            finish(l.notes, name + " notes");
            // programs, bends and controllers are finished even when notes failed, so each list
            // reports its own errors.
            finish(l.programs, name + " programs");
            finish(l.bends, name + " bends");
            for (int c = 0; c < model_controllers; ++c) finish(l.controllers[c], name + " cc" + std::to_string(c + 1));
            // A channel with only programs, bends or controllers is an error, unless its notes
            // failed to read; in that case the missing notes are explained already.
            if (l.notes.empty() && !l.notes_failed) {
                bool any = !l.programs.empty() || !l.bends.empty();
                for (const auto& c : l.controllers) any = any || !c.empty();
                if (any) error(pos_of(k.source()), name + " has events but no notes: a channel without notes carries no events");
            } else if (!l.programs_failed) {
                check_program(name, pos_of(k.source()), l);
            }
            // Channel 16's note starts are kept in sorted order for speech_warnings, whose indexes
            // refer to them.
            if (ch == model_speech_channel)
                for (const Pending& e : l.notes)
                    if (e.b > 0) speech_notes.push_back({e.pos, e.time});
            ChannelModel& cm = song.channels[ch];
            // The lists are sorted now, so each model list is in time order.
            for (const Pending& e : l.notes) cm.notes.push_back({e.time, e.a, e.b});
            for (const Pending& e : l.programs) cm.programs.push_back({e.time, e.a});
            for (const Pending& e : l.bends) cm.bends.push_back({e.time, e.a, e.b});
            for (int c = 0; c < model_controllers; ++c)
                for (const Pending& e : l.controllers[c]) cm.controllers[c].push_back({e.time, e.a});
            // Each list's last element is its latest tick, since the lists are sorted.
            auto last_of = [&](const std::vector<Pending>& x) { if (!x.empty()) last = std::max(last, x.back().time); };
            last_of(l.notes);
            last_of(l.programs);
            last_of(l.bends);
            for (const auto& c : l.controllers) last_of(c);
        }
        return last;
    }

    // [speech] takes exactly one of 'texts', 'size' and 'block'. 'size' sets the size field with
    // no block, 'block' gives the block's bytes, and 'texts' gives the strings the block is built
    // from.
    void read_speech(const toml::table* t) {
        if (!t) return;
        speech_pos = pos_of(t->source());
        check_keys(*t, {"texts", "size", "block"}, "[speech]");
        const toml::node* texts = t->get("texts");
        const toml::node* size = t->get("size");
        const toml::node* block = t->get("block");
        // Only more than one key is refused. An empty [speech] table sets nothing.
        if (int(bool(texts)) + int(bool(size)) + int(bool(block)) > 1) {
            error(*t, "[speech] takes one of texts, block and size");
            return;
        }
        if (size) {
            int64_t v;
            if (integer(*size, 0, 0xFFFFFFFFll, "size", v)) {
                // A size of 0, or 8192 and above, is stored as the raw size field. Sizes 1 to 8191
                // are refused, since they would be read as a block.
                if (v != 0 && v <= 8191) error(*size, "a size from 1 to 8191 would be a speech block: give texts or block");
                else song.speech_size_field = uint32_t(v);
            }
        }
        if (block) {
            std::vector<uint8_t> bytes;
            // The block is tried in a trial image with default settings, as the raw bank is.
            if (hex_bytes(*block, "block", bytes)) {
                if (bytes.empty() || bytes.size() > 8191) error(*block, "a speech block holds 1 to 8191 bytes");
                else if (const std::string why = check_alone(nullptr, &bytes); !why.empty())
                    error(*block, "the player would refuse this block: " + why);
                song.has_speech_block = true;
                song.raw_speech_block = bytes;
            }
        }
        if (texts) {
            const toml::array* a = texts->as_array();
            if (!a) {
                error(*texts, "texts is a list of strings");
                return;
            }
            // has_speech_block is set before any text is read, so even an empty list makes a
            // block.
            song.has_speech_block = true;
            if (a->size() > 256) error(*texts, "at most 256 texts");
            // total starts at 4 and grows by 4 + length + 1 for each text. For example, "hi" and
            // "abc" give 4 + 7 + 8 = 19 bytes.
            size_t total = 4;
            const std::string too_long = "; the speech block holds at most 8191";
            for (const toml::node& tn : *a) {
                std::string s;
                text_pos.push_back(pos_of(tn.source()));
                if (const auto* str = tn.as_string()) {
                    s = str->get();
                    // A text that cannot fit is not read further: its size alone is the error.
                    if (total + 4 + s.size() + 1 > max_speech_block_size) {
                        error(tn, "with this text of " + std::to_string(s.size()) + " bytes the texts take " +
                                      std::to_string(total + 4 + s.size() + 1) + " bytes" + too_long);
                        return;
                    }
                    // Made only for string texts, since only they have characters to place.
                    StringPlaces at = places(tn);
                    bool printable = true;
                    // Where char is signed, bytes above 0x7F are negative and so fail the first
                    // test.
                    for (size_t i = 0; i < s.size(); ++i)
                        if (s[i] < 0x20 || s[i] > 0x7E) {
                            error(at.place(i), "a speech text holds printable ASCII only; write other bytes as { bytes = [...] }");
                            printable = false;
                            break;
                        }
                    // Notes about the text are given only for printable texts, each at the place
                    // of its offset.
                    if (printable)
                        for (const TextNote& note : speech_text_check(s)) warning(at.place(note.offset), note.message);
                } else if (const toml::table* bt = tn.as_table()) {
                    check_keys(*bt, {"bytes"}, "a speech text");
                    const toml::node* bn = bt->get("bytes");
                    const toml::array* ba = bn ? bn->as_array() : nullptr;
                    if (!ba) {
                        error(tn, "a speech text in bytes is { bytes = [...] }");
                        continue;
                    }
                    // Each byte must be 1 to 255. A refused byte is reported and left out.
                    for (const toml::node& b : *ba) {
                        int64_t v;
                        if (integer(b, 1, 255, "a speech text byte", v)) s += char(uint8_t(v));
                    }
                } else {
                    error(tn, "a speech text is a string or { bytes = [...] }");
                    continue;
                }
                // Texts in bytes are measured here. A string text was measured before it was
                // scanned, so this test catches only texts in bytes.
                total += 4 + s.size() + 1;
                if (total > max_speech_block_size) {
                    error(tn, "with this text the texts take " + std::to_string(total) + " bytes" + too_long);
                    return;
                }
                song.speech_texts.push_back(s);
            }
        }
    }
};

}  // namespace

// Resets song, parses the TOML, then runs the section readers in order. Whole-song checks follow
// only when no error was found. On success, speech warnings come from the encoded image and the
// function returns true.
bool source_read(std::string_view text, const std::string& path, SongModel& song, Diagnostics& diag) {
    // The model starts empty, so no state from an earlier read survives.
    song = SongModel{};
    toml::table root;
    // A syntax error is the only error reported, since no reader runs without a parsed table.
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        diag.errors.push_back(path + ":" + std::to_string(b.line) + ":" + std::to_string(b.column) + ": error: " +
                              std::string(e.description()));
        ++diag.errors_found;
        return false;
    }
    Reader r(path, text, diag, song);
    // Top-level keys are checked before any section, so a misspelled section name is reported at
    // its key.
    r.check_keys(root, {"song", "tempo", "globals", "patch", "bank", "pattern", "channel", "speech"}, "the song");
    // Each section that must be a table is read through this. One written in another form is
    // reported and read as absent.
    auto table_at = [&](const char* key) -> const toml::table* {
        const toml::node* n = root.get(key);
        if (!n) return nullptr;
        if (!n->as_table()) {
            r.error(*n, std::string("'") + key + "' is a table: write it as [" + key + "]");
            return nullptr;
        }
        return n->as_table();
    };
    uint64_t length = 0;
    bool has_length = false;
    const toml::node* length_node = nullptr;
    // read_song sets the division that durations need, and read_tempos then builds the metre that
    // bar-form times need. Patches must precede the bank's size checks and programs, and patterns
    // must precede channels.
    r.read_song(table_at("song"), length, has_length, length_node);
    r.read_tempos(root.get("tempo"));
    r.read_globals(table_at("globals"));
    r.read_patches(root.get("patch"));
    r.read_bank(table_at("bank"));
    r.read_patterns(table_at("pattern"));
    uint64_t last = r.read_channels(table_at("channel"));
    r.read_speech(table_at("speech"));
    // Without a 'length', the song lasts until its last event, tempo records included.
    for (const SongTempo& t : song.tempos) last = std::max(last, t.time);
    // Every event time was checked against max_event_time where it was read.
    song.length = uint32_t(last);
    // 'length' is read only now, with the metre complete. It may lie past max_event_time, up to
    // 0xFFFFFFFF.
    if (has_length && r.time(*length_node, length, 0xFFFFFFFF)) song.length = uint32_t(length);
    // The node view is empty when either key is missing, so a song needs [[patch]] tables or a raw
    // bank.
    if (!root.get("patch") && !(root["bank"]["raw"].node()))
        r.error(Pos{1, 1}, "the song has no [[patch]]: every channel starts on program 0, so a song needs one");
    // Gaps are checked only on a song without errors, since the check needs the whole song.
    if (diag.errors_found == 0) {
        // The time from one event to the next, which only the whole song shows.
        GapFault gap;
        if (!song_check_gaps(song, gap)) {
            // A gap is reported at its channel's key, at the tempo record's 'at', or at the file's
            // start.
            const Pos place = gap.channel >= 0 ? r.channel_places[size_t(gap.channel)]
                              : gap.tempo >= 0 ? r.tempo_places[size_t(gap.tempo)]
                                               : Pos{1, 1};
            r.error(place, (gap.channel >= 0 ? "channel " + std::to_string(gap.channel + 1) + ": " : std::string()) +
                               gap_fault_text(gap));
        }
    }
    // Appends an "and N more" line for errors and warnings past the stored ones.
    auto count_the_rest = [&] {
        if (diag.errors_found > diag.errors.size())
            diag.errors.push_back(path + ": error: and " + std::to_string(diag.errors_found - diag.errors.size()) + " more errors");
        if (diag.warnings_found > diag.warnings.size())
            diag.warnings.push_back(path + ": warning: and " + std::to_string(diag.warnings_found - diag.warnings.size()) +
                                    " more warnings");
    };
    count_the_rest();
    if (diag.errors_found) return false;
    // Each limit of the format and of the bounded check is checked with its
    // place above; this only guards against one that was missed.
    std::vector<uint8_t> image;
    std::string why;
    // song_check runs only when encoding succeeds. Either failure leaves a reason in why.
    if (image_encode(song, image, why))
        if (const char* refused = song_check(image.data(), image.size())) why = refused;
    if (!why.empty()) {
        diag.errors.push_back(path + ": error: the song cannot be stored: " + why);
        ++diag.errors_found;
        return false;
    }
    // Speech warnings need the encoded image, so they are given only for a song that can be
    // stored.
    r.speech_warnings(speech_check(song, image));
    return true;
}
