// Reads song source (TOML, parsed by toml++) into a SongModel. Every value is
// checked where it is read; errors carry the file, line and column.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <toml++/toml.h>

#include "authoring/image_codec.h"
#include "authoring/param_table.h"
#include "authoring/song_source.h"
#include "authoring/speech_text.h"

namespace {

struct Pos {
    uint32_t line = 0, column = 0;
};

Pos pos_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// An event on its way into a list: the list is ordered by time, then class (0 for
// releases made by note lengths, 1 for everything else), then the order of writing.
struct Pending {
    uint64_t time;
    int cls;
    uint64_t seq;
    Pos pos;
    uint8_t a, b;
};

// A bar of the metre map: from start_tick on, bars of bar_ticks ticks numbered from
// start_bar. usable is false where the metre cannot be counted in whole ticks or a
// change falls inside a bar.
struct MetreSegment {
    uint64_t start_tick;
    uint64_t start_bar;
    uint64_t bar_ticks, beat_ticks;
    uint32_t beats;
    bool usable;
    std::string why;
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
struct Pattern {
    bool ok = true;
    uint64_t step_ticks = 0;
    uint64_t steps = 0;
    std::vector<PatternNote> notes;
    bool has_notes = false;
    std::array<std::vector<PatternValue>, model_controllers> controllers;
    Pos pos;
};

// A lane token with the place it was written.
struct Token {
    std::string text;
    Pos pos;
};

constexpr uint64_t max_lane_steps = 1u << 20;

struct Reader {
    std::string path;
    std::string_view text;
    std::vector<size_t> line_starts;
    Diagnostics& diag;
    SongModel& song;
    std::vector<MetreSegment> metre;
    std::map<std::string, size_t> patch_index;
    std::map<std::string, Pattern> patterns;
    uint64_t seq = 0;

    Reader(std::string p, std::string_view t, Diagnostics& d, SongModel& s) : path(std::move(p)), text(t), diag(d), song(s) {
        line_starts.push_back(0);
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts.push_back(i + 1);
    }

    std::string where(Pos p) const {
        return path + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": ";
    }
    void error(Pos p, const std::string& m) {
        if (diag.errors.size() < 50) diag.errors.push_back(where(p) + "error: " + m);
    }
    void error(const toml::node& n, const std::string& m) { error(pos_of(n.source()), m); }
    void warning(Pos p, const std::string& m) { diag.warnings.push_back(where(p) + "warning: " + m); }

    // ---- plain values ----

    bool integer(const toml::node& n, int64_t lo, int64_t hi, const std::string& what, int64_t& out) {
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

    void unknown_key(const toml::key& k, const std::vector<std::string>& allowed, const std::string& where_in) {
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
        error(pos_of(k.source()), m);
    }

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

    bool hex_bytes(const toml::node& n, const std::string& what, std::vector<uint8_t>& out) {
        const auto* s = n.as_string();
        if (!s) {
            error(n, what + " must be a string of hex digits");
            return false;
        }
        std::string h;
        for (char c : s->get())
            if (!std::isspace(static_cast<unsigned char>(c))) h += c;
        if (h.size() % 2) {
            error(n, what + " has an odd number of hex digits");
            return false;
        }
        out.clear();
        for (size_t i = 0; i < h.size(); i += 2) {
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

    void metre_reset() {
        metre.clear();
        metre.push_back({0, 1, 4ull * song.division, song.division, 4, true, ""});
    }

    void metre_add(uint64_t at, uint8_t num, uint8_t den) {
        MetreSegment& last = metre.back();
        const uint64_t whole = 4ull * song.division;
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
        if (seg.usable && (den == 0 || num == 0 || whole % den != 0)) {
            seg.usable = false;
            seg.why = "the metre " + std::to_string(num) + "/" + std::to_string(den) + " at tick " + std::to_string(at) +
                      " does not divide the bar into whole ticks";
        }
        if (seg.usable) {
            seg.beat_ticks = whole / den;
            seg.bar_ticks = seg.beat_ticks * num;
        }
        metre.push_back(seg);
    }

    bool parse_number(std::string_view s, uint64_t& out) {
        if (s.empty() || s.size() > 18) return false;
        out = 0;
        for (char c : s) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            out = out * 10 + uint64_t(c - '0');
        }
        return true;
    }

    // A time: ticks, or "BAR:BEAT:TICK".
    bool time(const toml::node& n, uint64_t& out) {
        if (const auto* v = n.as_integer()) {
            if (v->get() < 0) {
                error(n, "a time cannot be negative");
                return false;
            }
            out = uint64_t(v->get());
            return true;
        }
        const auto* s = n.as_string();
        if (!s) {
            error(n, "a time is a number of ticks or a \"BAR:BEAT:TICK\" string");
            return false;
        }
        const std::string& str = s->get();
        uint64_t part[3] = {1, 1, 0};
        size_t start = 0;
        int count = 0;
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
        if (bar < 1 || beat < 1) {
            error(n, "'" + str + "': bars and beats count from 1");
            return false;
        }
        if (bar > 10000000) {
            error(n, "'" + str + "': bar " + std::to_string(bar) + " is past the last bar a song can reach");
            return false;
        }
        // The metre segment that holds the bar's start.
        const MetreSegment* seg = &metre[0];
        for (size_t j = 1; j < metre.size() && seg->usable; ++j) {
            if (bar < seg->start_bar) break;
            const uint64_t bar_start = seg->start_tick + (bar - seg->start_bar) * seg->bar_ticks;
            if (bar_start < metre[j].start_tick) break;
            seg = &metre[j];
        }
        if (!seg->usable) {
            error(n, "'" + str + "': bar positions cannot be counted here: " + seg->why + "; give the time in ticks");
            return false;
        }
        if (beat > seg->beats) {
            error(n, "'" + str + "': beat " + std::to_string(beat) + " is past the " + std::to_string(seg->beats) + " beats of the bar");
            return false;
        }
        if (tick >= seg->beat_ticks) {
            error(n, "'" + str + "': tick " + std::to_string(tick) + " is past the " + std::to_string(seg->beat_ticks) + " ticks of a beat");
            return false;
        }
        out = seg->start_tick + (bar - seg->start_bar) * seg->bar_ticks + (beat - 1) * seg->beat_ticks + tick;
        return true;
    }

    bool duration(const toml::node& n, uint64_t& out) {
        if (const auto* v = n.as_integer()) {
            if (v->get() < 1) {
                error(n, "a step lasts at least one tick");
                return false;
            }
            out = uint64_t(v->get());
            return true;
        }
        const auto* s = n.as_string();
        uint64_t d = 0;
        if (!s || s->get().size() < 3 || s->get().compare(0, 2, "1/") != 0 || !parse_number(s->get().substr(2), d) || d == 0) {
            error(n, "a step is a number of ticks or a note value \"1/N\"");
            return false;
        }
        const uint64_t whole = 4ull * song.division;
        if (whole % d) {
            error(n, "a " + s->get() + " note is not a whole number of ticks at division " + std::to_string(song.division));
            return false;
        }
        out = whole / d;
        return true;
    }

    // ---- sections ----

    void read_song(const toml::table* t, uint64_t& length, bool& has_length, const toml::node*& length_node) {
        song.division = 128;
        if (!t) return;
        check_keys(*t, {"division", "length", "trailing"}, "[song]");
        int64_t v;
        if (const toml::node* n = t->get("division"))
            if (integer(*n, 1, 0xFFFFFFFFll, "division", v)) {
                if (uint32_t(uint32_t(v) * 10000u) == 0) error(*n, "division " + std::to_string(v) + " times 10000 wraps to 0: the player cannot time it");
                else song.division = uint32_t(v);
            }
        if (const toml::node* n = t->get("length")) {
            has_length = true;
            length_node = n;
            (void)length;
        }
        if (const toml::node* n = t->get("trailing")) hex_bytes(*n, "trailing", song.trailing);
    }

    void read_tempos(const toml::node* node) {
        metre_reset();
        if (!node) return;
        const toml::array* arr = node->as_array();
        if (!arr || !arr->is_array_of_tables()) {
            error(*node, "tempo records are written as [[tempo]] tables");
            return;
        }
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
            if (!time(*at, rec.time)) continue;
            if (rec.time < last) error(*at, "tempo records must be in time order");
            last = rec.time;
            const toml::node* bpm = r.get("bpm");
            const toml::node* usec = r.get("usec");
            if (bool(bpm) == bool(usec)) {
                error(rn, "a tempo record needs 'bpm' or 'usec' (not both)");
            } else if (usec) {
                int64_t v;
                if (integer(*usec, 0, 0xFFFFFFFFll, "usec", v)) rec.usec = uint32_t(v);
            } else {
                const auto f = bpm->value<double>();
                if (!f || !(*f >= 60e6 / 4294967295.0) || *f > 60e6) error(*bpm, "bpm must be a number from 0.014 to 60000000");
                else rec.usec = uint32_t(std::llround(60e6 / *f));
            }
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
            int64_t v = 8;
            if (const toml::node* th = r.get("third")) integer(*th, 0, 255, "third", v);
            rec.third = uint8_t(v);
            song.tempos.push_back(rec);
            metre_add(rec.time, num, den);
        }
    }

    // A parameter value: a number, or a name when the parameter has named values.
    bool param_value(const toml::node& n, const ParamInfo& p, const std::string& what, int64_t& out) {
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

    struct SetValue {
        int byte;
        int64_t value;
        Pos pos;
        std::string what;
    };

    // Reads the groups of a patch or of the globals into values[byte].
    void read_groups(const toml::table& t, const std::vector<ParamInfo>& table, const std::vector<std::string>& own_keys,
                     const std::string& where_in, std::vector<SetValue>& values) {
        const std::vector<std::string> groups = param_groups(table);
        std::vector<std::string> allowed = own_keys;
        allowed.insert(allowed.end(), groups.begin(), groups.end());
        for (auto&& [k, v] : t) {
            const std::string key(k.str());
            if (std::find(own_keys.begin(), own_keys.end(), key) != own_keys.end()) continue;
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
                    std::vector<std::string> keys, full;
                    for (const ParamInfo& q : table) {
                        if (key == q.group) keys.push_back(q.key);
                        full.push_back(std::string(q.group) + "." + q.key);
                    }
                    std::string m = "unknown parameter '" + key + "." + std::string(pk.str()) + "'";
                    std::vector<std::string> close = close_matches(pk.str(), keys);
                    for (const std::string& f : close_matches(key + "." + std::string(pk.str()), full))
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
                    error(pos_of(pk.source()), m);
                    continue;
                }
                int64_t value;
                const std::string what = key + "." + std::string(pk.str());
                if (param_value(pv, *p, what, value)) values.push_back({p->byte, value, pos_of(pv.source()), what});
            }
        }
    }

    void read_globals(const toml::table* t) {
        const std::vector<ParamInfo>& table = global_params();
        song.globals.assign(engine_global_count + 1, 0);
        for (const ParamInfo& p : table) song.globals[p.byte] = p.fallback;
        if (!t) return;
        std::vector<SetValue> values;
        read_groups(*t, table, {"extra"}, "[globals]", values);
        for (const SetValue& v : values) {
            if (v.value < 0 || v.value > 128) error(v.pos, v.what + " is " + std::to_string(v.value) + ", out of range 0 to 128");
            else song.globals[v.byte] = uint8_t(v.value);
        }
        if (const toml::node* e = t->get("extra")) {
            const toml::array* a = e->as_array();
            if (!a) {
                error(*e, "extra is a list of bytes");
                return;
            }
            if (a->size() > max_extra_globals) {
                error(*e, "extra holds " + std::to_string(a->size()) + " bytes; the global block holds at most 16384");
                return;
            }
            song.globals.resize(engine_global_count);
            for (const toml::node& b : *a) {
                int64_t v;
                if (integer(b, 0, 255, "an extra global byte", v)) song.globals.push_back(uint8_t(v));
            }
        }
    }
    static constexpr size_t max_extra_globals = 16384 - engine_global_count;

    bool valid_name(const std::string& s) {
        if (s.empty()) return false;
        for (char c : s)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
        return true;
    }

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
            pm.name = "patch" + std::to_string(song.patches.size());
            if (const toml::node* n = t.get("name")) {
                const auto* s = n->as_string();
                if (!s || !valid_name(s->get())) error(*n, "a patch name is made of letters, digits, '_' and '-'");
                else pm.name = s->get();
                if (s && patch_index.count(pm.name)) error(*n, "a patch named '" + pm.name + "' exists already");
            }
            patch_index[pm.name] = song.patches.size();
            for (const ParamInfo& p : table) pm.params[p.byte] = p.fallback;
            int64_t v;
            if (const toml::node* n = t.get("polyphony"))
                if (integer(*n, 0, 255, "polyphony", v)) pm.polyphony = uint8_t(v);
            std::vector<SetValue> values;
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
                        const ParamInfo* p = dot == std::string::npos ? nullptr : param_find(table, std::string_view(d).substr(0, dot), std::string_view(d).substr(dot + 1));
                        if (!p) {
                            std::vector<std::string> full;
                            for (const ParamInfo& q : table) full.push_back(std::string(q.group) + "." + q.key);
                            std::string msg = "'" + d + "' is no patch parameter";
                            const std::vector<std::string> close = close_matches(d, full);
                            if (!close.empty()) {
                                msg += "; did you mean";
                                for (size_t j = 0; j < close.size(); ++j) msg += (j ? ", '" : " '") + close[j] + "'";
                                msg += "?";
                            }
                            error(*to, msg);
                        } else {
                            me.destination = uint8_t(p->byte);
                        }
                    } else if (integer(*to, 0, 255, "a modulation destination", v)) {
                        me.destination = uint8_t(v);
                    }
                    if (integer(*amount, 0, 255, "a modulation amount", v)) me.amount = uint8_t(v);
                    targeted.insert(me.destination);
                    pm.mods.push_back(me);
                }
                if (pm.mods.size() > 255) error(*m, "a patch holds at most 255 modulation entries");
            }
            for (const SetValue& sv : values) {
                const int64_t hi = targeted.count(sv.byte) ? 255 : 128;
                if (sv.value < 0 || sv.value > hi)
                    error(sv.pos, sv.what + " is " + std::to_string(sv.value) + ", out of range 0 to " + std::to_string(hi) +
                                      (hi == 128 ? " (up to 255 only where a modulation entry targets it)" : ""));
                else
                    pm.params[sv.byte] = uint8_t(sv.value);
            }
            song.patches.push_back(pm);
        }
    }

    void read_bank(const toml::table* t) {
        if (!t) return;
        check_keys(*t, {"raw", "extra"}, "[bank]");
        std::vector<uint8_t> bytes;
        if (const toml::node* n = t->get("raw")) {
            if (!song.patches.empty()) error(*n, "a raw bank replaces the [[patch]] tables: give one or the other");
            if (hex_bytes(*n, "raw", bytes)) song.raw_bank = bytes;
        }
        if (const toml::node* n = t->get("extra"))
            if (hex_bytes(*n, "extra", bytes)) song.bank_extra = bytes;
    }

    // ---- patterns ----

    // Where each character of a string value lies in the file (for strings without
    // escapes; the column of an escaped character is approximate).
    std::vector<Pos> string_positions(const toml::node& n, size_t length) {
        std::vector<Pos> out;
        Pos p = pos_of(n.source());
        size_t at = p.line >= 1 && p.line <= line_starts.size() ? line_starts[p.line - 1] + p.column - 1 : text.size();
        if (at >= text.size()) {
            out.assign(length, p);
            return out;
        }
        const bool multi = text.substr(at, 3) == "\"\"\"" || text.substr(at, 3) == "'''";
        size_t skip = multi ? 3 : 1;
        at += skip;
        p.column += uint32_t(skip);
        if (multi && at < text.size() && (text[at] == '\n' || text.substr(at, 2) == "\r\n")) {
            at += text[at] == '\r' ? 2 : 1;
            ++p.line;
            p.column = 1;
        }
        for (size_t i = 0; i < length; ++i) {
            out.push_back(p);
            if (at < text.size() && text[at] == '\n') {
                ++p.line;
                p.column = 1;
            } else {
                ++p.column;
            }
            ++at;
        }
        return out;
    }

    // Splits a lane into tokens and unrolls its groups; checks bar lines.
    bool lane_steps(const toml::node& n, const std::string& name, int64_t bar, std::vector<Token>& steps) {
        const auto* s = n.as_string();
        if (!s) {
            error(n, "the lane " + name + " is a string of steps");
            return false;
        }
        const std::string& str = s->get();
        const std::vector<Pos> at = string_positions(n, str.size());
        struct Item {
            int kind;  // 0 step, 1 bar, 2 group
            Token token;
            std::vector<Item> items;
            uint64_t times = 1;
        };
        std::vector<std::vector<Item>> stack(1);
        std::vector<Pos> open_at;
        size_t i = 0;
        while (i < str.size()) {
            const char c = str[i];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '#') {
                while (i < str.size() && str[i] != '\n') ++i;
            } else if (c == '|') {
                stack.back().push_back({1, {"|", at[i]}, {}, 1});
                ++i;
            } else if (c == '(') {
                open_at.push_back(at[i]);
                stack.emplace_back();
                ++i;
            } else if (c == ')') {
                const Pos close = at[i];
                ++i;
                uint64_t times = 0;
                size_t j = i;
                if (j < str.size() && str[j] == '*') {
                    ++j;
                    while (j < str.size() && std::isdigit(static_cast<unsigned char>(str[j])) && times < 100000)
                        times = times * 10 + uint64_t(str[j++] - '0');
                }
                if (stack.size() < 2) {
                    error(close, "')' closes no group");
                    return false;
                }
                if (j == i + 1 || times == 0 || times >= 100000) {
                    error(close, "a group ends with ')*N', N from 1 to 99999");
                    return false;
                }
                i = j;
                Item g{2, {")", open_at.back()}, std::move(stack.back()), times};
                stack.pop_back();
                open_at.pop_back();
                stack.back().push_back(std::move(g));
            } else {
                const size_t start = i;
                // '#' inside a token is a sharp; only where a token would start does it begin a comment.
                while (i < str.size() && !std::isspace(static_cast<unsigned char>(str[i])) && str[i] != '|' && str[i] != '(' &&
                       str[i] != ')')
                    ++i;
                stack.back().push_back({0, {str.substr(start, i - start), at[start]}, {}, 1});
            }
        }
        if (stack.size() > 1) {
            error(open_at.back(), "'(' is never closed with ')*N'");
            return false;
        }
        uint64_t since_bar = 0;
        bool ok = true;
        auto unroll = [&](auto&& self, const std::vector<Item>& items) -> void {
            for (const Item& it : items) {
                if (!ok) return;
                if (it.kind == 0) {
                    steps.push_back(it.token);
                    ++since_bar;
                    if (steps.size() > max_lane_steps) {
                        error(it.token.pos, "the lane " + name + " unrolls to more than 1048576 steps");
                        ok = false;
                    }
                } else if (it.kind == 1) {
                    if (bar > 0 && since_bar != uint64_t(bar)) {
                        error(it.token.pos, "this bar of " + name + " has " + std::to_string(since_bar) + " steps, not " + std::to_string(bar));
                        ok = false;
                    }
                    since_bar = 0;
                } else {
                    for (uint64_t r = 0; r < it.times && ok; ++r) self(self, it.items);
                }
            }
        };
        unroll(unroll, stack[0]);
        return ok;
    }

    // "C4", "F#3", "Bb-1": the key of a note name (see key_of_c0), which may lie
    // outside 0 to 127; false when the text starts with no note name.
    static bool parse_key(std::string_view s, size_t& used, int& key) {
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

    void read_note_lane(const toml::node& n, Pattern& pat, int64_t bar, uint8_t velocity) {
        std::vector<Token> steps;
        if (!lane_steps(n, "notes", bar, steps)) {
            pat.ok = false;
            return;
        }
        pat.has_notes = true;
        std::vector<size_t> held;  // notes of the previous step that '-' lengthens
        bool after_release = false;
        for (uint64_t st = 0; st < steps.size(); ++st) {
            const Token& tk = steps[st];
            if (tk.text == ".") {
                held.clear();
                after_release = false;
                continue;
            }
            if (tk.text == "-") {
                if (held.empty()) {
                    error(tk.pos, after_release ? "'-' cannot lengthen a release or a let-ring note" : "'-' has no note before it to lengthen");
                    pat.ok = false;
                }
                for (size_t h : held) ++pat.notes[h].length;
                continue;
            }
            held.clear();
            after_release = false;
            size_t start = 0;
            while (start <= tk.text.size()) {
                size_t plus = tk.text.find('+', start);
                if (plus == std::string::npos) plus = tk.text.size();
                const std::string_view one = std::string_view(tk.text).substr(start, plus - start);
                Pos p = tk.pos;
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
        pat.steps = std::max<uint64_t>(pat.steps, steps.size());
    }

    void read_controller_lane(const toml::node& n, Pattern& pat, int k, int64_t bar) {
        const std::string name = "cc" + std::to_string(k + 1);
        std::vector<Token> steps;
        if (!lane_steps(n, name, bar, steps)) {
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
                    error(tk.pos, "'" + tk.text + "' is not a controller value 0 to 127, a ramp like 0..127, '.' or '-'");
                    pat.ok = false;
                } else {
                    out.push_back({st, uint8_t(a), tk.pos});
                }
                continue;
            }
            if (!parse_number(tk.text.substr(0, dots), a) || !parse_number(tk.text.substr(dots + 2), b) || a > 127 || b > 127) {
                error(tk.pos, "'" + tk.text + "' is not a ramp between two values 0 to 127");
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
            for (uint64_t i = 0; i < len; ++i) {
                // Rounded to nearest, halves away from the start value.
                const int64_t span = int64_t(b) - int64_t(a);
                const int64_t num = span * int64_t(i) * 2;
                const int64_t den = int64_t(len - 1) * 2;
                const int64_t q = (num + (num >= 0 ? int64_t(len - 1) : -int64_t(len - 1))) / den;
                out.push_back({st + i, uint8_t(int64_t(a) + q), tk.pos});
            }
            st += len - 1;
        }
        pat.steps = std::max<uint64_t>(pat.steps, steps.size());
    }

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
            if (!valid_name(name)) error(pos_of(k.source()), "a pattern name is made of letters, digits, '_' and '-'");
            std::vector<std::string> keys = {"step", "velocity", "bar", "steps", "notes"};
            for (int c = 1; c <= model_controllers; ++c) keys.push_back("cc" + std::to_string(c));
            if (!check_keys(*pt, keys, "pattern '" + name + "'")) pat.ok = false;
            pat.step_ticks = song.division / 4 ? song.division / 4 : 1;
            if (const toml::node* n = pt->get("step")) {
                if (!duration(*n, pat.step_ticks)) pat.ok = false;
            } else if (song.division % 4) {
                error(pos_of(k.source()), "pattern '" + name + "' needs a 'step': a sixteenth is no whole number of ticks");
                pat.ok = false;
            }
            int64_t velocity = 100, bar = 0, steps = -1;
            if (const toml::node* n = pt->get("velocity")) if (!integer(*n, 1, 127, "velocity", velocity)) pat.ok = false;
            if (const toml::node* n = pt->get("bar")) if (!integer(*n, 1, 1 << 20, "bar", bar)) pat.ok = false;
            if (const toml::node* n = pt->get("notes")) read_note_lane(*n, pat, bar, uint8_t(velocity));
            for (int c = 0; c < model_controllers; ++c)
                if (const toml::node* n = pt->get("cc" + std::to_string(c + 1))) read_controller_lane(*n, pat, c, bar);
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
            patterns[name] = std::move(pat);
        }
    }

    // ---- channels ----

    struct ChannelLists {
        std::vector<Pending> notes, programs, bends;
        std::array<std::vector<Pending>, model_controllers> controllers;
    };

    bool program_value(const toml::node& n, uint8_t& out) {
        if (const auto* s = n.as_string()) {
            auto it = patch_index.find(s->get());
            if (it == patch_index.end()) {
                std::vector<std::string> names;
                for (const auto& [name, i] : patch_index) names.push_back(name);
                std::string m = "no patch is named '" + s->get() + "'";
                const std::vector<std::string> close = close_matches(s->get(), names);
                if (!close.empty()) {
                    m += "; did you mean";
                    for (size_t j = 0; j < close.size(); ++j) m += (j ? ", '" : " '") + close[j] + "'";
                    m += "?";
                }
                error(n, m);
                return false;
            }
            if (it->second > 127) {
                error(n, "patch '" + s->get() + "' is program " + std::to_string(it->second) + ": programs go up to 127");
                return false;
            }
            out = uint8_t(it->second);
            return true;
        }
        int64_t v;
        const uint32_t count = model_patch_count(song);
        if (count == 0) {
            error(n, "a program change needs a patch, and the song has none");
            return false;
        }
        if (!integer(n, 0, std::min<int64_t>(127, int64_t(count) - 1), "program", v)) return false;
        out = uint8_t(v);
        return true;
    }

    bool note_value(const toml::node& n, uint8_t& out) {
        if (const auto* s = n.as_string()) {
            size_t used = 0;
            int key = 0;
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
        const toml::array* a = n.as_array();
        if (!a) {
            error(n, what + " is a list of [TIME, ...] events");
            return;
        }
        for (const toml::node& en : *a) {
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

    void read_channel(int ch, const toml::table& t, ChannelLists& l) {
        std::vector<std::string> keys = {"program", "programs", "bends", "notes", "play"};
        for (int c = 1; c <= model_controllers; ++c) keys.push_back("cc" + std::to_string(c));
        check_keys(t, keys, "[channel." + std::to_string(ch + 1) + "]");
        uint8_t v8;
        int64_t v;
        if (const toml::node* n = t.get("program"))
            if (program_value(*n, v8)) l.programs.push_back({0, 1, seq++, pos_of(n->source()), v8, 0});
        if (const toml::node* n = t.get("programs"))
            event_rows(*n, "programs", 1, 1, [&](uint64_t time, const toml::array& e, Pos p) {
                if (program_value(*e.get(1), v8)) l.programs.push_back({time, 1, seq++, p, v8, 0});
            });
        if (const toml::node* n = t.get("bends"))
            event_rows(*n, "bends", 1, 1, [&](uint64_t time, const toml::array& e, Pos p) {
                if (integer(*e.get(1), 0, 16383, "a pitch bend", v))
                    l.bends.push_back({time, 1, seq++, p, uint8_t(v & 127), uint8_t(v >> 7)});
            });
        for (int c = 0; c < model_controllers; ++c) {
            const std::string key = "cc" + std::to_string(c + 1);
            if (const toml::node* n = t.get(key))
                event_rows(*n, key, 1, 1, [&](uint64_t time, const toml::array& e, Pos p) {
                    if (integer(*e.get(1), 0, 127, "a controller value", v)) l.controllers[c].push_back({time, 1, seq++, p, uint8_t(v), 0});
                });
        }
        if (const toml::node* n = t.get("notes"))
            event_rows(*n, "notes", 2, 3, [&](uint64_t time, const toml::array& e, Pos p) {
                uint8_t key;
                if (!note_value(*e.get(1), key) || !integer(*e.get(2), 0, 127, "velocity", v)) return;
                const uint8_t vel = uint8_t(v);
                int64_t length = -1;
                if (e.size() == 4) {
                    if (!integer(*e.get(3), 1, int64_t(1) << 40, "a note length", length)) return;
                    if (vel == 0) {
                        error(*e.get(3), "a release (velocity 0) has no length");
                        return;
                    }
                }
                l.notes.push_back({time, 1, seq++, p, key, vel});
                if (length > 0) l.notes.push_back({time + uint64_t(length), 0, seq++, p, key, 0});
            });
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
                if (const toml::node* a2 = pt->get("at")) if (!time(*a2, at)) continue;
                int64_t transpose = 0;
                if (const toml::node* tn = pt->get("transpose")) if (!integer(*tn, -127, 127, "transpose", transpose)) continue;
                const toml::node* sn = pt->get("seq");
                if (!sn || !sn->as_string()) {
                    error(pn, "a placement needs seq = \"PATTERN ...\"");
                    continue;
                }
                place(*sn, at, int(transpose), l);
            }
        }
    }

    void place(const toml::node& sn, uint64_t at, int transpose, ChannelLists& l) {
        const std::string& str = sn.as_string()->get();
        const std::vector<Pos> where_at = string_positions(sn, str.size());
        size_t i = 0;
        while (i < str.size()) {
            if (std::isspace(static_cast<unsigned char>(str[i]))) {
                ++i;
                continue;
            }
            const size_t start = i;
            while (i < str.size() && !std::isspace(static_cast<unsigned char>(str[i]))) ++i;
            std::string word = str.substr(start, i - start);
            uint64_t times = 1;
            const size_t star = word.find('*');
            const Pos p = where_at[start];
            if (star != std::string::npos) {
                if (!parse_number(word.substr(star + 1), times) || times == 0 || times > 100000) {
                    error(p, "'" + word + "': repeat a pattern with NAME*N, N from 1 to 100000");
                    return;
                }
                word.resize(star);
            }
            auto it = patterns.find(word);
            if (it == patterns.end()) {
                std::vector<std::string> names;
                for (const auto& [name, pat] : patterns) names.push_back(name);
                std::string m = "no pattern is named '" + word + "'";
                const std::vector<std::string> close = close_matches(word, names);
                if (!close.empty()) {
                    m += "; did you mean";
                    for (size_t j = 0; j < close.size(); ++j) m += (j ? ", '" : " '") + close[j] + "'";
                    m += "?";
                }
                error(p, m);
                return;
            }
            const Pattern& pat = it->second;
            if (!pat.ok) return;  // its errors are reported already
            for (uint64_t r = 0; r < times; ++r) {
                for (const PatternNote& n : pat.notes) {
                    const int key = n.key + transpose;
                    if (key < 0 || key > 127) {
                        error(n.pos, "transposed by " + std::to_string(transpose) + " (placed at " + p_str(p) +
                                         ") this note leaves the notes C-2 to G8");
                        return;
                    }
                    const uint64_t t = at + n.step * pat.step_ticks;
                    l.notes.push_back({t, 1, seq++, n.pos, uint8_t(key), n.velocity});
                    if (n.length) l.notes.push_back({t + n.length * pat.step_ticks, 0, seq++, n.pos, uint8_t(key), 0});
                }
                for (int c = 0; c < model_controllers; ++c)
                    for (const PatternValue& v : pat.controllers[c])
                        l.controllers[c].push_back({at + v.step * pat.step_ticks, 1, seq++, v.pos, v.value, 0});
                at += pat.steps * pat.step_ticks;
            }
        }
    }

    std::string p_str(Pos p) const { return std::to_string(p.line) + ":" + std::to_string(p.column); }

    // Orders a list and checks its time steps.
    bool finish(std::vector<Pending>& l, const std::string& what) {
        std::sort(l.begin(), l.end(), [](const Pending& a, const Pending& b) {
            if (a.time != b.time) return a.time < b.time;
            if (a.cls != b.cls) return a.cls < b.cls;
            return a.seq < b.seq;
        });
        uint64_t prev = 0;
        for (const Pending& e : l) {
            if (e.time - prev > max_time_delta) {
                error(e.pos, what + ": this event at tick " + std::to_string(e.time) + " lies " + std::to_string(e.time - prev) +
                                 " ticks after the one before it; the format allows at most 16777215");
                return false;
            }
            prev = e.time;
        }
        return true;
    }

    uint64_t read_channels(const toml::table* t) {
        uint64_t last = 0;
        if (!t) return last;
        for (auto&& [k, v] : *t) {
            uint64_t number = 0;
            if (!parse_number(k.str(), number) || number < 1 || number > 16) {
                error(pos_of(k.source()), "channels are numbered 1 to 16, not '" + std::string(k.str()) + "'");
                continue;
            }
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
            finish(l.programs, name + " programs");
            finish(l.bends, name + " bends");
            for (int c = 0; c < model_controllers; ++c) finish(l.controllers[c], name + " cc" + std::to_string(c + 1));
            if (l.notes.empty()) {
                bool any = !l.programs.empty() || !l.bends.empty();
                for (const auto& c : l.controllers) any = any || !c.empty();
                if (any) error(pos_of(k.source()), name + " has events but no notes: a channel without notes carries no events");
            }
            ChannelModel& cm = song.channels[ch];
            for (const Pending& e : l.notes) cm.notes.push_back({e.time, e.a, e.b});
            for (const Pending& e : l.programs) cm.programs.push_back({e.time, e.a});
            for (const Pending& e : l.bends) cm.bends.push_back({e.time, e.a, e.b});
            for (int c = 0; c < model_controllers; ++c)
                for (const Pending& e : l.controllers[c]) cm.controllers[c].push_back({e.time, e.a});
            auto last_of = [&](const std::vector<Pending>& x) { if (!x.empty()) last = std::max(last, x.back().time); };
            last_of(l.notes);
            last_of(l.programs);
            last_of(l.bends);
            for (const auto& c : l.controllers) last_of(c);
        }
        return last;
    }

    void read_speech(const toml::table* t) {
        if (!t) return;
        check_keys(*t, {"texts", "size", "block"}, "[speech]");
        const toml::node* texts = t->get("texts");
        const toml::node* size = t->get("size");
        const toml::node* block = t->get("block");
        if (int(bool(texts)) + int(bool(size)) + int(bool(block)) > 1) {
            error(*t, "[speech] takes one of texts, block and size");
            return;
        }
        if (size) {
            int64_t v;
            if (integer(*size, 0, 0xFFFFFFFFll, "size", v)) {
                if (v != 0 && v <= 8191) error(*size, "a size from 1 to 8191 would be a speech block: give texts or block");
                else song.speech_size_field = uint32_t(v);
            }
        }
        if (block) {
            std::vector<uint8_t> bytes;
            if (hex_bytes(*block, "block", bytes)) {
                if (bytes.empty() || bytes.size() > 8191) error(*block, "a speech block holds 1 to 8191 bytes");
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
            song.has_speech_block = true;
            if (a->size() > 256) error(*texts, "at most 256 texts");
            size_t total = 4;
            for (const toml::node& tn : *a) {
                std::string s;
                if (const auto* str = tn.as_string()) {
                    s = str->get();
                    const std::vector<Pos> at = string_positions(tn, s.size());
                    bool printable = true;
                    for (size_t i = 0; i < s.size(); ++i)
                        if (s[i] < 0x20 || s[i] > 0x7E) {
                            error(at[i], "a speech text holds printable ASCII only; write other bytes as { bytes = [...] }");
                            printable = false;
                            break;
                        }
                    if (printable)
                        for (const TextNote& note : speech_text_check(s)) warning(at[note.offset], note.message);
                } else if (const toml::table* bt = tn.as_table()) {
                    check_keys(*bt, {"bytes"}, "a speech text");
                    const toml::node* bn = bt->get("bytes");
                    const toml::array* ba = bn ? bn->as_array() : nullptr;
                    if (!ba) {
                        error(tn, "a speech text in bytes is { bytes = [...] }");
                        continue;
                    }
                    for (const toml::node& b : *ba) {
                        int64_t v;
                        if (integer(b, 1, 255, "a speech text byte", v)) s += char(uint8_t(v));
                    }
                } else {
                    error(tn, "a speech text is a string or { bytes = [...] }");
                    continue;
                }
                total += 4 + s.size() + 1;
                song.speech_texts.push_back(s);
            }
            if (total > 8191) error(*texts, "the texts take " + std::to_string(total) + " bytes; the speech block holds at most 8191");
        }
    }
};

}  // namespace

bool source_read(std::string_view text, const std::string& path, SongModel& song, Diagnostics& diag) {
    song = SongModel{};
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        diag.errors.push_back(path + ":" + std::to_string(b.line) + ":" + std::to_string(b.column) + ": error: " +
                              std::string(e.description()));
        return false;
    }
    Reader r(path, text, diag, song);
    r.check_keys(root, {"song", "tempo", "globals", "patch", "bank", "pattern", "channel", "speech"}, "the song");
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
    r.read_song(table_at("song"), length, has_length, length_node);
    r.read_tempos(root.get("tempo"));
    r.read_globals(table_at("globals"));
    r.read_patches(root.get("patch"));
    r.read_bank(table_at("bank"));
    r.read_patterns(table_at("pattern"));
    uint64_t last = r.read_channels(table_at("channel"));
    r.read_speech(table_at("speech"));
    for (const SongTempo& t : song.tempos) last = std::max(last, t.time);
    if (has_length) {
        if (r.time(*length_node, length)) {
            if (length > 0xFFFFFFFFull) r.error(*length_node, "the length is stored in 32 bits: at most 4294967295 ticks");
            else song.length = uint32_t(length);
        }
    } else if (last > 0xFFFFFFFFull) {
        diag.errors.push_back(path + ": error: the last event lies past tick 4294967295; give [song] length");
    } else {
        song.length = uint32_t(last);
    }
    if (!diag.errors.empty()) return false;
    // What only the whole song shows: the encoder's limits and the bounded check.
    std::vector<uint8_t> image;
    std::string why;
    if (!image_encode(song, image, why)) {
        diag.errors.push_back(path + ": error: " + why);
        return false;
    }
    SongModel back;
    if (!image_decode(image.data(), image.size(), back, why)) {
        diag.errors.push_back(path + ": error: the song image would be refused: " + why);
        return false;
    }
    return true;
}
