#include "authoring/midi_import.h"

#include <algorithm>
#include <map>
#include <set>

#include "authoring/song_source.h"

namespace {

// Program p of General MIDI falls in family p / 8; each family has one patch here,
// so that every program sounds like its kind. Velocity drives the amplitude and
// controller 7 the channel volume, as a MIDI player does.
const char default_sounds[] = R"(
[globals]
reverb = { time = 50, high_cut = 100, low_cut = 10, input = 48 }
delay = { amount = 64, feedback = 64 }

[[patch]]
name = "piano"
polyphony = 16
osc1 = { mode = "tri_saw", color = 20, volume = 100 }
osc2 = { mode = "pulse", transpose = 76, color = 64, volume = 30 }
filter1 = { mode = "low_pass", cutoff = 92, resonance = 10 }
env1 = { attack = 0, decay = 72, sustain = 30, sustain_time = 54, release = 40, amplify = 0 }
channel = { volume = 0, reverb_send = 30 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "chromatic"
polyphony = 16
osc1 = { mode = "sine", volume = 110 }
osc2 = { mode = "sine", transpose = 88, volume = 30 }
env1 = { attack = 0, decay = 66, sustain = 0, release = 50, amplify = 0 }
channel = { volume = 0, reverb_send = 40 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "organ"
polyphony = 16
osc1 = { mode = "sine", volume = 90 }
osc2 = { mode = "sine", transpose = 76, volume = 60 }
osc3 = { mode = "sine", transpose = 83, volume = 40 }
env1 = { attack = 2, decay = 64, sustain = 128, release = 12, amplify = 0 }
channel = { volume = 0, reverb_send = 30 }
chorus = { amount = 80, left_time = 20, right_time = 26, mod_rate = 50, mod_depth = 20, mod_phase = 96 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "guitar"
polyphony = 12
osc1 = { mode = "tri_saw", color = 30, volume = 100 }
filter1 = { mode = "low_pass", cutoff = 82, resonance = 24 }
env1 = { attack = 0, decay = 60, sustain = 20, sustain_time = 56, release = 30, amplify = 0 }
channel = { volume = 0, reverb_send = 25 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "bass"
polyphony = 4
osc1 = { mode = "tri_saw", color = 0, volume = 110 }
osc2 = { mode = "pulse", transpose = 52, volume = 50 }
filter1 = { mode = "low_pass", cutoff = 62, resonance = 30 }
env1 = { attack = 0, decay = 60, sustain = 70, release = 24, amplify = 0 }
channel = { volume = 0 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "strings"
polyphony = 16
osc1 = { mode = "tri_saw", color = 64, volume = 80 }
osc2 = { mode = "tri_saw", detune = 70, color = 120, volume = 60 }
filter1 = { mode = "low_pass", cutoff = 86, resonance = 10 }
env1 = { attack = 44, decay = 80, sustain = 110, release = 60, amplify = 0 }
channel = { volume = 0, reverb_send = 60 }
chorus = { amount = 84, left_time = 20, right_time = 26, mod_rate = 40, mod_depth = 30, mod_phase = 96 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "ensemble"
polyphony = 16
osc1 = { mode = "tri_saw", color = 64, volume = 70 }
osc2 = { mode = "tri_saw", detune = 72, color = 110, volume = 55 }
osc3 = { mode = "tri_saw", detune = 56, color = 110, volume = 55 }
filter1 = { mode = "low_pass", cutoff = 80, resonance = 10 }
env1 = { attack = 34, decay = 80, sustain = 110, release = 56, amplify = 0 }
channel = { volume = 0, reverb_send = 70 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "brass"
polyphony = 8
osc1 = { mode = "tri_saw", color = 10, volume = 100 }
filter1 = { mode = "low_pass", cutoff = 64, resonance = 30 }
env1 = { attack = 16, decay = 64, sustain = 100, release = 28, amplify = 0 }
env2 = { attack = 20, decay = 50, sustain = 40, release = 30, amplify = 127 }
channel = { volume = 0, reverb_send = 30 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 },
       { from = "env2", to = "filter1.cutoff", amount = 96 }]

[[patch]]
name = "reed"
polyphony = 8
osc1 = { mode = "pulse", color = 40, volume = 100 }
filter1 = { mode = "low_pass", cutoff = 78, resonance = 20 }
env1 = { attack = 10, decay = 64, sustain = 100, release = 20, amplify = 0 }
channel = { volume = 0, reverb_send = 30 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "pipe"
polyphony = 8
osc1 = { mode = "sine", volume = 110 }
osc2 = { mode = "noise", color = 30, volume = 12 }
env1 = { attack = 18, decay = 64, sustain = 110, release = 24, amplify = 0 }
channel = { volume = 0, reverb_send = 50 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "synth_lead"
polyphony = 4
osc1 = { mode = "pulse", color = 48, volume = 100 }
osc2 = { mode = "tri_saw", transpose = 76, detune = 66, volume = 40 }
filter1 = { mode = "low_pass", cutoff = 92, resonance = 30 }
env1 = { attack = 3, decay = 64, sustain = 90, release = 40, amplify = 0 }
channel = { volume = 0, reverb_send = 45, delay_send = 40 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "synth_pad"
polyphony = 12
osc1 = { mode = "tri_saw", volume = 80 }
osc2 = { mode = "tri_saw", detune = 72, color = 120, volume = 55 }
osc3 = { mode = "tri_saw", detune = 56, color = 120, volume = 55 }
filter1 = { mode = "low_pass", cutoff = 70, resonance = 20 }
env1 = { attack = 60, decay = 90, sustain = 100, release = 80, amplify = 0 }
channel = { volume = 0, reverb_send = 70 }
chorus = { amount = 84, left_time = 20, right_time = 26, mod_rate = 40, mod_depth = 30, mod_phase = 96 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "synth_fx"
polyphony = 8
osc1 = { mode = "tri_saw", volume = 90 }
osc2 = { mode = "fm_sine", transpose = 83, volume = 60 }
filter1 = { mode = "band_pass", cutoff = 80, resonance = 60 }
env1 = { attack = 30, decay = 80, sustain = 90, release = 70, amplify = 0 }
lfo1 = { mode = "triangle", rate = 40, amplify = 60 }
channel = { volume = 0, reverb_send = 70, delay_send = 50 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 },
       { from = "lfo1", to = "filter1.cutoff", amount = 96 }]

[[patch]]
name = "ethnic"
polyphony = 8
osc1 = { mode = "pulse", color = 20, volume = 100 }
filter1 = { mode = "low_pass", cutoff = 88, resonance = 40 }
env1 = { attack = 0, decay = 52, sustain = 0, release = 30, amplify = 0 }
channel = { volume = 0, reverb_send = 30 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 }]

[[patch]]
name = "percussive"
polyphony = 8
osc1 = { mode = "sine", volume = 120 }
env1 = { attack = 0, decay = 44, sustain = 0, release = 20, amplify = 0 }
env2 = { attack = 0, decay = 24, sustain = 0, release = 0, amplify = 127 }
channel = { volume = 0, reverb_send = 30 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 },
       { from = "env2", to = "voice.transpose", amount = 72 }]

[[patch]]
name = "sound_fx"
polyphony = 8
osc1 = { mode = "noise", color = 60, volume = 100 }
filter1 = { mode = "band_pass", cutoff = 70, resonance = 50 }
env1 = { attack = 20, decay = 70, sustain = 60, release = 50, amplify = 0 }
env2 = { attack = 40, decay = 70, sustain = 30, release = 50, amplify = 127 }
channel = { volume = 0, reverb_send = 60 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 },
       { from = "env2", to = "filter1.cutoff", amount = 100 }]

[[patch]]
name = "drums"
polyphony = 16
osc1 = { mode = "noise", color = 40, volume = 90 }
osc2 = { mode = "sine", transpose = 40, volume = 90 }
filter1 = { mode = "low_pass", cutoff = 100, resonance = 10 }
env1 = { attack = 0, decay = 34, sustain = 0, release = 10, amplify = 0 }
env2 = { attack = 0, decay = 20, sustain = 0, release = 0, amplify = 127 }
channel = { volume = 0, reverb_send = 20 }
mod = [{ from = "velocity", to = "env1.amplify", amount = 127 }, { from = "cc7", to = "channel.volume", amount = 127 },
       { from = "env2", to = "osc2.transpose", amount = 80 }, { from = "key", to = "filter1.cutoff", amount = 80 }]
)";

constexpr int drum_channel = 9;  // MIDI channel 10
constexpr size_t stream_limit = 4096;

struct Placed {
    uint64_t tick;
    size_t order;  // track, then position in the track
    uint8_t status, d0, d1;
};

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

}  // namespace

int midi_note_key(int note) {
    const int key = note + midi_key_offset;
    return key <= 127 ? key : -1;
}

bool default_patch_set(SongModel& song, std::string& error) {
    Diagnostics diag;
    if (!source_read(default_sounds, "default sounds", song, diag)) {
        error = diag.errors.empty() ? "the default sounds do not build" : diag.errors[0];
        return false;
    }
    return true;
}

int midi_program_patch(int program, int channel, bool general_midi, uint32_t patch_count) {
    if (general_midi) return channel == drum_channel ? 16 : program / 8;
    return int(uint32_t(program) % (patch_count == 0 ? 1 : patch_count));
}

bool midi_import(const MidiFile& f, const SongModel& sounds, bool general_midi, SongModel& s,
                 std::vector<std::string>& report, std::string& error) {
    s = SongModel{};
    s.globals = sounds.globals;
    s.patches = sounds.patches;
    s.raw_bank = sounds.raw_bank;
    s.bank_extra = sounds.bank_extra;
    const uint32_t patch_count = model_patch_count(s);
    if (patch_count == 0) {
        error = "the sounds hold no patch";
        return false;
    }
    for (const std::string& n : f.notes) report.push_back("note: " + n);

    // Timing. SMPTE files count ticks per second: one quarter note is made one
    // second long, so the division is the ticks of a second.
    bool smpte = f.division & 0x8000;
    if (smpte) {
        const int fps = -int(int8_t(f.division >> 8));
        const int sub = f.division & 0xFF;
        const int frames = fps == 29 ? 30 : fps;
        s.division = uint32_t(frames * sub);
        s.tempos.push_back({0, 1000000, 4, 4, 8});
        report.push_back("note: SMPTE timing (" + std::to_string(fps) + " frames of " + std::to_string(sub) +
                         " ticks) played as " + std::to_string(s.division) + " ticks per second" +
                         (fps == 29 ? "; 29.97 frames per second taken as 30" : ""));
    } else {
        s.division = f.division;
    }

    // All events of all tracks in time order; at one tick, track order and then
    // the order within the track.
    std::vector<Placed> events;
    struct Meta {
        uint64_t tick;
        size_t order;
        uint8_t type;
        const std::vector<uint8_t>* data;
    };
    std::vector<Meta> timing;
    size_t order = 0, other_meta = 0, sysex = 0, bad_timing = 0;
    for (const auto& track : f.tracks)
        for (const MidiEvent& e : track) {
            ++order;
            if (e.kind == MidiKind::channel) events.push_back({e.tick, order, e.status, e.data[0], e.data[1]});
            else if (e.kind == MidiKind::sysex) ++sysex;
            else if ((e.meta_type == 0x51 && e.meta_data.size() == 3) || (e.meta_type == 0x58 && e.meta_data.size() >= 2))
                timing.push_back({e.tick, order, e.meta_type, &e.meta_data});
            else if (e.meta_type == 0x51 || e.meta_type == 0x58) ++bad_timing;
            else if (e.meta_type != 0x2F) ++other_meta;
        }
    auto by_time = [](const auto& a, const auto& b) { return a.tick != b.tick ? a.tick < b.tick : a.order < b.order; };
    std::sort(events.begin(), events.end(), by_time);
    std::sort(timing.begin(), timing.end(), by_time);
    if (sysex) report.push_back("skipped: " + std::to_string(sysex) + " SysEx events");
    if (other_meta) report.push_back("skipped: " + std::to_string(other_meta) + " meta events (names, texts, markers, key signatures and the like)");
    if (bad_timing) report.push_back("left out: " + std::to_string(bad_timing) + " tempo or time-signature events of the wrong length");

    // The tempo map: one record per tick that changes tempo or metre. The last
    // tempo given at one tick is the one that holds.
    if (smpte && !timing.empty()) {
        report.push_back("left out: " + std::to_string(timing.size()) + " tempo and time-signature events (SMPTE timing has no tempo)");
    } else {
        uint32_t tempo = 500000;
        uint8_t num = 4, den = 4, third = 8;
        size_t overridden = 0;
        for (size_t i = 0; i < timing.size();) {
            const uint64_t tick = timing[i].tick;
            bool tempo_seen = false;
            for (; i < timing.size() && timing[i].tick == tick; ++i) {
                const std::vector<uint8_t>& d = *timing[i].data;
                if (timing[i].type == 0x51) {
                    if (tempo_seen) ++overridden;
                    tempo_seen = true;
                    tempo = uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2];
                } else {
                    num = d[0];
                    den = d[1] < 8 ? uint8_t(1u << d[1]) : 0;
                    if (d.size() >= 4) third = d[3];
                }
            }
            // A step longer than the lists can hold is bridged by records that
            // repeat the tempo in force.
            const uint64_t prev = s.tempos.empty() ? 0 : s.tempos.back().time;
            for (uint64_t t = prev + max_time_delta; t < tick; t += max_time_delta) {
                SongTempo bridge = s.tempos.empty() ? SongTempo{0, 500000, 4, 4, 8} : s.tempos.back();
                bridge.time = t;
                s.tempos.push_back(bridge);
            }
            s.tempos.push_back({tick, tempo, num, den, third});
        }
        if (overridden) report.push_back("left out: " + std::to_string(overridden) + " tempo changes overridden by a later one at the same tick");
    }

    // Channel lists.
    std::array<std::vector<Placed>, model_channels> notes, programs, bends;
    std::array<std::array<std::vector<Placed>, model_controllers>, model_channels> controllers;
    std::set<int> other_controllers, keyless;
    size_t other_controller_count = 0, pressure = 0, unmapped_programs = 0, keyless_notes = 0;
    std::set<int> unmapped;
    for (const Placed& e : events) {
        const int ch = e.status & 15;
        switch (e.status & 0xF0) {
        case 0x80:
        case 0x90: {
            const int key = midi_note_key(e.d0);
            const uint8_t velocity = (e.status & 0xF0) == 0x90 ? e.d1 : 0;
            if (key < 0) {
                if (velocity) {
                    ++keyless_notes;
                    keyless.insert(e.d0);
                }
                break;
            }
            notes[ch].push_back({e.tick, e.order, 0x90, uint8_t(key), velocity});
            break;
        }
        case 0xB0:
            if (e.d0 >= 1 && e.d0 <= 7) {
                controllers[ch][e.d0 - 1].push_back(e);
            } else {
                other_controllers.insert(e.d0);
                ++other_controller_count;
            }
            break;
        case 0xC0: {
            Placed p = e;
            if (!general_midi && e.d0 >= patch_count) {
                unmapped.insert(e.d0);
                ++unmapped_programs;
            }
            p.d0 = uint8_t(midi_program_patch(e.d0, ch, general_midi, patch_count));
            programs[ch].push_back(p);
            break;
        }
        case 0xE0:
            bends[ch].push_back(e);
            break;
        default:
            ++pressure;
        }
    }
    if (other_controller_count)
        report.push_back("left out: " + std::to_string(other_controller_count) + " controller events of controllers " +
                         list_of(other_controllers) + " (only controllers 1 to 7 exist here)");
    if (keyless_notes)
        report.push_back("left out: " + std::to_string(keyless_notes) + " notes above G8, the highest note (MIDI notes " +
                         list_of(keyless) + ")");
    if (pressure) report.push_back("left out: " + std::to_string(pressure) + " key and channel pressure events");
    if (unmapped_programs)
        report.push_back("changed: " + std::to_string(unmapped_programs) + " program changes to programs " + list_of(unmapped) +
                         ", which the sounds do not have, select program number modulo " + std::to_string(patch_count));
    if (general_midi && !notes[drum_channel].empty() && (programs[drum_channel].empty() || programs[drum_channel][0].tick != 0))
        programs[drum_channel].insert(programs[drum_channel].begin(), Placed{0, 0, 0xC9, 16, 0});

    // One tick's stream holds 4096 bytes: notes past that are left out.
    std::map<uint64_t, size_t> stream_bytes;
    size_t crowded = 0;
    for (int ch = 0; ch < model_channels; ++ch) {
        std::vector<Placed> kept;
        for (const Placed& e : notes[ch]) {
            size_t& used = stream_bytes[e.tick];
            if (used + 3 + 321 > stream_limit) {  // room stays for every other event of the tick
                ++crowded;
                continue;
            }
            used += 3;
            kept.push_back(e);
        }
        notes[ch] = kept;
    }
    if (crowded) report.push_back("left out: " + std::to_string(crowded) + " notes at ticks that already hold more notes than one tick can send");

    // A list whose next event lies too far after the one before it stops there.
    size_t too_far = 0, silent = 0;
    std::set<int> silent_channels;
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
        cut(notes[ch]);
        cut(programs[ch]);
        cut(bends[ch]);
        for (auto& l : controllers[ch]) cut(l);
        ChannelModel& c = s.channels[ch];
        if (notes[ch].empty()) {
            size_t n = programs[ch].size() + bends[ch].size();
            for (const auto& l : controllers[ch]) n += l.size();
            if (n) {
                silent += n;
                silent_channels.insert(ch + 1);
            }
            continue;
        }
        for (const Placed& e : notes[ch]) c.notes.push_back({e.tick, e.d0, e.d1});
        for (const Placed& e : programs[ch]) c.programs.push_back({e.tick, e.d0});
        for (const Placed& e : bends[ch]) c.bends.push_back({e.tick, e.d0, e.d1});
        for (int k = 0; k < model_controllers; ++k)
            for (const Placed& e : controllers[ch][k]) c.controllers[k].push_back({e.tick, e.d1});
    }
    if (too_far) report.push_back("left out: " + std::to_string(too_far) + " events more than 16777215 ticks after the event before them in their list");
    if (silent)
        report.push_back("left out: " + std::to_string(silent) + " events on channels " + list_of(silent_channels) +
                         ", which play no notes (a channel without notes carries no events)");

    uint64_t last = s.tempos.empty() ? 0 : s.tempos.back().time;
    for (const ChannelModel& c : s.channels) {
        if (!c.notes.empty()) last = std::max(last, c.notes.back().time);
        if (!c.programs.empty()) last = std::max(last, c.programs.back().time);
        if (!c.bends.empty()) last = std::max(last, c.bends.back().time);
        for (const auto& l : c.controllers)
            if (!l.empty()) last = std::max(last, l.back().time);
    }
    s.length = uint32_t(std::min<uint64_t>(last, 0xFFFFFFFFu));
    return true;
}
