/*
 * Turns one MIDI channel message into an engine event stream of a status byte, data bytes and a
 * 0xFD end mark. It also records each channel's last program change in MidiPrograms.
 */
#include "lv2/midi_input.h"

#include "authoring/midi_import.h"

namespace {

constexpr uint8_t end_mark = 0xFD;

// A negative d1 marks a one-data-byte message, giving 3 bytes in all; two data bytes give 4, which
// is midi_stream_max.
int stream(uint8_t* out, uint8_t status, uint8_t d0, int d1) {
    out[0] = status;
    out[1] = d0;
    if (d1 < 0) {
        out[2] = end_mark;
        return 3;
    }
    out[2] = uint8_t(d1);
    out[3] = end_mark;
    return 4;
}

}  // namespace

void midi_programs_reset(MidiPrograms& m) {
    for (uint8_t& p : m.program) p = 0;
}

int midi_stream(MidiPrograms& m, const uint8_t* message, uint32_t size, bool general_midi, uint32_t patch_count,
                uint8_t* out) {
    // Drops messages shorter than two bytes, bare data bytes (below 0x80) and system messages
    // (0xF0 and up).
    if (size < 2 || message[0] < 0x80 || message[0] >= 0xF0) return 0;
    const int channel = message[0] & 0x0F;
    const uint8_t d0 = message[1];
    if (d0 & 0x80) return 0;
    switch (message[0] & 0xF0) {
        case 0x80:
        case 0x90: {
            if (size < 3 || (message[2] & 0x80)) return 0;
            const int key = midi_note_key(d0);
            // A negative key is a note the engine cannot sound, which is dropped.
            if (key < 0) return 0;
            // A note-off is a note with velocity 0, as the import writes it.
            const uint8_t velocity = (message[0] & 0xF0) == 0x80 ? 0 : message[2];
            return stream(out, uint8_t(0x90 | channel), uint8_t(key), velocity);
        }
        case 0xB0: {
            if (size < 3 || (message[2] & 0x80)) return 0;
            // Controllers 121 and 122, and all above 7 other than 120 and 123 to 127, are dropped.
            const bool passes = (d0 >= 1 && d0 <= 7) || d0 == 120 || d0 >= 123;
            return passes ? stream(out, message[0], d0, message[2]) : 0;
        }
        case 0xC0:
            // The raw MIDI program is kept, not the patch, so that new sounds can map it again.
            m.program[channel] = d0;
            return stream(out, message[0], uint8_t(midi_program_patch(d0, channel, general_midi, patch_count)), -1);
        default: return 0;
    }
}
