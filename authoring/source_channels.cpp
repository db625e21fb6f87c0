// The [channel.N] tables: their events, the patterns they place, their ordered
// lists; and the speech texts of channel 16, checked against its notes.
#include "authoring/source_reader.h"

namespace source_reading {

// Resolves a program given as a patch name through patch_index, or as a number. A name whose index
// lies above 127 is refused because the program byte holds 0 to 127. A number must name an
// existing patch: with 40 patches the range is 0 to 39, with 200 it is 0 to 127.
bool Reader::program_value(const toml::node& n, uint8_t& out) {
    if (const auto* s = n.as_string()) {
        auto it = patch_index.find(s->get());
        if (it == patch_index.end()) {
            error(n, [&] {
                std::vector<std::string> names;
                for (const auto& [name, i] : patch_index) names.push_back(name);
                std::string m = "no patch is named '" + s->get() + "'";
                const std::vector<std::string> close = close_matches(s->get(), names);
                if (!close.empty()) {
                    m += "; did you mean";
                    // Joins the suggestions as " 'a', 'b'" after "did you mean".
                    for (size_t j = 0; j < close.size(); ++j) m += (j ? ", '" : " '") + close[j] + "'";
                    m += "?";
                }
                return m;
            });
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
    // An empty bank is refused first; the range check below would otherwise run from 0 to -1.
    if (count == 0) {
        error(n, "a program change needs a patch, and the song has none");
        return false;
    }
    if (!integer(n, 0, std::min<int64_t>(127, int64_t(count) - 1), "program", v)) return false;
    out = uint8_t(v);
    return true;
}

bool Reader::note_value(const toml::node& n, uint8_t& out) {
    if (const auto* s = n.as_string()) {
        size_t used = 0;
        int key = 0;
        // parse_key must use up the whole string, so "C4" gives key 72 but "C4x" is refused, and
        // the key must lie within 0 to 127.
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

// Reads one channel table into Pending lists of time, class, seq, position and two bytes. Events
// written in the file get class 1, and releases made from a note length get class 0, so that
// finish puts a release before a note starting at the same tick; seq numbers the events in reading
// order and breaks the remaining ties. An event with an error is left out and reading goes on.
void Reader::read_channel(int ch, const toml::table& t, ChannelLists& l) {
    std::vector<std::string> keys = {"program", "programs", "bends", "notes", "play"};
    for (int c = 1; c <= model_controllers; ++c) keys.push_back("cc" + std::to_string(c));
    check_keys(t, keys, "[channel." + std::to_string(ch + 1) + "]");
    uint8_t v8;
    int64_t v;
    const char* const this_event = "this event";
    // Errors are counted from here so that only those raised while reading programs set
    // programs_failed.
    const size_t errors_before_programs = diag.errors_found;
    // A single program is placed at tick 0.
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
            // The 14-bit bend splits into its low seven bits (lsb) and the rest (msb): 8192 gives
            // lsb 0 and msb 64.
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
    const uint64_t errors_before_notes = diag.errors_found;
    if (const toml::node* n = t.get("notes"))
        event_rows(*n, "notes", 2, 3, [&](uint64_t time, const toml::array& e, Pos p) {
            uint8_t key;
            if (!note_value(*e.get(1), key) || !integer(*e.get(2), 0, 127, "velocity", v)) return;
            const uint8_t vel = uint8_t(v);
            // A length of -1 means the row makes no release.
            int64_t length = -1;
            if (e.size() == 4) {
                if (!integer(*e.get(3), 1, int64_t(max_event_time), "a note length", length)) return;
                if (vel == 0) {
                    error(*e.get(3), "a release (velocity 0) has no length");
                    return;
                }
                // The generated release must still lie at or before max_event_time: a note at tick
                // 4294967000 with length 500 is refused.
                if (time + uint64_t(length) > max_event_time) {
                    error(*e.get(3), "the note's release falls on " + past_limit(time + uint64_t(length), max_event_time));
                    return;
                }
            }
            // A note with a length counts as two events toward the event budget, its own and its
            // release.
            if (!add_events(p, length > 0 ? 2 : 1, this_event)) return;
            l.notes.push_back({time, 1, seq++, p, key, vel});
            // The release is class 0 with velocity 0 and shares the row's position for messages.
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
            // Each placement is read on its own: a bad at, transpose or seq skips just that
            // placement.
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
    // Notes left out by errors would make this a follow-on error.
    l.notes_failed = l.notes_failed || diag.errors_found > errors_before_notes;
}

// Sorts by tick, then by class (releases before other events), then by seq, which keeps source
// order among equals. Each step from the previous event, starting from tick 0, may be at most
// max_time_delta ticks, so events at 0 and 16777216 fail. Only the first overlong step is
// reported, and the list stays sorted either way.
bool Reader::finish(std::vector<Pending>& l, const std::string& what) {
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

// Warns when a channel's sound rests on program 0: with no program list the warning sits on the
// channel header, otherwise on the first note-on (velocity above 0) when it comes before the first
// program change. Both lists are sorted by finish before this is called.
void Reader::check_program(const std::string& name, Pos channel_pos, const ChannelLists& l) {
    const Pending* first = nullptr;
    for (const Pending& e : l.notes)
        if (e.b > 0) {
            first = &e;
            break;
        }
    if (!first) return;
    // The patch name is shown only when the bank is held as patches rather than as raw bytes.
    const std::string patch0 =
        !song.raw_bank && !song.patches.empty() ? "program 0, '" + song.patches[0].name + "'" : "program 0";
    if (l.programs.empty())
        warning(channel_pos, name + " has notes but no program, so it plays " + patch0 +
                                 "; give it program = \"NAME\" if that is not meant");
    else if (first->time < l.programs.front().time)
        warning(first->pos, name + " plays this note before its first program change (tick " +
                                std::to_string(l.programs.front().time) + "), with " + patch0);
}

// Turns the result of the speech check into warnings. Skipped notes are grouped by source line and
// column, so a pattern note placed many times gives one warning with a count, and order keeps the
// groups in the order first met. Each short text is reported at its entry in [speech] texts, or at
// the [speech] table when no entry position exists for its index.
void Reader::speech_warnings(const SpeechCheck& c) {
    std::map<std::pair<uint32_t, uint32_t>, std::pair<std::string, int>> at;  // one warning per place
    std::vector<Pos> order;
    for (const SpeechSkip& k : c.skipped) {
        if (k.note >= speech_notes.size()) continue;
        const PlacedNote& n = speech_notes[k.note];
        char ms[64] = "";
        // A negative next_wait_ms leaves ms empty, which selects the message that no further '!'
        // follows.
        if (k.next_wait_ms >= 0) std::snprintf(ms, sizeof ms, "%.1f ms", k.next_wait_ms);
        std::string m = "channel 16 will not sing this note: ";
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
        if (!k.early_release) m += "; its syllable goes to the next note";
        auto [it, added] = at.insert({{n.pos.line, n.pos.column}, {m, 0}});
        ++it->second.second;
        if (added) order.push_back(n.pos);
    }
    for (const Pos& p : order) {
        const auto& [m, count] = at[{p.line, p.column}];
        warning(p, count > 1 ? m + " (" + std::to_string(count) + " times here)" : m);
    }
    for (const SpeechShortText& t : c.short_texts) {
        const Pos p = size_t(t.text) < text_pos.size() ? text_pos[size_t(t.text)] : speech_pos;
        warning(p, "text " + std::to_string(t.text) + " has " + std::to_string(t.syllables) +
                       " syllables that wait for a note ('!'), but channel 16 sings only " + std::to_string(t.sung) +
                       (t.sung == 1 ? " note" : " notes") + " while it is selected: the rest are never sung");
    }
}

// Two passes: the first picks, for each channel number, the key found earliest by line and then
// column, whatever the table's iteration order; the second reports keys that are not 1 to 16 or
// that repeat a number, and reads the rest. Returns the latest event tick over the channels read,
// or 0 without a table.
uint64_t Reader::read_channels(const toml::table* t) {
    uint64_t last = 0;
    if (!t) return last;
    // "1" and "01" are two keys to TOML but one channel: the one written
    // first in the file is read, the others refused.
    std::array<const toml::key*, model_channels> first{};
    for (auto&& [k, v] : *t) {
        uint64_t number = 0;
        if (!parse_number(k.str(), number) || number < 1 || number > 16) continue;
        const toml::key*& f = first[number - 1];
        const Pos here = pos_of(k.source()), there = f ? pos_of(f->source()) : Pos{};
        if (!f || here.line < there.line || (here.line == there.line && here.column < there.column)) f = &k;
    }
    for (auto&& [k, v] : *t) {
        uint64_t number = 0;
        if (!parse_number(k.str(), number) || number < 1 || number > 16) {
            error(pos_of(k.source()), "channels are numbered 1 to 16, not '" + std::string(k.str()) + "'");
            continue;
        }
        if (first[number - 1] != &k) {
            const toml::key& f = *first[number - 1];
            error(pos_of(k.source()), "[channel." + std::string(k.str()) + "] is channel " + std::to_string(number) +
                                          " again, given first as [channel." + std::string(f.str()) + "] at " +
                                          p_str(pos_of(f.source())));
            continue;
        }
        // The channel's position is recorded even when its value then turns out not to be a table.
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
        finish(l.programs, name + " programs");
        finish(l.bends, name + " bends");
        for (int c = 0; c < model_controllers; ++c) finish(l.controllers[c], name + " cc" + std::to_string(c + 1));
        // A channel with programs, bends or controller events but no notes is an error unless its
        // notes were lost to errors; otherwise the program check runs, unless programs had errors
        // of their own.
        if (l.notes.empty() && !l.notes_failed) {
            bool any = !l.programs.empty() || !l.bends.empty();
            for (const auto& c : l.controllers) any = any || !c.empty();
            if (any) error(pos_of(k.source()), name + " has events but no notes: a channel without notes carries no events");
        } else if (!l.programs_failed) {
            check_program(name, pos_of(k.source()), l);
        }
        // The speech channel's note-ons, in sorted order, are kept with their positions for the
        // speech check.
        if (ch == model_speech_channel)
            for (const Pending& e : l.notes)
                if (e.b > 0) speech_notes.push_back({e.pos, e.time});
        ChannelModel& cm = song.channels[ch];
        // Pending's two bytes hold key and velocity for notes, the program for programs, lsb and
        // msb for bends, and the value for controllers.
        for (const Pending& e : l.notes) cm.notes.push_back({e.time, e.a, e.b});
        for (const Pending& e : l.programs) cm.programs.push_back({e.time, e.a});
        for (const Pending& e : l.bends) cm.bends.push_back({e.time, e.a, e.b});
        for (int c = 0; c < model_controllers; ++c)
            for (const Pending& e : l.controllers[c]) cm.controllers[c].push_back({e.time, e.a});
        // Each list is sorted by now, so its last element holds its latest tick.
        auto last_of = [&](const std::vector<Pending>& x) { if (!x.empty()) last = std::max(last, x.back().time); };
        last_of(l.notes);
        last_of(l.programs);
        last_of(l.bends);
        for (const auto& c : l.controllers) last_of(c);
    }
    return last;
}

// Reads [speech], which takes one of three forms: size stores a size field with no block, block
// stores the block's bytes as given, and texts builds the block from strings or byte lists.
void Reader::read_speech(const toml::table* t) {
    if (!t) return;
    speech_pos = pos_of(t->source());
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
            // Sizes 1 to 8191 are refused; 0 and sizes from 8192 up are stored as the size field.
            if (v != 0 && v <= 8191) error(*size, "a size from 1 to 8191 would be a speech block: give texts or block");
            else song.speech_size_field = uint32_t(v);
        }
    }
    if (block) {
        std::vector<uint8_t> bytes;
        if (hex_bytes(*block, "block", bytes)) {
            // A block of 1 to 8191 bytes is also run through check_alone, whose reason is shown
            // when the player would refuse it.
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
        song.has_speech_block = true;
        if (a->size() > 256) error(*texts, "at most 256 texts");
        // total starts at 4 for the count and adds, per text, 4 for its offset entry plus the text
        // and its terminating zero: texts "ab" and "cde" take 4 + 7 + 8 = 19 bytes.
        size_t total = 4;
        const std::string too_long = "; the speech block holds at most 8191";
        for (const toml::node& tn : *a) {
            std::string s;
            // text_pos gets one position per list entry, valid or not, so it is indexed like the
            // list.
            text_pos.push_back(pos_of(tn.source()));
            if (const auto* str = tn.as_string()) {
                s = str->get();
                // A text that cannot fit is not read further: its size alone is the error.
                if (total + 4 + s.size() + 1 > max_speech_block_size) {
                    error(tn, "with this text of " + std::to_string(s.size()) + " bytes the texts take " +
                                  std::to_string(total + 4 + s.size() + 1) + " bytes" + too_long);
                    return;
                }
                StringPlaces at = places(tn);
                bool printable = true;
                // Only the first byte outside 0x20 to 0x7E is reported, and the text checks run
                // only on printable texts.
                for (size_t i = 0; i < s.size(); ++i)
                    if (s[i] < 0x20 || s[i] > 0x7E) {
                        error(at.place(i), "a speech text holds printable ASCII only; write other bytes as { bytes = [...] }");
                        printable = false;
                        break;
                    }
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
                for (const toml::node& b : *ba) {
                    int64_t v;
                    // Bytes run from 1 to 255, since a 0 would end a text that is stored
                    // zero-terminated.
                    if (integer(b, 1, 255, "a speech text byte", v)) s += char(uint8_t(v));
                }
            } else {
                error(tn, "a speech text is a string or { bytes = [...] }");
                continue;
            }
            // Texts given as bytes are measured only here, once assembled; a text past the limit
            // stops the reading of any further texts.
            total += 4 + s.size() + 1;
            if (total > max_speech_block_size) {
                error(tn, "with this text the texts take " + std::to_string(total) + " bytes" + too_long);
                return;
            }
            song.speech_texts.push_back(s);
        }
    }
}

}  // namespace source_reading
