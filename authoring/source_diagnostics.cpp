// The source reader's messages, with the file, line and column of what they are
// about, and the plain values every section reads: integers, keys, hex bytes.
#include "authoring/source_reader.h"

namespace source_reading {

std::string Reader::where(Pos p) const {
    return path + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": ";
}

void Reader::warning(Pos p, const std::string& m) {
    // The count before this warning is compared, so every warning is counted but only the first
    // max_messages are kept: with a limit of 2, the third is counted and dropped.
    if (diag.warnings_found++ < max_messages) diag.warnings.push_back(where(p) + "warning: " + m);
}

// Keeps a running total against max_song_events. On overflow the total stays unchanged, the error
// is reported only once however many calls fail after it, and false tells the caller to make
// nothing.
bool Reader::add_events(Pos p, uint64_t n, const std::string& what) {
    if (events + n <= max_song_events) {
        events += n;
        return true;
    }
    if (!events_reported)
        error(p, what + " makes more than " + std::to_string(max_song_events) + " events in the song, the most a song holds");
    events_reported = true;
    return false;
}

size_t Reader::line_offset(uint32_t line) {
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

StringPlaces Reader::places(const toml::node& n) {
    const Pos p = pos_of(n.source());
    // Starts from the line's first byte; the 1-based column is then walked one character at a
    // time.
    size_t at = line_offset(p.line);
    // Columns count characters: UTF-8 continuation bytes take none.
    for (uint32_t c = 1; c < p.column && at < text.size(); ++c) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return StringPlaces(text, at, p);
}

// Accepts only a TOML integer from lo to hi, both ends included; on failure out keeps its old
// value and the error names what.
bool Reader::integer(const toml::node& n, int64_t lo, int64_t hi, const std::string& what, int64_t& out) {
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
    out = x;
    return true;
}

void Reader::unknown_key(const toml::key& k, const std::vector<std::string>& allowed, const std::string& where_in) {
    // Suggestions come from close_matches: one reads "; did you mean 'a'?", two read "; did you
    // mean 'a', 'b'?", and with none the message lists every allowed key instead.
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

// Reports each unknown key in the table, not only the first, and returns false if there was any.
bool Reader::check_keys(const toml::table& t, const std::vector<std::string>& allowed, const std::string& where_in) {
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

bool Reader::hex_bytes(const toml::node& n, const std::string& what, std::vector<uint8_t>& out) {
    const auto* s = n.as_string();
    if (!s) {
        error(n, what + " must be a string of hex digits");
        return false;
    }
    std::string h;
    // Whitespace is dropped before digits are paired, so "0A 1b" reads as "0A1b" and gives the
    // bytes 10 and 27.
    for (char c : s->get())
        if (!std::isspace(static_cast<unsigned char>(c))) h += c;
    // The odd count is checked first, so out is untouched then; a bad digit found later leaves the
    // bytes before it in out.
    if (h.size() % 2) {
        error(n, what + " has an odd number of hex digits");
        return false;
    }
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        // c | 0x20 lowercases a letter, so 'A' and 'a' both give 10; anything that is no hex digit
        // gives -1.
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

}  // namespace source_reading
