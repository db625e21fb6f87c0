// The instrument's MIDI input: each MIDI channel message becomes one engine event
// stream, MIDI channel n driving song channel n. Notes sound at their MIDI pitch
// (engine key note + 12; notes 116 to 127 have none and are dropped), controllers 1
// to 7 pass, program changes select patches as `tarn import` maps them, and the
// channel-mode controllers all sound off (120) and all notes off (123 to 127) pass
// so that a host's panic or transport stop silences held notes. Everything else
// (pitch bend, pressure, other controllers, system messages) changes nothing in
// this synthesizer and is dropped.
#pragma once

#include <cstdint>

constexpr int midi_stream_max = 4;  // status, two data bytes, the end mark

// The program change last received on each MIDI channel (0 before any).
struct MidiPrograms {
    uint8_t program[16];
};

void midi_programs_reset(MidiPrograms& m);

// Writes the engine stream of one MIDI message into out and returns its length
// (end mark included), or 0 when the message has no effect here.
int midi_stream(MidiPrograms& m, const uint8_t* message, uint32_t size, bool general_midi, uint32_t patch_count,
                uint8_t* out);
