// What the page shows about a song, from the tool's own reading of it: its length,
// where each bar starts (in frames, as `tarn render --from` counts them), its
// tempo and metre changes, the bars where its sections begin, and per channel the notes it plays (spans in frames for
// the timeline's strips) and the patch its first note plays, named where the song
// came from source. Returned as JSON by web_song_facts, which the page's tool
// worker calls beside the commands it runs. For the patch editor, web_controls
// describes every parameter of a patch or of the globals: its group and name as the
// song source spells them, its named values, and what its value means in physical
// units, all from the tables the source reader and `tarn dump --units` use.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>

#include "authoring/image_codec.h"
#include "authoring/param_table.h"
#include "authoring/param_units.h"
#include "authoring/song_source.h"
#include "builtin_source.h"
#include "song_facts.h"
#include "song_file.h"

namespace {

// Bars beyond this many are left off the list: the timeline draws no more.
constexpr uint64_t max_listed_bars = 20000;
// Note spans closer than this many frames apart (a tenth of a second) draw as one.
constexpr uint64_t span_join_frames = tool_rate / 10;
constexpr size_t max_spans = 4000;  // per channel

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The patch names of a source, by program number; none when it does not read.
std::vector<std::string> source_patch_names(const std::string& text, const std::string& name) {
    SongModel model;
    Diagnostics diag;
    std::vector<std::string> names;
    if (!source_read(text, name, model, diag)) return names;
    for (const PatchModel& p : model.patches) names.push_back(p.name);
    return names;
}

void append_channel(std::string& out, const SongModel& model, const SongFacts& facts, int c,
                    const std::vector<std::string>& names) {
    const ChannelModel& ch = model.channels[c];
    // Where notes sound: from each note's start to its release (or the song's end).
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    std::vector<int64_t> held(128, -1);
    uint64_t first_note = UINT64_MAX;
    for (const SongNote& n : ch.notes) {
        if (n.note > 127) continue;
        if (n.velocity > 0) {
            first_note = std::min(first_note, n.time);
            if (held[n.note] < 0) held[n.note] = int64_t(n.time);
        } else if (held[n.note] >= 0) {
            spans.emplace_back(uint64_t(held[n.note]), n.time);
            held[n.note] = -1;
        }
    }
    const uint64_t end_tick = std::max<uint64_t>(facts.length_ticks, facts.last_event_time);
    for (const int64_t t : held)
        if (t >= 0) spans.emplace_back(uint64_t(t), end_tick);
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<uint64_t, uint64_t>> frames;
    for (const auto& [from, to] : spans) {
        const uint64_t a = song_frame_of_tick(facts, from), b = std::max(a, song_frame_of_tick(facts, to));
        if (!frames.empty() && a <= frames.back().second + span_join_frames)
            frames.back().second = std::max(frames.back().second, b);
        else if (frames.size() < max_spans)
            frames.emplace_back(a, b);
    }
    int program = -1;
    for (const SongProgram& p : ch.programs)
        if (program < 0 || p.time <= first_note) program = p.program;
    out += "{\"notes\":" + std::to_string(facts.channels[c].notes) + ",\"program\":" + std::to_string(program);
    out += ",\"patch\":";
    out += program >= 0 && size_t(program) < names.size() && !names[size_t(program)].empty()
               ? json_string(names[size_t(program)])
               : "null";
    out += ",\"spans\":[";
    for (size_t i = 0; i < frames.size(); ++i)
        out += (i ? ",[" : "[") + std::to_string(frames[i].first) + "," + std::to_string(frames[i].second) + "]";
    out += "]}";
}

// The bars where the song's sections begin. A song image keeps no names or marks
// for its parts, and its source's comments are free text, so the sections are the
// phrases that most music is built of: eight bars each (four in songs shorter than
// 32 bars) counted from bar 1, and a new one from each bar where the tempo or the
// metre changes, the count starting again there.
std::vector<uint64_t> section_bars(const SongModel& model, const SongFacts& facts) {
    const uint64_t phrase = facts.bars < 32 ? 4 : 8;
    std::vector<uint64_t> changes;
    const SongTempo* before = nullptr;
    for (const SongTempo& t : model.tempos) {
        const bool differs = !before || t.usec != before->usec || t.numerator != before->numerator ||
                             t.denominator != before->denominator;
        before = &t;
        BarPosition at{};
        std::string why;
        if (differs && metre_position(facts.metre, t.time, at, why)) changes.push_back(at.bar);
    }
    std::vector<uint64_t> starts;
    size_t next = 0;
    for (uint64_t bar = 1, from = 1; bar <= facts.bars && starts.size() < max_listed_bars; ++bar) {
        bool change = false;
        while (next < changes.size() && changes[next] <= bar) change |= changes[next++] == bar;
        if (change) from = bar;
        if (bar == 1 || change || (bar - from) % phrase == 0) starts.push_back(bar);
    }
    return starts;
}

std::string facts_json(const std::string& song_path, const std::string& source_path) {
    SongFile song;
    std::string error;
    if (!song_load(song_path, song, error)) return "{\"error\":" + json_string(error) + "}";
    SongFacts facts;
    SongModel model;
    if (!song_facts(song, facts) || !image_decode(song.data, song.size, model, error))
        return "{\"error\":" + json_string(song.name + ": refused by the reader") + "}";

    std::vector<std::string> names;
    if (song_path.empty()) {
        names = source_patch_names(builtin_source_text, builtin_source_path);
    } else if (!source_path.empty()) {
        std::vector<uint8_t> text;
        std::string name;
        if (input_load(source_path, max_source_bytes, name, text, error))
            names = source_patch_names(std::string(text.begin(), text.end()), name);
    }

    std::string out = "{\"frames\":" + std::to_string(facts.last_event_frame);
    out += ",\"lengthFrames\":" + std::to_string(facts.length_frames);
    out += ",\"division\":" + std::to_string(model.division);
    out += ",\"barsText\":" + json_string(song_bars_text(facts));
    out += ",\"barsUnknown\":" + json_string(facts.bars_unknown);
    // Per bar, the first frame of each of its beats; then the frame where the bar
    // after the last begins.
    out += ",\"bars\":[";
    uint64_t end_frame = 0;
    if (facts.bars_unknown.empty()) {
        const uint64_t n = std::min(facts.bars, max_listed_bars);
        for (uint64_t b = 1; b <= n + 1; ++b) {
            uint64_t tick = 0;
            std::string why;
            BarPosition at{};
            if (metre_tick(facts.metre, b, 1, 0, tick, why) != MetreFault::none ||
                !metre_position(facts.metre, tick, at, why))
                break;
            end_frame = song_frame_of_tick(facts, tick);
            if (b > n) break;
            out += b > 1 ? ",[" : "[";
            for (uint32_t beat = 1; beat <= at.beats; ++beat) {
                if (metre_tick(facts.metre, b, beat, 0, tick, why) != MetreFault::none) break;
                out += (beat > 1 ? "," : "") + std::to_string(song_frame_of_tick(facts, tick));
            }
            out += "]";
        }
    }
    out += "],\"barsEnd\":" + std::to_string(end_frame);
    out += ",\"sections\":[";
    if (facts.bars_unknown.empty()) {
        const std::vector<uint64_t> starts = section_bars(model, facts);
        for (size_t i = 0; i < starts.size(); ++i) out += (i ? "," : "") + std::to_string(starts[i]);
    }
    out += "]";
    out += ",\"tempos\":[";
    for (size_t i = 0; i < model.tempos.size(); ++i) {
        const SongTempo& t = model.tempos[i];
        char bpm[32];
        std::snprintf(bpm, sizeof bpm, "%.2f", t.usec ? 60e6 / t.usec : 0.0);
        out += std::string(i ? "," : "") + "{\"frame\":" + std::to_string(song_frame_of_tick(facts, t.time)) +
               ",\"bpm\":" + bpm + ",\"metre\":\"" + std::to_string(t.numerator) + "/" +
               std::to_string(t.denominator) + "\"}";
    }
    out += "],\"channels\":[";
    for (int c = 0; c < song_channels; ++c) {
        if (c) out += ",";
        append_channel(out, model, facts, c, names);
    }
    out += "]}";
    return out;
}

std::string g_facts;
std::string g_controls;
std::string g_source;

std::string control_json(const char* group, const std::string& key, int byte, int value, const std::string& unit,
                         const std::vector<std::pair<std::string, int>>& names) {
    std::string out = "{\"group\":" + json_string(group) + ",\"key\":" + json_string(key) +
                      ",\"byte\":" + std::to_string(byte) + ",\"value\":" + std::to_string(value) +
                      ",\"unit\":" + json_string(unit) + ",\"names\":[";
    for (size_t i = 0; i < names.size(); ++i)
        out += std::string(i ? "," : "") + "[" + json_string(names[i].first) + "," + std::to_string(names[i].second) + "]";
    return out + "]}";
}

// A patch's bytes are its 88 parameters, its polyphony, its count of modulation
// entries and the entries (source, amount, destination); the globals are 22 bytes.
std::string controls_json(const uint8_t* bytes, bool patch) {
    const std::vector<ParamInfo>& table = patch ? patch_params() : global_params();
    std::string out = "[";
    for (size_t i = 0; i < table.size(); ++i) {
        const ParamInfo& p = table[i];
        std::vector<std::pair<std::string, int>> names;
        if (p.names)
            for (const ValueName* n = p.names; n->name; ++n) names.emplace_back(n->name, n->value);
        out += (i ? "," : "") + control_json(p.group, p.key, p.byte, bytes[p.byte],
                                             patch ? units_patch_text(bytes, p.byte) : units_global_text(bytes, p.byte),
                                             names);
    }
    if (patch) {
        out += "," + control_json("voice", "polyphony", patch_param_count, bytes[patch_param_count], "voices", {});
        std::vector<std::pair<std::string, int>> sources, destinations;
        for (int v = 0; v < 13; ++v) sources.emplace_back(mod_source_name(uint8_t(v)), v);
        for (const ParamInfo& p : table) destinations.emplace_back(std::string(p.group) + "." + p.key, p.byte);
        const int entries = bytes[patch_param_count + 1];
        for (int k = 0; k < entries; ++k) {
            const int at = patch_param_count + 2 + 3 * k;
            const std::string group = "modulation " + std::to_string(k + 1);
            char factor[32];
            std::snprintf(factor, sizeof factor, "x %+.3f", (bytes[at + 1] - 64) / 64.0);
            out += "," + control_json(group.c_str(), "source", at, bytes[at], "", sources);
            out += "," + control_json(group.c_str(), "amount", at + 1, bytes[at + 1], factor, {});
            out += "," + control_json(group.c_str(), "destination", at + 2, bytes[at + 2], "", destinations);
        }
    }
    return out + "]";
}

}  // namespace

// Every parameter of a patch (patch != 0: its bytes, modulation entries included)
// or of the globals (their 22 bytes) at the values given, as JSON. Valid until the
// next call.
extern "C" EMSCRIPTEN_KEEPALIVE const char* web_controls(const uint8_t* bytes, int32_t patch) {
    g_controls = controls_json(bytes, patch != 0);
    return g_controls.c_str();
}

// The facts of the song at song_path ("" for the built-in song), its patches named
// from the source at source_path when there is one. Valid until the next call.
extern "C" EMSCRIPTEN_KEEPALIVE const char* web_song_facts(const char* song_path, const char* source_path) {
    g_facts = facts_json(song_path ? song_path : "", source_path ? source_path : "");
    return g_facts.c_str();
}

// The song at image_path as source, its patches named as in the source at
// source_path ("" for the built-in song's): how the page saves a song whose patches
// it has edited. Empty when either does not read.
extern "C" EMSCRIPTEN_KEEPALIVE const char* web_edited_source(const char* image_path, const char* source_path) {
    g_source.clear();
    SongFile song;
    SongModel model;
    std::string error;
    if (!song_load(image_path, song, error) || !image_decode(song.data, song.size, model, error)) return "";
    std::vector<std::string> names;
    if (!*source_path) {
        names = source_patch_names(builtin_source_text, builtin_source_path);
    } else {
        std::vector<uint8_t> text;
        std::string name;
        if (input_load(source_path, max_source_bytes, name, text, error))
            names = source_patch_names(std::string(text.begin(), text.end()), name);
    }
    for (size_t i = 0; i < model.patches.size() && i < names.size(); ++i) model.patches[i].name = names[i];
    g_source = source_write(model);
    return g_source.c_str();
}
