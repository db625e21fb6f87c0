// The lane notation and the patterns written in it: lanes unrolled into steps,
// notes and controller values read from them, and patterns placed on channels.
#include "authoring/source_reader.h"

namespace source_reading {

// Counts the events the pattern lanes make, kept apart from the placement total in add_events but
// held to the same max_song_events; its error also comes only once.
bool Reader::pattern_room(Pos p, uint64_t n) {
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

// Unrolls a lane in two passes. The first splits the string into steps, bar lines and group
// brackets and checks that the brackets pair up; the second walks the items, jumping back for each
// repeat. lane_items is a member summed over every lane read, so the limit holds for the whole
// song. bars gets each bar's step count only when bar is 0 or less.
bool Reader::lane_steps(const toml::node& n, const std::string& name, int64_t bar, std::vector<Token>& steps,
                std::vector<LaneBar>& bars) {
    const auto* s = n.as_string();
    if (!s) {
        error(n, "the lane " + name + " is a string of steps");
        return false;
    }
    const std::string_view str = s->get();
    StringPlaces at = places(n);
    enum Kind : uint8_t { step, bar_line, open, close };
    struct Item {
        Kind kind;
        uint32_t partner;  // '(': the index of its ')'; ')': the repeat count
        Token token;
    };
    std::vector<Item> items;
    std::vector<size_t> open_items;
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
        if (c == '|') {
            items.push_back({bar_line, 0, {str.substr(i, 1), at.place(i)}});
            ++i;
        } else if (c == '(') {
            if (open_items.size() >= size_t(max_group_depth)) {
                error(at.place(i), "groups nest more than " + std::to_string(max_group_depth) + " deep");
                return false;
            }
            open_items.push_back(items.size());
            items.push_back({open, 0, {str.substr(i, 1), at.place(i)}});
            ++i;
        } else if (c == ')') {
            const size_t close_index = i;
            const Pos close_at = at.place(i);
            ++i;
            uint32_t times = 0;
            size_t j = i;
            if (j < str.size() && str[j] == '*') {
                ++j;
                // The digit loop stops once times reaches 100000, so a long run of digits cannot
                // overflow; the check below rejects that count.
                while (j < str.size() && std::isdigit(static_cast<unsigned char>(str[j])) && times < 100000)
                    times = times * 10 + uint32_t(str[j++] - '0');
            }
            if (open_items.empty()) {
                error(close_at, "')' closes no group");
                return false;
            }
            // With no '*', j stays at i and times stays 0; j == i + 1 means a '*' with no digit.
            // So ")", ")*" and ")*0" are all rejected.
            if (j == i + 1 || times == 0 || times >= 100000) {
                error(close_at, "a group ends with ')*N', N from 1 to 99999");
                return false;
            }
            i = j;
            // The stack pairs each ')' with the innermost open '('. The open item learns the index
            // of its close, and the close item keeps the count in the same field.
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
    if (!open_items.empty()) {
        error(items[open_items.back()].token.pos, "'(' is never closed with ')*N'");
        return false;
    }
    struct Repeat {
        size_t open;
        uint32_t left;  // repeats still to come after the current one
    };
    // Each group being repeated has an entry here: the index of its '(' and the repeats it still
    // owes.
    std::vector<Repeat> repeats;
    uint64_t since_bar = 0;
    // Example: "(C4 .)*3" is the items open, C4, ., close(3). The walk visits open once and C4, .,
    // close three times, giving the steps C4 . C4 . C4 . and adding 10 to lane_items.
    for (size_t k = 0; k < items.size();) {
        const Item& it = items[k];
        // Every visit counts, repeats included, so nested groups are limited by what they unroll
        // to, not by what is written.
        if (++lane_items > max_lane_items) {
            error(it.token.pos, too_many);
            return false;
        }
        switch (it.kind) {
        case step:
            if (steps.size() >= max_lane_steps) {
                error(it.token.pos, "the lane " + name + " unrolls to more than " + std::to_string(max_lane_steps) + " steps");
                return false;
            }
            steps.push_back(it.token);
            ++since_bar;
            ++k;
            break;
        case bar_line:
            // With a fixed bar, each '|' must close exactly that many steps. Without one, the
            // count is kept for check_bars. Steps after the last '|' are not measured.
            if (bar > 0 && since_bar != uint64_t(bar)) {
                error(it.token.pos, "this bar of " + name + " has " + std::to_string(since_bar) + " steps, not " + std::to_string(bar));
                return false;
            }
            if (bar <= 0) bars.push_back({since_bar, it.token.pos});
            since_bar = 0;
            ++k;
            break;
        case open:
            // items[it.partner] is the close item, whose partner field is the count; one pass is
            // already under way, so left starts at the count minus one.
            repeats.push_back({k, items[it.partner].partner - 1});
            ++k;
            break;
        case close:
            if (repeats.back().left > 0) {
                --repeats.back().left;
                // Jumps to the item after the '(', so the open item is not visited again and no
                // second Repeat is pushed.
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

// Reads a note name at the start of s: a letter A to G in either case, an optional '#' or 'b', an
// optional '-', then the octave digits; used is set to the characters read. "F#3v90" gives 5 + 1 +
// 12 * 3 + key_of_c0 and used 3. The octave loop stops once the value reaches 100, and the range
// of key is left to the caller.
bool Reader::parse_key(std::string_view s, size_t& used, int& key) {
    static const int base[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (s.empty()) return false;
    const char l = char(s[0] | 0x20);
    if (l < 'a' || l > 'g') return false;
    key = base[l - 'a'];
    size_t i = 1;
    if (i < s.size() && s[i] == '#') ++key, ++i;
    else if (i < s.size() && s[i] == 'b') --key, ++i;
    bool negative = false;
    if (i < s.size() && s[i] == '-') negative = true, ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int octave = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && octave < 100) octave = octave * 10 + (s[i++] - '0');
    if (negative) octave = -octave;
    used = i;
    key += key_of_c0 + 12 * octave;
    return true;
}

// '.' rests, '-' holds the last chord one step longer, and any other step is a chord of notes
// joined by '+', each a note name with optional vN velocity and optional '~'.
void Reader::read_note_lane(const toml::node& n, Pattern& pat, int64_t bar, uint8_t velocity) {
    std::vector<Token> steps;
    if (!lane_steps(n, "notes", bar, steps, pat.bars)) {
        pat.ok = false;
        return;
    }
    pat.has_notes = true;
    // The notes of the last chord that '-' lengthens, and by how many steps
    // so far: each note's length grows once, when the chord ends.
    std::vector<size_t> held;
    uint64_t held_for = 0;
    auto let_go = [&] {
        for (size_t h : held) pat.notes[h].length += held_for;
        held.clear();
        held_for = 0;
    };
    // Set when a ring or release note is read, so that a '-' finding nothing held can say why.
    bool after_release = false;
    for (uint64_t st = 0; st < steps.size(); ++st) {
        const Token& tk = steps[st];
        if (tk.text == ".") {
            let_go();
            after_release = false;
            continue;
        }
        if (tk.text == "-") {
            if (held.empty()) {
                error(tk.pos, after_release ? "'-' cannot lengthen a release or a let-ring note" : "'-' has no note before it to lengthen");
                pat.ok = false;
            }
            // After that error held_for still grows, but let_go has no notes to lengthen.
            ++held_for;
            continue;
        }
        // A new chord ends the one before, whose notes get their length now. Example: in "C4+E4 -
        // - ." both notes start at step 0 with length 1, two steps are held, and '.' sets each
        // length to 3.
        let_go();
        after_release = false;
        size_t start = 0;
        // Splits on '+': after the last part plus is the text size, start goes one past it and the
        // loop ends. An empty part, as in "C4+", fails parse_key and is reported.
        while (start <= tk.text.size()) {
            // A note and its release: two events.
            if (!pattern_room(tk.pos, 2)) {
                pat.ok = false;
                return;
            }
            size_t plus = tk.text.find('+', start);
            if (plus == std::string::npos) plus = tk.text.size();
            const std::string_view one = std::string_view(tk.text).substr(start, plus - start);
            Pos p = tk.pos;
            // Points the position at this part of the chord.
            p.column += uint32_t(start);
            size_t used = 0;
            int key = 0;
            bool ok = parse_key(one, used, key);
            PatternNote note{st, 1, key, velocity, false, false, p};
            size_t i = used;
            if (ok && i < one.size() && one[i] == 'v') {
                uint64_t v = 0;
                size_t j = i + 1;
                while (j < one.size() && std::isdigit(static_cast<unsigned char>(one[j]))) ++j;
                // Only the digits go to parse_number, so a 'v' with no digit makes no note;
                // velocity 0 makes a release-only note.
                if (j == i + 1 || !parse_number(one.substr(i + 1, j - i - 1), v)) ok = false;
                else if (v > 127) {
                    error(p, "velocity " + std::to_string(v) + " in '" + std::string(one) + "' is out of range 0 to 127");
                    pat.ok = false;
                } else {
                    note.velocity = uint8_t(v);
                    note.release_only = v == 0;
                }
                i = j;
            }
            if (ok && i < one.size() && one[i] == '~') {
                note.ring = true;
                ++i;
            }
            // Anything left after the name, velocity and '~' makes the whole part no note.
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
                // Ring and release notes take no length and are never held, so they make one event
                // where a held note makes two.
                if (note.ring || note.release_only) {
                    note.length = 0;
                    after_release = true;
                } else {
                    held.push_back(pat.notes.size());
                }
                pat.notes.push_back(note);
            }
            start = plus + 1;
        }
    }
    let_go();
    // A pattern is as long as its longest lane.
    pat.steps = std::max<uint64_t>(pat.steps, steps.size());
}

// A number sets a value on its step; a ramp a..b followed by '-' steps spreads values over them;
// '.' or a lone '-' sets nothing.
void Reader::read_controller_lane(const toml::node& n, Pattern& pat, int k, int64_t bar) {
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
        if (!parse_number(tk.text.substr(0, dots), a) || !parse_number(tk.text.substr(dots + 2), b) || a > 127 || b > 127) {
            // Appended, not a literal + string: GCC 12 warns falsely (-Wrestrict) on that in 32-bit builds.
            std::string message = "'";
            message.append(tk.text).append("' is not a ramp between two values 0 to 127");
            error(tk.pos, message);
            pat.ok = false;
            continue;
        }
        uint64_t len = 1;
        while (st + len < steps.size() && steps[st + len].text == "-") ++len;
        if (len < 2) {
            error(tk.pos, "a ramp needs at least one '-' step after it");
            pat.ok = false;
            continue;
        }
        if (!pattern_room(tk.pos, len)) {
            pat.ok = false;
            return;
        }
        // Example: "0..10 - - -" has len 4; q comes to 0, (20+3)/6 = 3, (40+3)/6 = 7 and (60+3)/6
        // = 10, so the steps get 0, 3, 7 and 10, ending exactly on b.
        for (uint64_t i = 0; i < len; ++i) {
            // Rounded to nearest, halves away from the start value.
            const int64_t span = int64_t(b) - int64_t(a);
            const int64_t num = span * int64_t(i) * 2;
            const int64_t den = int64_t(len - 1) * 2;
            const int64_t q = (num + (num >= 0 ? int64_t(len - 1) : -int64_t(len - 1))) / den;
            out.push_back({st + i, uint8_t(int64_t(a) + q), tk.pos});
        }
        // Skips the '-' steps the ramp used; the loop's ++st then moves past the last of them.
        st += len - 1;
    }
    pat.steps = std::max<uint64_t>(pat.steps, steps.size());
}

// Stores each entry under its name. A pattern with errors is still stored, with ok false, so
// placing it is not reported as an unknown name as well.
void Reader::read_patterns(const toml::table* t) {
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
        // A bad name is reported, but the pattern is still read.
        if (!valid_name(name)) error(pos_of(k.source()), "a pattern name is made of letters, digits, '_' and '-'");
        std::vector<std::string> keys = {"step", "velocity", "bar", "steps", "notes"};
        for (int c = 1; c <= model_controllers; ++c) keys.push_back("cc" + std::to_string(c));
        if (!check_keys(*pt, keys, "pattern '" + name + "'")) pat.ok = false;
        // By default a step is division / 4 ticks, or 1 tick when division is below 4: with
        // division 96, that is 24.
        pat.step_ticks = song.division / 4 ? song.division / 4 : 1;
        if (const toml::node* n = pt->get("step")) {
            if (!duration(*n, pat.step_ticks)) pat.ok = false;
        } else if (song.division % 4) {
            error(pos_of(k.source()), "pattern '" + name + "' needs a 'step': a sixteenth is no whole number of ticks");
            pat.ok = false;
        }
        // bar 0 means no fixed bar length. velocity and bar are read before the lanes, which are
        // given them.
        int64_t velocity = 100, bar = 0, steps = -1;
        if (const toml::node* n = pt->get("velocity")) if (!integer(*n, 1, 127, "velocity", velocity)) pat.ok = false;
        if (const toml::node* n = pt->get("bar")) if (!integer(*n, 1, 1 << 20, "bar", bar)) pat.ok = false;
        if (const toml::node* n = pt->get("notes")) read_note_lane(*n, pat, bar, uint8_t(velocity));
        for (int c = 0; c < model_controllers; ++c)
            if (const toml::node* n = pt->get("cc" + std::to_string(c + 1))) read_controller_lane(*n, pat, c, bar);
        // steps is read after the lanes, since it may only lengthen the pattern: it must be at
        // least the longest lane.
        if (const toml::node* n = pt->get("steps")) {
            if (!integer(*n, 1, int64_t(max_lane_steps), "steps", steps)) pat.ok = false;
            else if (uint64_t(steps) < pat.steps) {
                error(*n, "steps is " + std::to_string(steps) + " but a lane has " + std::to_string(pat.steps));
                pat.ok = false;
            } else {
                pat.steps = uint64_t(steps);
            }
        }
        if (pat.steps == 0 && pat.ok) {
            error(pos_of(k.source()), "pattern '" + name + "' has no steps");
            pat.ok = false;
        }
        // A note with a length makes two events, a ring or release note one, and each controller
        // value one; place multiplies this total by the repeat count.
        for (const PatternNote& note : pat.notes) pat.events += note.length ? 2 : 1;
        for (const auto& lane : pat.controllers) pat.events += lane.size();
        patterns[name] = std::move(pat);
    }
}

// Warns for each bar line whose bar, in ticks, differs from the bar of the metre segment;
// warned_bars holds the positions already warned, so repeats and later placements add no second
// warning.
void Reader::check_bars(const Pattern& pat, const MetreSegment& seg) {
    if (!seg.usable) return;
    for (const LaneBar& b : pat.bars) {
        if (b.steps * pat.step_ticks == seg.bar_ticks) continue;
        if (!warned_bars.insert({b.pos.line, b.pos.column}).second) continue;
        // The metre is shown as beats over 4 * division / beat_ticks: with division 96 and
        // beat_ticks 48, that is beats/8.
        std::string m = "this bar has " + std::to_string(b.steps) + " steps (" + std::to_string(b.steps * pat.step_ticks) +
                        " ticks), but a bar of " + std::to_string(seg.beats) + "/" +
                        std::to_string(4ull * song.division / seg.beat_ticks) + " is " + std::to_string(seg.bar_ticks) + " ticks";
        // Example: with step_ticks 24 and a bar of 288 ticks, a bar written with 16 steps (384
        // ticks) gets ", 12 steps" and the hint bar = 16.
        if (seg.bar_ticks % pat.step_ticks == 0) m += ", " + std::to_string(seg.bar_ticks / pat.step_ticks) + " steps";
        warning(b.pos, m + "; if that is meant, give the pattern bar = " + std::to_string(b.steps));
    }
}

// Places each word of the string, a pattern name with an optional *N, from tick at onward,
// transposed, into l. sn must hold a string: the result of as_string is not checked here. An error
// in any word ends the whole string.
void Reader::place(const toml::node& sn, uint64_t at, int transpose, ChannelLists& l) {
    const std::string_view str = sn.as_string()->get();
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
        uint64_t times = 1;
        const size_t star = word.find('*');
        const Pos p = where_at.place(start);
        if (star != std::string::npos) {
            // A count of 0, over 100000, or missing after '*' is rejected.
            if (!parse_number(word.substr(star + 1), times) || times == 0 || times > 100000) {
                error(p, "'" + std::string(word) + "': repeat a pattern with NAME*N, N from 1 to 100000");
                return;
            }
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
        const MetreSegment* checked = nullptr;
        for (uint64_t r = 0; r < times; ++r) {
            // Bars are checked again only when a repeat starts in another metre segment than the
            // one last checked.
            if (const MetreSegment& seg = segment_at(at); &seg != checked) {
                check_bars(pat, seg);
                checked = &seg;
            }
            for (const PatternNote& n : pat.notes) {
                const int key = n.key + transpose;
                if (key < 0 || key > 127) {
                    error(n.pos, "transposed by " + std::to_string(transpose) + " (placed at " + p_str(p) +
                                     ") this note leaves the notes C-2 to G8");
                    return;
                }
                // Example: with step_ticks 24, a note at step 4 with length 3, placed at 384,
                // starts at 480 and ends at 552.
                const uint64_t t = at + n.step * pat.step_ticks;
                const uint64_t end = t + n.length * pat.step_ticks;
                if (end > max_event_time) {
                    error(n.pos, "placed at " + p_str(p) + (r ? " (repeat " + std::to_string(r + 1) + ")" : std::string()) +
                                     ", this note " + (end > t ? "ends on " : "falls on ") + past_limit(end, max_event_time));
                    return;
                }
                // seq numbers the events in the order they are made; the second entry follows only
                // for a note with a length, so ring and release-only notes make one entry.
                l.notes.push_back({t, 1, seq++, n.pos, uint8_t(key), n.velocity});
                if (n.length) l.notes.push_back({end, 0, seq++, n.pos, uint8_t(key), 0});
            }
            for (int c = 0; c < model_controllers; ++c)
                for (const PatternValue& v : pat.controllers[c]) {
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

}  // namespace source_reading
