// Writes a SongModel as song source. Lists come out as absolute events in ticks, in
// their stored order, and every parameter is written, so that reading the text back
// gives the same model whatever the defaults are.
#include <cstdio>

#include "authoring/param_table.h"
#include "authoring/song_source.h"

namespace {

// Two lowercase hex digits per byte, high nibble first, so {0xAB, 0x01} gives "ab01". A line break
// goes before byte 40, 80 and so on, so each line holds 80 digits.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 40 == 0) out += "\n";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A hex blob as a TOML string; long ones as a multi-line literal, whose line breaks
// the reader skips.
std::string hex_value(const std::vector<uint8_t>& bytes) {
    // Appends, not a literal + string: GCC 12 warns falsely (-Wrestrict) on those in 32-bit builds.
    const bool long_blob = bytes.size() > 40;
    // The cut-off matches hex(): only blobs longer than 40 bytes get line breaks, so a 40-byte
    // blob stays a one-line basic string and a 41-byte one becomes a multi-line literal.
    std::string out = long_blob ? "'''\n" : "\"";
    out += hex(bytes);
    out += long_blob ? "\n'''" : "\"";
    return out;
}

// Only '"' and '\' get a backslash, so a"b becomes "a\"b". Other characters pass unchanged, which
// is why speech texts are tested with printable() first.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// True only when every character lies in 0x20..0x7E, and true for an empty string. Bytes 0x80 and
// up fail either way: below 0x20 where char is signed, above 0x7E where it is not.
bool printable(const std::string& s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

std::string param_text(const ParamInfo& p, uint8_t value) {
    if (const char* name = param_value_name(p, value)) return quoted(name);
    return std::to_string(value);
}

// One line per group: `osc1 = { mode = "sine", ... }`.
std::string groups_text(const std::vector<ParamInfo>& table, const uint8_t* bytes) {
    std::string out;
    // Each group's parameters appear in table order. `bytes` is indexed by each entry's byte
    // field, so it must reach the highest byte in the table.
    for (const std::string& g : param_groups(table)) {
        out += g + " = {";
        bool first = true;
        for (const ParamInfo& p : table) {
            if (g != p.group) continue;
            // The first entry gets a leading space and later ones a leading ", ", which keeps the
            // braces spaced evenly.
            out += std::string(first ? " " : ", ") + p.key + " = " + param_text(p, bytes[p.byte]);
            first = false;
        }
        out += " }\n";
    }
    return out;
}

// An empty list writes nothing, so its key is absent from the text. Each event is "[time, row],"
// with a trailing comma. A new indented line starts whenever i is a multiple of per_line, so with
// 8, events 0-7 share a line and event 8 starts the next.
template <class E, class F>
void event_list(std::string& out, const std::string& key, const std::vector<E>& list, int per_line, F&& row) {
    if (list.empty()) return;
    out += key + " = [";
    for (size_t i = 0; i < list.size(); ++i) {
        out += i % per_line == 0 ? "\n  " : " ";
        out += '[';
        out += std::to_string(list[i].time);
        out += ", ";
        out += row(list[i]);
        out += "],";
    }
    out += "\n]\n";
}

}  // namespace

// The octave is key/12 minus key_of_c0/12 in integer division, so keys in key_of_c0's octave get 0
// and lower octaves get negative numbers. Callers pass only notes below 128.
std::string note_name(int key) {
    static const char* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return std::string(names[key % 12]) + std::to_string(key / 12 - key_of_c0 / 12);
}

std::string source_write(const SongModel& s) {
    std::string out;
    out += "# Song source (docs/song-format.md). Every list is written as absolute\n"
           "# [TIME, ...] events in ticks and every patch parameter explicitly.\n\n";
    out += "[song]\ndivision = " + std::to_string(s.division) + "\nlength = " + std::to_string(s.length) + "\n";
    if (!s.trailing.empty()) out += "trailing = " + hex_value(s.trailing) + "\n";

    for (const SongTempo& t : s.tempos) {
        char bpm[64] = "";
        // The tempo comment is skipped when usec is 0, which avoids dividing by zero; 500000 usec
        // gives "120.00". It follows a "#", so reading ignores it.
        if (t.usec) std::snprintf(bpm, sizeof bpm, "  # %.2f quarter notes per minute", 60e6 / t.usec);
        out += "\n[[tempo]]\nat = " + std::to_string(t.time) + "\nusec = " + std::to_string(t.usec) + bpm + "\nmetre = \"" +
               std::to_string(t.numerator) + "/" + std::to_string(t.denominator) + "\"\nthird = " + std::to_string(t.third) + "\n";
    }

    out += "\n[globals]\n";
    out += groups_text(global_params(), s.globals.data());
    out += "extra = [";
    // Bytes from engine_global_count on are written as plain numbers; "extra = []" when there are
    // none.
    for (size_t i = engine_global_count; i < s.globals.size(); ++i) out += (i > engine_global_count ? ", " : "") + std::to_string(s.globals[i]);
    out += "]\n";

    const std::vector<ParamInfo>& table = patch_params();
    // The loop condition tests raw_bank, so no patch is written while a raw bank stands in for
    // them. The program comment is the patch's index.
    for (size_t i = 0; !s.raw_bank && i < s.patches.size(); ++i) {
        const PatchModel& p = s.patches[i];
        out += "\n[[patch]]  # program " + std::to_string(i) + "\nname = " + quoted(p.name) + "\npolyphony = " +
               std::to_string(p.polyphony) + "\n";
        out += groups_text(table, p.params.data());
        out += "mod = [";
        for (const PatchMod& m : p.mods) {
            const char* src = mod_source_name(m.source);
            std::string dst = std::to_string(m.destination);
            // The destination becomes "group.key" of the table entry at that byte, and the last
            // matching entry wins. With no match it stays a number.
            for (const ParamInfo& q : table)
                if (q.byte == m.destination) dst = quoted(std::string(q.group) + "." + q.key);
            out += "\n  { from = " + (src ? quoted(src) : std::to_string(m.source)) + ", to = " + dst +
                   ", amount = " + std::to_string(m.amount) + " },";
        }
        out += p.mods.empty() ? "]\n" : "\n]\n";
    }
    // The section appears for a raw bank, for extra bank bytes, or both.
    if (s.raw_bank || !s.bank_extra.empty()) {
        out += "\n[bank]\n";
        if (s.raw_bank) out += "raw = " + hex_value(*s.raw_bank) + "\n";
        if (!s.bank_extra.empty()) out += "extra = " + hex_value(s.bank_extra) + "\n";
    }

    for (int ch = 0; ch < model_channels; ++ch) {
        const ChannelModel& c = s.channels[ch];
        // A channel with no notes is left out whole, along with its programs, bends and
        // controllers.
        if (c.notes.empty()) continue;
        out += "\n[channel." + std::to_string(ch + 1) + "]\n";
        event_list(out, "programs", c.programs, 8, [&](const SongProgram& e) {
            // The patch name is used only when patches are written and the index names one;
            // otherwise the program number is written.
            if (!s.raw_bank && e.program < s.patches.size()) return quoted(s.patches[e.program].name);
            return std::to_string(e.program);
        });
        // Two 7-bit halves joined into one value: lsb 0 and msb 64 give 8192.
        event_list(out, "bends", c.bends, 8, [](const SongBend& e) { return std::to_string(e.lsb | e.msb << 7); });
        for (int k = 0; k < model_controllers; ++k)
            event_list(out, "cc" + std::to_string(k + 1), c.controllers[k], 10,
                       [](const SongControl& e) { return std::to_string(e.value); });
        event_list(out, "notes", c.notes, 6, [](const SongNote& e) {
            return (e.note < 128 ? quoted(note_name(e.note)) : std::to_string(e.note)) + ", " + std::to_string(e.velocity);
        });
    }

    // The header serves three exclusive cases below: a raw block, a list of texts, or only a size
    // field.
    if (s.has_speech_block || s.speech_size_field) out += "\n[speech]\n";
    if (s.has_speech_block && s.raw_speech_block) {
        out += "block = " + hex_value(*s.raw_speech_block) + "\n";
    } else if (s.has_speech_block) {
        out += "texts = [";
        for (const std::string& t : s.speech_texts) {
            out += "\n  ";
            if (printable(t)) {
                out += quoted(t);
            } else {
                out += "{ bytes = [";
                // The uint8_t cast writes bytes as 0..255 even where char is signed, e.g. 233
                // rather than -23.
                for (size_t i = 0; i < t.size(); ++i) out += (i ? ", " : "") + std::to_string(uint8_t(t[i]));
                out += "] }";
            }
            out += ",";
        }
        out += s.speech_texts.empty() ? "]\n" : "\n]\n";
    } else if (s.speech_size_field) {
        out += "size = " + std::to_string(s.speech_size_field) + "\n";
    }
    return out;
}
