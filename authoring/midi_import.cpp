#include "authoring/midi_import.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "authoring/general_midi_sounds.h"
#include "authoring/midi_drums.h"
#include "authoring/midi_part.h"
#include "authoring/song_limits.h"
#include "authoring/song_source.h"

namespace {

constexpr int drum_channel = 9;  // MIDI channel 10
constexpr size_t max_programs = 128;  // a program change selects one of 128 patches
constexpr size_t stream_limit = 4096;

using Placed = TimedEvent;

std::string list_of(const std::set<int>& values) {
    std::string s;
    int shown = 0;
    for (int v : values) {
        if (shown++ == 12) {
            s += ", ...";
            break;
        }
        s += (s.empty() ? "" : ", ") + std::to_string(v);
    }
    return s;
}

int patch_named(const SongModel& s, const std::string& name) {
    for (size_t i = 0; i < s.patches.size(); ++i)
        if (s.patches[i].name == name) return int(i);
    return -1;
}

bool routes_controller(const PatchModel& p, int controller) {
    for (const PatchMod& m : p.mods)
        if (m.source == controller) return true;
    return false;
}

// MIDI pan 0 to 127 around 64 onto the voice pan 0 to 128 around 64: both ends
// reach the sides.
uint8_t pan_byte(int midi_pan) { return uint8_t(midi_pan <= 64 ? midi_pan : 64 + ((midi_pan - 64) * 64 + 31) / 63); }

// The value of a bend as the controller lane plays it, when the patch moves the
// pitch by `lane_semitones` for 64 steps of the controller: 64 is the centre.
uint8_t bend_lane_value(const Placed& bend, int cents, int lane_semitones) {
    const int value = bend.d0 | bend.d1 << 7;
    const double steps = 64.0 + (value - 8192) / 8192.0 * 64.0 * cents / (100.0 * lane_semitones);
    return uint8_t(std::clamp(std::lround(steps), 0l, 127l));
}

// A list of channel numbers as users count them.
std::string channels_of(const std::set<int>& engine_channels) {
    std::set<int> numbers;
    for (int c : engine_channels) numbers.insert(c + 1);
    return list_of(numbers);
}

// "channel 2" or "channels 1, 2".
std::string channels_named(const std::set<int>& engine_channels) {
    return (engine_channels.size() == 1 ? "channel " : "channels ") + channels_of(engine_channels);
}

// Merges `lane` (one controller's events, by time) with one event at each tick of
// `resets` that the lane does not hold, carrying the value in force there: the
// engine sets controllers 1 to 6 to 0 at every program change.
std::vector<Placed> lane_with_resets(const std::vector<Placed>& lane, const std::vector<Placed>& resets, uint8_t start) {
    std::vector<Placed> out;
    size_t i = 0;
    uint8_t value = start;
    for (const Placed& r : resets) {
        for (; i < lane.size() && lane[i].tick < r.tick; ++i) {
            out.push_back(lane[i]);
            value = lane[i].d1;
        }
        if (i < lane.size() && lane[i].tick == r.tick) continue;
        if (!out.empty() && out.back().tick == r.tick) continue;  // two program changes at one tick
        out.push_back({r.tick, r.order, lane.empty() ? uint8_t(0xB0) : lane[0].status, 0, value});
    }
    out.insert(out.end(), lane.begin() + long(i), lane.end());
    return out;
}

// Collapses a controller list to one event per tick (the last) and drops events
// that repeat the value before them (first_value before the first).
void lane_tidy(std::vector<Placed>& lane, int first_value) {
    std::vector<Placed> out;
    for (const Placed& e : lane) {
        if (!out.empty() && out.back().tick == e.tick) out.pop_back();
        if (e.d1 != (out.empty() ? first_value : out.back().d1)) out.push_back(e);
    }
    lane = std::move(out);
}

}  // namespace

int midi_note_key(int note) {
    const int key = note + midi_key_offset;
    return key <= 127 ? key : -1;
}

bool default_patch_set(SongModel& song, std::string& error) {
    Diagnostics diag;
    if (!source_read({general_midi_sounds_text, general_midi_sounds_size}, "general_midi.song.toml", song, diag)) {
        error = diag.errors.empty() ? "the default sounds do not build" : diag.errors[0];
        return false;
    }
    return true;
}

int midi_program_patch(int program, int channel, bool general_midi, uint32_t patch_count) {
    if (general_midi) return channel == drum_channel ? 16 : program / 8;
    return int(uint32_t(program) % (patch_count == 0 ? 1 : patch_count));
}

namespace {

// One import: what it reads, the song it writes, its report, and what the steps
// below hand on to later ones.
struct Import {
    const MidiFile& f;
    const MidiImportSettings& settings;
    SongModel& s;
    std::vector<std::string>& report;
    std::string& error;
    uint32_t patch_count = 0;  // the sounds' patches: the programs of the file (the kit's are none)
    bool smpte = false;
    size_t too_late = 0;  // events after max_event_time, left out
    size_t silent = 0;    // events on channels that play no notes, left out
    std::set<int> silent_channels;

    Import(const MidiFile& file, const MidiImportSettings& how, SongModel& song, std::vector<std::string>& lines,
           std::string& why)
        : f(file), settings(how), s(song), report(lines), error(why) {}
};

// A tempo or time-signature event and its place in the file.
struct TimingEvent {
    uint64_t tick;
    uint32_t order;
    const MidiEvent* event;
};

// A channel's lists as the song will hold them.
struct OutChannel {
    std::vector<Placed> notes, programs, bends;
    std::array<std::vector<Placed>, model_controllers> controllers;
};

// What the channel lists leave out or change, over all channels, for the report.
struct ChannelTally {
    std::set<int> keyless, unmapped, unrouted_expression, pan_applied, pan_moving, no_copy_room;
    size_t keyless_notes = 0, unmapped_programs = 0, expression_left = 0, combined = 0;
    std::vector<std::string> bend_lines, bends_unheard;
    size_t bends_heard = 0;
};

// The controller a channel's bends play through, routed to the pitch with the
// depth of the largest bend range the channel sets.
struct BendRoute {
    bool bent = false;  // some bend leaves the centre
    int lane = 0;       // the controller, 1 to 6; 0: none
    int semitones = 0;  // the pitch change for 64 steps of it
    std::string unheard_reason;
};

// Whether a patch the channel plays passes test (never with a bank of raw bytes,
// whose patches cannot be looked into).
template <class Test>
bool any_played(const SongModel& s, const std::set<int>& played, Test&& test) {
    if (s.raw_bank) return false;
    for (int p : played)
        if (test(s.patches[size_t(p)])) return true;
    return false;
}

// The song starts with the sounds' globals and patches; false when they hold no
// patch.
bool take_sounds(Import& im, const SongModel& sounds) {
    SongModel& s = im.s;
    s = SongModel{};
    s.globals = sounds.globals;
    s.patches = sounds.patches;
    s.raw_bank = sounds.raw_bank;
    s.bank_extra = sounds.bank_extra;
    im.patch_count = model_patch_count(s);
    if (im.patch_count == 0) {
        im.error = "the sounds hold no patch";
        return false;
    }
    for (const std::string& n : im.f.notes) im.report.push_back("note: " + n);
    return true;
}

// SMPTE files count ticks per second: one quarter note is made one second long,
// so the division is the ticks of a second.
void take_division(Import& im) {
    const MidiFile& f = im.f;
    SongModel& s = im.s;
    im.smpte = f.division & 0x8000;
    if (im.smpte) {
        const int fps = -int(int8_t(f.division >> 8));
        const int sub = f.division & 0xFF;
        const int frames = fps == 29 ? 30 : fps;
        s.division = uint32_t(frames * sub);
        s.tempos.push_back({0, 1000000, 4, 4, 8});
        im.report.push_back("note: SMPTE timing (" + std::to_string(fps) + " frames of " + std::to_string(sub) +
                            " ticks) played as " + std::to_string(s.division) + " ticks per second" +
                            (fps == 29 ? "; 29.97 frames per second taken as 30" : ""));
    } else {
        s.division = f.division;
    }
}

// All channel events and all tempo and time-signature events of all tracks, each
// in time order; at one tick, track order and then the order within the track.
void gather_events(Import& im, std::vector<Placed>& events, std::vector<TimingEvent>& timing) {
    uint32_t order = 0;
    size_t other_meta = 0, sysex = 0, bad_timing = 0;
    for (const auto& track : im.f.tracks)
        for (const MidiEvent& e : track) {
            ++order;
            if (e.kind == MidiKind::channel) events.push_back({e.tick, order, e.status, e.data[0], e.data[1]});
            else if (e.kind == MidiKind::sysex) ++sysex;
            else if ((e.meta_type == 0x51 && e.meta_length == 3) || (e.meta_type == 0x58 && e.meta_length >= 2))
                timing.push_back({e.tick, order, &e});
            else if (e.meta_type == 0x51 || e.meta_type == 0x58) ++bad_timing;
            else if (e.meta_type != 0x2F) ++other_meta;
        }
    auto by_time = [](const auto& a, const auto& b) { return a.tick != b.tick ? a.tick < b.tick : a.order < b.order; };
    std::sort(events.begin(), events.end(), by_time);
    std::sort(timing.begin(), timing.end(), by_time);
    // The player's song time ends at max_event_time: later events are left out.
    auto cut_late = [&](auto& list) {
        const auto first_late = std::find_if(list.begin(), list.end(), [](const auto& e) { return e.tick > max_event_time; });
        im.too_late += size_t(list.end() - first_late);
        list.erase(first_late, list.end());
    };
    cut_late(events);
    cut_late(timing);
    std::vector<std::string>& report = im.report;
    if (sysex) report.push_back("skipped: " + std::to_string(sysex) + " SysEx events");
    if (other_meta) report.push_back("skipped: " + std::to_string(other_meta) + " meta events (names, texts, markers, key signatures and the like)");
    if (bad_timing) report.push_back("left out: " + std::to_string(bad_timing) + " tempo or time-signature events of the wrong length");
}

// The tempo map: one record per tick that changes tempo or metre. The last
// tempo given at one tick is the one that holds.
void build_tempo_map(Import& im, const std::vector<TimingEvent>& timing) {
    SongModel& s = im.s;
    std::vector<std::string>& report = im.report;
    if (im.smpte && !timing.empty()) {
        report.push_back("left out: " + std::to_string(timing.size()) + " tempo and time-signature events (SMPTE timing has no tempo)");
        return;
    }
    uint32_t tempo = 500000;
    uint8_t num = 4, den = 4, third = 8;
    size_t overridden = 0, too_slow = 0;
    for (size_t i = 0; i < timing.size();) {
        const uint64_t tick = timing[i].tick;
        bool tempo_seen = false;
        for (; i < timing.size() && timing[i].tick == tick; ++i) {
            const MidiEvent& e = *timing[i].event;
            const uint8_t* d = e.meta_data;
            if (e.meta_type == 0x51) {
                if (tempo_seen) ++overridden;
                tempo_seen = true;
                tempo = uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2];
                // MIDI tempos reach 16777215 us a quarter note; the player's
                // arithmetic holds max_tempo_usec.
                if (tempo > max_tempo_usec) {
                    tempo = max_tempo_usec;
                    ++too_slow;
                }
            } else {
                num = d[0];
                den = d[1] < 8 ? uint8_t(1u << d[1]) : 0;
                if (e.meta_length >= 4) third = d[3];
            }
        }
        // A step longer than the lists can hold is bridged by records that
        // repeat the tempo in force; as every record lies before
        // max_event_time, a song holds at most 256 of them.
        const uint64_t prev = s.tempos.empty() ? 0 : s.tempos.back().time;
        for (uint64_t t = prev + max_time_delta; t < tick; t += max_time_delta) {
            SongTempo bridge = s.tempos.empty() ? SongTempo{0, 500000, 4, 4, 8} : s.tempos.back();
            bridge.time = t;
            s.tempos.push_back(bridge);
        }
        s.tempos.push_back({tick, tempo, num, den, third});
    }
    if (overridden) report.push_back("left out: " + std::to_string(overridden) + " tempo changes overridden by a later one at the same tick");
    if (too_slow)
        report.push_back("changed: " + std::to_string(too_slow) + " tempo changes slower than " +
                         std::to_string(max_tempo_usec) + " us a quarter note (6.1607 a minute), the slowest the player " +
                         "times, play at that tempo");
}

// Each MIDI channel's events, with the sustain pedal folded into the notes; a
// pedal still down at the end holds its notes to the end of the file.
void read_parts(Import& im, const std::vector<Placed>& events, std::array<MidiPart, model_channels>& parts) {
    uint64_t end_tick = 0;
    for (const auto& track : im.f.tracks)
        if (!track.empty()) end_tick = std::max(end_tick, track.back().tick);
    {
        std::array<std::vector<Placed>, model_channels> by_channel;
        for (const Placed& e : events) by_channel[e.status & 15].push_back(e);
        for (int ch = 0; ch < model_channels; ++ch) part_read(by_channel[ch], end_tick, parts[ch]);
    }
    std::set<int> other_controllers;
    size_t other_controller_count = 0, pressure = 0, pedal_events = 0, pedalled = 0, data_entries = 0;
    for (int ch = 0; ch < model_channels; ++ch) {
        const MidiPart& p = parts[ch];
        other_controllers.insert(p.other_controllers.begin(), p.other_controllers.end());
        other_controller_count += p.other_controller_count;
        pressure += p.pressure;
        data_entries += p.data_entries;
        if (p.notes.empty()) {
            // A channel without notes carries no events.
            const size_t n = part_other_events(p) + p.pedal_events;
            if (n) {
                im.silent += n;
                im.silent_channels.insert(ch);
            }
        } else {
            pedal_events += p.pedal_events;
            pedalled += p.pedalled_notes;
        }
    }
    std::vector<std::string>& report = im.report;
    if (other_controller_count)
        report.push_back("left out: " + std::to_string(other_controller_count) + " controller events of controllers " +
                         list_of(other_controllers) + " (only controllers 1 to 7 exist here)");
    if (data_entries)
        report.push_back("left out: " + std::to_string(data_entries) +
                         " data entries for parameters other than the bend range (RPN 0)");
    if (pressure) report.push_back("left out: " + std::to_string(pressure) + " key and channel pressure events");
    if (pedal_events)
        report.push_back("folded: " + std::to_string(pedal_events) + " sustain pedal events (controller 64) into the lengths of " +
                         std::to_string(pedalled) + " notes");
}

// Drum channels become a kit: each group of drum keys on a channel of its own,
// playing the group's patch (fixed_patch). Sounds of --with take part when they
// name a group's patch; the groups they do not name take the default set's patch.
// False when the default set does not build.
bool split_drum_kits(Import& im, std::array<MidiPart, model_channels>& parts, std::array<int, model_channels>& fixed_patch) {
    SongModel& s = im.s;
    const MidiImportSettings& settings = im.settings;
    bool kit_named = false;
    for (const char* name : drum_group_names) kit_named = kit_named || patch_named(s, name) >= 0;
    uint32_t drum_channels = settings.drum_channels;
    if (settings.general_midi || kit_named) drum_channels |= 1u << drum_channel;
    if (s.raw_bank && drum_channels) {
        std::set<int> unsplit;
        for (int c = 0; c < model_channels; ++c)
            if (drum_channels >> c & 1) unsplit.insert(c);
        im.report.push_back("left out: the drum kit of " + channels_named(unsplit) +
                            ": the sounds' patch bank is given as raw bytes, which takes no more patches");
        drum_channels = 0;
    }
    SongModel defaults;
    auto kit_patch = [&](const char* name) {
        int p = patch_named(s, name);
        if (p >= 0 || s.patches.size() >= max_programs) return p;
        if (defaults.patches.empty() && !default_patch_set(defaults, im.error)) return -1;
        const int d = patch_named(defaults, name);
        if (d < 0) return -1;
        s.patches.push_back(defaults.patches[size_t(d)]);
        return int(s.patches.size() - 1);
    };
    fixed_patch.fill(-1);
    std::vector<int> spare;  // channels without notes, not channel 16 (the speech channel)
    for (int c = 0; c < model_channels - 1; ++c)
        if (parts[c].notes.empty() && !(drum_channels >> c & 1)) spare.push_back(c);
    for (int d = 0; d < model_channels; ++d) {
        if (!(drum_channels >> d & 1) || parts[d].notes.empty()) continue;
        std::array<bool, drum_group_count> present{};
        for (const Placed& n : parts[d].notes)
            if (n.d1) present[size_t(drum_group(n.d0))] = true;
        const DrumPlan plan = drum_plan(d, present, spare);
        spare.erase(spare.begin(), spare.begin() + long(plan.spare_used));
        const MidiPart whole = parts[d];
        std::set<int> used;
        for (int g = 0; g < drum_group_count; ++g)
            if (plan.channel[g] >= 0) used.insert(plan.channel[g]);
        for (int c : used) {
            MidiPart& part = parts[size_t(c)];
            part = whole;
            part.notes.clear();
            for (const Placed& n : whole.notes)
                if (plan.channel[size_t(drum_group(n.d0))] == c) part.notes.push_back(n);
            int g = 0;
            while (plan.channel[size_t(g)] != c) ++g;
            fixed_patch[size_t(c)] = kit_patch(c == plan.shared_channel ? drum_shared_patch : drum_group_names[size_t(g)]);
            if (fixed_patch[size_t(c)] < 0) {
                if (!im.error.empty()) return false;
                fixed_patch[size_t(c)] = midi_initial_patch(d, settings.general_midi, im.patch_count);
            }
        }
        im.report.push_back("drums: channel " + std::to_string(d + 1) + " split into a kit: " + drum_plan_text(plan));
    }
    return true;
}

// Notes at their keys; notes above the highest key are left out.
void channel_notes(const MidiPart& part, int ch, OutChannel& o, ChannelTally& t) {
    for (const Placed& e : part.notes) {
        const int key = midi_note_key(e.d0);
        if (key < 0) {
            if (e.d1) {
                ++t.keyless_notes;
                t.keyless.insert(e.d0);
            }
            continue;
        }
        o.notes.push_back({e.tick, e.order, uint8_t(0x90 | ch), uint8_t(key), e.d1});
    }
}

// The patches the channel plays: a drum group's own, or its first and those its
// program changes select.
void channel_programs(const Import& im, const MidiPart& part, int ch, int fixed_patch, OutChannel& o, ChannelTally& t) {
    const bool general_midi = im.settings.general_midi;
    if (fixed_patch >= 0) {
        o.programs.push_back({0, 0, uint8_t(0xC0 | ch), uint8_t(fixed_patch), 0});
        return;
    }
    for (const Placed& e : part.programs) {
        if (!general_midi && e.d0 >= im.patch_count) {
            t.unmapped.insert(e.d0);
            ++t.unmapped_programs;
        }
        o.programs.push_back({e.tick, e.order, e.status, uint8_t(midi_program_patch(e.d0, ch, general_midi, im.patch_count)), 0});
    }
}

// Controllers 1 to 6 as they are; volume and expression multiplied into
// controller 7 where a patch routes it (with both at 127 until set).
void channel_controllers(const MidiPart& part, int ch, bool routes_volume, OutChannel& o, ChannelTally& t) {
    for (int k = 0; k < 6; ++k) o.controllers[size_t(k)] = part.controllers[size_t(k)];
    std::vector<Placed>& volume = o.controllers[6];
    if (!part.expression.empty() && !routes_volume) {
        t.expression_left += part.expression.size();
        t.unrouted_expression.insert(ch);
        volume = part.volume;
        return;
    }
    std::vector<Placed> both(part.volume);
    both.insert(both.end(), part.expression.begin(), part.expression.end());
    std::sort(both.begin(), both.end(),
              [](const Placed& a, const Placed& b) { return a.tick != b.tick ? a.tick < b.tick : a.order < b.order; });
    int v = 127, x = 127;
    for (const Placed& e : both) {
        (e.d0 == 7 ? v : x) = e.d1;
        volume.push_back({e.tick, e.order, e.status, 7, uint8_t((v * x + 63) / 127)});
    }
    if (!part.expression.empty()) t.combined += both.size();
    lane_tidy(volume, 127);
}

// Pan: the channel's one value, or the value it has at its first note, as the
// voice pan byte; -1 where the patches played have it already or pan is not set.
int channel_pan(const SongModel& s, const std::set<int>& played, const MidiPart& part, int ch, ChannelTally& t) {
    if (part.pan.empty()) return -1;
    std::set<int> values;
    for (const Placed& e : part.pan) values.insert(e.d1);
    int pan = part.pan[0].d1;
    if (values.size() > 1) {
        pan = 64;
        for (const Placed& e : part.pan)
            if (e.tick <= part.notes[0].tick) pan = e.d1;
        t.pan_moving.insert(ch);
    }
    pan = pan_byte(pan);
    if (!s.raw_bank && !any_played(s, played, [&](const PatchModel& p) { return p.params[0] != pan; })) pan = -1;
    return pan;
}

// Bends: through a controller the channel leaves free, routed to the pitch with
// the depth of the largest bend range the channel sets.
BendRoute bend_route(const SongModel& s, const std::set<int>& played, const MidiPart& part, int ch, const OutChannel& o) {
    BendRoute r;
    int max_cents = 0;
    for (size_t i = 0; i < part.bends.size(); ++i) {
        r.bent = r.bent || (part.bends[i].d0 | part.bends[i].d1 << 7) != 8192;
        max_cents = std::max(max_cents, part.bend_cents[i]);
    }
    if (!r.bent) return r;
    r.semitones = std::max(1, (max_cents + 99) / 100);
    for (int k = 1; k <= 6 && !r.lane; ++k) {
        if (ch == model_channels - 1 && (k == 4 || k == 5)) continue;  // the speech controllers of channel 16
        if (!o.controllers[size_t(k - 1)].empty()) continue;
        if (any_played(s, played, [&](const PatchModel& p) { return routes_controller(p, k); })) continue;
        r.lane = k;
    }
    if (!r.lane) r.unheard_reason = "controllers 1 to 6 are all in use";
    if (r.lane && any_played(s, played, [&](const PatchModel& p) {
            return p.params[1] < r.semitones || p.params[1] + r.semitones > 128 || p.mods.size() >= 255;
        })) {
        r.lane = 0;
        r.unheard_reason = "a range of " + std::to_string(r.semitones) + " semitones does not fit the patch's transpose";
    }
    return r;
}

// Copies of the channel's patches carry its pan and its bend route; where the
// song has no room for them, pan and route are dropped.
void copy_patches(Import& im, int ch, const std::set<int>& played, bool initial_plays, int initial, int& pan,
                  BendRoute& route, OutChannel& o, ChannelTally& t) {
    SongModel& s = im.s;
    if (s.raw_bank || s.patches.size() + played.size() > max_programs) {
        t.no_copy_room.insert(ch);
        if (route.lane) route.unheard_reason = "the song has no room for more patches";
        pan = -1;
        route.lane = 0;
        return;
    }
    std::map<int, int> copy_of;
    for (int p : played) {
        PatchModel copy = s.patches[size_t(p)];
        const std::string base = copy.name + "_ch" + std::to_string(ch + 1);
        copy.name = base;
        for (int n = 2; patch_named(s, copy.name) >= 0; ++n) copy.name = base + "_" + std::to_string(n);
        if (pan >= 0) copy.params[0] = uint8_t(pan);
        if (route.lane) {
            // Controller 64 is the centre: the transpose starts route.semitones
            // lower and the controller adds route.semitones per 64 steps.
            copy.params[1] = uint8_t(copy.params[1] - route.semitones);
            copy.mods.insert(copy.mods.begin(), PatchMod{uint8_t(route.lane), uint8_t(64 + route.semitones), 1});
        }
        copy_of[p] = int(s.patches.size());
        s.patches.push_back(std::move(copy));
    }
    for (Placed& e : o.programs) e.d0 = uint8_t(copy_of[e.d0]);
    if (initial_plays) o.programs.insert(o.programs.begin(), Placed{0, 0, uint8_t(0xC0 | ch), uint8_t(copy_of[initial]), 0});
    if (pan >= 0) t.pan_applied.insert(ch);
}

// The bends as the route's controller lane, or as bends where there is no route.
void place_bends(const MidiPart& part, int ch, const BendRoute& route, OutChannel& o, ChannelTally& t) {
    if (!route.lane) {
        o.bends = part.bends;
        if (route.bent)
            t.bends_unheard.push_back(std::to_string(part.bends.size()) + " of channel " + std::to_string(ch + 1) + " (" +
                                      route.unheard_reason + ")");
        return;
    }
    // A program change sets the controller to 0: the lane sends its value
    // again after each (one program change per tick, the last, so that the
    // value follows every one of them).
    std::vector<Placed> programs;
    for (const Placed& e : o.programs) {
        if (!programs.empty() && programs.back().tick == e.tick) programs.pop_back();
        programs.push_back(e);
    }
    o.programs = std::move(programs);
    std::vector<Placed> values;
    for (size_t i = 0; i < part.bends.size(); ++i)
        values.push_back({part.bends[i].tick, part.bends[i].order, uint8_t(0xB0 | ch), uint8_t(route.lane),
                          bend_lane_value(part.bends[i], part.bend_cents[i], route.semitones)});
    lane_tidy(values, 64);
    o.controllers[size_t(route.lane - 1)] = lane_with_resets(values, o.programs, 64);
    t.bends_heard += part.bends.size();
    t.bend_lines.push_back("channel " + std::to_string(ch + 1) + " through controller " + std::to_string(route.lane) +
                           " (range " + std::to_string(route.semitones) + " semitone" + (route.semitones == 1 ? "" : "s") + ")");
}

// A channel's lists: notes at their keys, program changes to patches,
// controllers, volume and expression as controller 7, pan and bends through
// per-channel copies of the patches.
void channel_lists(Import& im, const MidiPart& part, int ch, int fixed_patch, OutChannel& o, ChannelTally& t) {
    if (part.notes.empty()) return;
    channel_notes(part, ch, o, t);
    if (o.notes.empty()) return;
    channel_programs(im, part, ch, fixed_patch, o, t);
    const bool initial_plays = o.programs.empty() || o.programs[0].tick > o.notes[0].tick;
    const int initial = midi_initial_patch(ch, im.settings.general_midi, im.patch_count);
    std::set<int> played;
    if (initial_plays) played.insert(initial);
    for (const Placed& e : o.programs) played.insert(e.d0);

    const SongModel& s = im.s;
    channel_controllers(part, ch, any_played(s, played, [](const PatchModel& p) { return routes_controller(p, 7); }), o, t);
    int pan = channel_pan(s, played, part, ch, t);
    BendRoute route = bend_route(s, played, part, ch, o);
    if (pan >= 0 || route.lane) copy_patches(im, ch, played, initial_plays, initial, pan, route, o, t);
    place_bends(part, ch, route, o, t);
}

void report_channels(Import& im, const ChannelTally& t) {
    std::vector<std::string>& report = im.report;
    if (t.keyless_notes)
        report.push_back("left out: " + std::to_string(t.keyless_notes) + " notes above G8, the highest note (MIDI notes " +
                         list_of(t.keyless) + ")");
    if (t.unmapped_programs)
        report.push_back("changed: " + std::to_string(t.unmapped_programs) + " program changes to programs " + list_of(t.unmapped) +
                         ", which the sounds do not have, select program number modulo " + std::to_string(im.patch_count));
    if (t.combined) report.push_back("combined: " + std::to_string(t.combined) + " volume and expression events (controllers 7 and 11) into controller 7");
    if (t.expression_left)
        report.push_back("left out: " + std::to_string(t.expression_left) + " expression events (controller 11) on " +
                         channels_named(t.unrouted_expression) + ", whose patches do not route controller 7");
    if (!t.pan_applied.empty())
        report.push_back("pan: " + channels_named(t.pan_applied) + (t.pan_applied.size() == 1 ? " takes its" : " take their") +
                         " pan (controller 10) in copies of the patches");
    if (!t.pan_moving.empty())
        report.push_back("pan: " + channels_named(t.pan_moving) + (t.pan_moving.size() == 1 ? " moves its" : " move their") +
                         " pan, which a patch's pan cannot follow: " + (t.pan_moving.size() == 1 ? "it keeps" : "each keeps") +
                         " the pan it has at its first note");
    if (!t.no_copy_room.empty())
        report.push_back("left out: the pan and bends of " + channels_named(t.no_copy_room) +
                         ", which need copies of patches that the song has no room for (it selects " +
                         std::to_string(max_programs) + " patches at most, and none beyond a bank of raw bytes)");
    if (!t.bend_lines.empty()) {
        std::string line;
        for (const std::string& l : t.bend_lines) line += (line.empty() ? "" : ", ") + l;
        report.push_back("bends: " + std::to_string(t.bends_heard) + " pitch bends play through a controller routed to the pitch: " + line);
    }
    for (const std::string& l : t.bends_unheard) report.push_back("bends: kept, not heard: " + l);
}

// One tick's stream holds 4096 bytes: notes past that are left out.
void limit_tick_streams(Import& im, std::array<OutChannel, model_channels>& out) {
    std::map<uint64_t, size_t> stream_bytes;
    size_t crowded = 0;
    for (int ch = 0; ch < model_channels; ++ch) {
        std::vector<Placed> kept;
        for (const Placed& e : out[ch].notes) {
            size_t& used = stream_bytes[e.tick];
            if (used + 3 + 321 > stream_limit) {  // room stays for every other event of the tick
                ++crowded;
                continue;
            }
            used += 3;
            kept.push_back(e);
        }
        out[ch].notes = kept;
    }
    if (crowded) im.report.push_back("left out: " + std::to_string(crowded) + " notes at ticks that already hold more notes than one tick can send");
}

// The lists into the song; a list whose next event lies too far after the one
// before it stops there.
void store_channels(Import& im, std::array<OutChannel, model_channels>& out) {
    size_t too_far = 0;
    auto cut = [&](std::vector<Placed>& l) {
        uint64_t prev = 0;
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i].tick - prev > max_time_delta) {
                too_far += l.size() - i;
                l.resize(i);
                return;
            }
            prev = l[i].tick;
        }
    };
    for (int ch = 0; ch < model_channels; ++ch) {
        OutChannel& o = out[ch];
        cut(o.notes);
        cut(o.programs);
        cut(o.bends);
        for (auto& l : o.controllers) cut(l);
        if (o.notes.empty()) continue;
        ChannelModel& c = im.s.channels[ch];
        for (const Placed& e : o.notes) c.notes.push_back({e.tick, e.d0, e.d1});
        for (const Placed& e : o.programs) c.programs.push_back({e.tick, e.d0});
        for (const Placed& e : o.bends) c.bends.push_back({e.tick, e.d0, e.d1});
        for (int k = 0; k < model_controllers; ++k)
            for (const Placed& e : o.controllers[k]) c.controllers[k].push_back({e.tick, e.d1});
    }
    std::vector<std::string>& report = im.report;
    if (too_far) report.push_back("left out: " + std::to_string(too_far) + " events more than 16777215 ticks after the event before them in their list");
    if (im.too_late) report.push_back("left out: " + std::to_string(im.too_late) + " events after tick 4294967294, the last the player reaches");
    if (im.silent)
        report.push_back("left out: " + std::to_string(im.silent) + " events on channels " + channels_of(im.silent_channels) +
                         ", which play no notes (a channel without notes carries no events)");
}

// The song's length (its last event), and the limits only the whole song shows.
bool finish_song(Import& im) {
    SongModel& s = im.s;
    uint64_t last = s.tempos.empty() ? 0 : s.tempos.back().time;
    for (const ChannelModel& c : s.channels) {
        if (!c.notes.empty()) last = std::max(last, c.notes.back().time);
        if (!c.programs.empty()) last = std::max(last, c.programs.back().time);
        if (!c.bends.empty()) last = std::max(last, c.bends.back().time);
        for (const auto& l : c.controllers)
            if (!l.empty()) last = std::max(last, l.back().time);
    }
    s.length = uint32_t(last);  // every event lies before max_event_time

    const uint64_t kept = song_event_count(s);
    if (kept > max_song_events) {
        im.error = "the song would hold " + std::to_string(kept) + " events, more than the " +
                   std::to_string(max_song_events) + " a song may hold";
        return false;
    }
    GapFault gap;
    if (!song_check_gaps(s, gap)) {
        im.error = gap_fault_text(gap);
        return false;
    }
    return true;
}

}  // namespace

bool midi_import(const MidiFile& f, const SongModel& sounds, const MidiImportSettings& settings, SongModel& s,
                 std::vector<std::string>& report, std::string& error) {
    Import im(f, settings, s, report, error);
    if (!take_sounds(im, sounds)) return false;
    take_division(im);
    std::vector<Placed> events;
    std::vector<TimingEvent> timing;
    gather_events(im, events, timing);
    build_tempo_map(im, timing);
    std::array<MidiPart, model_channels> parts;
    read_parts(im, events, parts);
    std::array<int, model_channels> fixed_patch;
    if (!split_drum_kits(im, parts, fixed_patch)) return false;
    std::array<OutChannel, model_channels> out;
    ChannelTally tally;
    for (int ch = 0; ch < model_channels; ++ch) channel_lists(im, parts[ch], ch, fixed_patch[ch], out[ch], tally);
    report_channels(im, tally);
    limit_tick_streams(im, out);
    store_channels(im, out);
    return finish_song(im);
}
