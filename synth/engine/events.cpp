// Event processing: channel messages with running status, the reaction to notes,
// controllers and program changes, and the choice of a voice for a new note.
#include "speech/speech.h"
#include "synth/engine/synth_internal.h"
#include "synth/units/fp_env.h"

namespace {

constexpr uint8_t status_end = 0xFD;
constexpr uint8_t status_reset = 0xFF;

enum class Pick { released, any };

// The candidate voice with the smallest stamp. The search starts from alloc_counter
// and takes a voice only when its stamp is strictly smaller, so ties go to the lower
// voice. Stamps are below alloc_counter unless the counter has wrapped; then the
// first candidate stands in rather than leaving no voice.
template <typename Candidate>
int oldest_voice(const SynthState& s, Candidate is_candidate) {
    uint32_t best = s.alloc_counter;
    int found = -1;
    int first = -1;
    for (int v = 0; v < synth_voices; ++v) {
        if (!is_candidate(v)) continue;
        if (first < 0) first = v;
        if (s.voice_stamp[v] < best) {
            best = s.voice_stamp[v];
            found = v;
        }
    }
    return found >= 0 ? found : first;
}

int choose_voice(const SynthState& s, int channel, int polyphony) {
    int owned = 0;
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == channel) ++owned;
    }
    const auto released = [&](int v) { return s.voice_channel[v] != -1 && s.voices[v].gate == 0; };
    if (owned >= polyphony) {
        // The channel is at its limit: reuse one of its own voices. With no voice
        // owned (a patch allowing none) this finds nothing and the note is dropped.
        const int v = oldest_voice(s, [&](int u) { return s.voice_channel[u] == channel && released(u); });
        if (v >= 0) return v;
        return oldest_voice(s, [&](int u) { return s.voice_channel[u] == channel; });
    }
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == -1) return v;
    }
    const int v = oldest_voice(s, released);
    if (v >= 0) return v;
    return oldest_voice(s, [](int) { return true; });
}

void note_off(SynthState& s, int channel, int key) {
    if (channel == speech_channel) speech_note_off(speech_state_of(s));
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == channel && s.voices[v].note == key && s.voices[v].gate == 1) {
            voice_note_off(s.voices[v]);
            return;
        }
    }
}

void note_on(SynthState& s, int channel, int key, int velocity) {
    if (channel == speech_channel) speech_note_on(speech_state_of(s));
    const uint8_t* patch = synth_patch(s, s.channel_ctl[channel][0]);
    const int v = choose_voice(s, channel, patch[patch_polyphony]);
    if (v < 0) return;
    s.voice_channel[v] = channel;
    s.channel_last_voice[channel] = v;
    s.voice_stamp[v] = s.alloc_counter;
    ++s.alloc_counter;
    voice_update(s, v);
    voice_note_on(s.voices[v], key, velocity);
}

void control_change(SynthState& s, int channel, int number, int value) {
    if (number >= 1 && number <= 7) {
        s.channel_ctl[channel][number] = static_cast<uint8_t>(value);
        if (channel == speech_channel) speech_set_controller(speech_state_of(s), number, value);
    } else if (number == 120) {  // all sound off
        for (int v = 0; v < synth_voices; ++v) {
            if (s.voice_channel[v] != channel) continue;
            voice_init(s.voices[v]);
            s.voice_channel[v] = -1;
        }
    } else if (number >= 123 && number <= 127) {  // all notes off
        if (channel == speech_channel) speech_note_off(speech_state_of(s));
        for (int v = 0; v < synth_voices; ++v) {
            if (s.voice_channel[v] == channel) voice_note_off(s.voices[v]);
        }
    }
}

void program_change(SynthState& s, int channel, int program) {
    program &= 0x7F;
    if (program != s.channel_ctl[channel][0]) {
        s.channel_ctl[channel][0] = static_cast<uint8_t>(program);
        for (int v = 0; v < synth_voices; ++v) {
            if (s.voice_channel[v] == channel) s.voice_channel[v] = -1;
        }
    }
    for (int m = 1; m <= 6; ++m) s.channel_ctl[channel][m] = 0;
}

// Data bytes a message of this status takes (system messages take none).
int data_bytes(int status) {
    switch (status >> 4) {
        case 0xC:
        case 0xD: return 1;
        case 0xF: return 0;
        default: return 2;
    }
}

}  // namespace

// ---- note start and release of one voice ----

void voice_note_on(Voice& v, int note, int velocity) {
    v.note = note;
    for (Oscillator& osc : v.osc) osc.note = static_cast<float>(note) + v.transpose;
    v.velocity = static_cast<float>(velocity);
    v.gate = 1;
    // The attack rises from the current level, so a restarted note does not jump.
    v.env[0].state = env_attack;
    v.env[1].state = env_attack;
    if (v.keysync != 0) {
        for (Oscillator& osc : v.osc) osc.phase = 0;
    }
    if (v.keysync == 2) {
        v.env[0].level = 0.0f;
        v.env[1].level = 0.0f;
        v.gain = 0.0f;
        for (int i = 0; i < 3; ++i) osc_init(v.osc[i], i);
        filter_init(v.filter[0]);
        filter_init(v.filter[1]);
        distortion_init(v.distortion);
    }
    for (Oscillator& osc : v.osc) osc_update_pitch(osc);
    lfo_note_on(v.lfo[0]);
    lfo_note_on(v.lfo[1]);
    dc_clear(v.dc);
    v.set_generation = 0;  // the oscillators' pitch follows the note
}

void voice_note_off(Voice& v) { v.gate = 0; }

// ---- the event stream ----

void synth_process_events(SynthState& s, const uint8_t* stream) {
    synth_make_current(s);
    FpEnvGuard fp_env;
    const uint8_t* p = stream;
    for (;;) {
        const uint8_t byte = *p;
        if (byte & 0x80) {
            if (byte == status_end) break;
            s.running_status = byte;
            ++p;
        }
        if (s.running_status < 0x80) break;
        const int status = s.running_status;
        const int channel = status & 0x0F;

        if (status == status_reset) {
            const uint8_t* bank = s.patch_bank;
            const int32_t rate = s.sample_rate;
            synth_init(s, bank, rate);  // also clears running_status
            continue;
        }
        if ((status >> 4) == 0xF) {
            // Other system statuses carry no data; a stray data byte after one is
            // skipped so that running status cannot stall on it.
            if (*p < 0x80) ++p;
            continue;
        }
        // A message cut short by a status byte (the end mark included) is dropped
        // without reading past that byte.
        const int count = data_bytes(status);
        const int d0 = p[0];
        if (d0 & 0x80) continue;
        const int d1 = count == 2 ? p[1] : 0;
        if (d1 & 0x80) {
            ++p;
            continue;
        }
        p += count;

        switch (status >> 4) {
            case 0x8: note_off(s, channel, d0); break;
            case 0x9:
                if (d1 == 0) {
                    note_off(s, channel, d0);
                } else {
                    note_on(s, channel, d0, d1);
                }
                break;
            case 0xB: control_change(s, channel, d0, d1); break;
            case 0xC: program_change(s, channel, d0); break;
            default: break;  // key pressure, channel pressure, pitch bend: no effect
        }
    }
}
