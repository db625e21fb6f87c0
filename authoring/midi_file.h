// A small reader of Standard MIDI Files (formats 0, 1 and 2): chunks, variable-length
// numbers, running status, meta and SysEx events. Every length is checked against
// the bytes that remain; nothing is read past the end of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class MidiKind : uint8_t { channel, meta, sysex };

// 24 bytes, whatever the event: a file's events take a small multiple of its size.
struct MidiEvent {
    uint64_t tick;  // absolute, in the file's time division
    uint32_t meta_length;  // a meta event's length in bytes
    MidiKind kind;
    uint8_t status;   // channel message status (0x80 to 0xEF); 0xFF meta; 0xF0 or 0xF7 SysEx
    uint8_t data[2];  // channel message data bytes
    uint8_t meta_type;
    uint8_t meta_data[4];  // the first bytes of a meta event (a tempo has 3, a time signature 4)
};

struct MidiFile {
    uint16_t format = 0;
    uint16_t declared_tracks = 0;
    uint16_t division = 0;  // ticks per quarter note, or SMPTE when bit 15 is set
    std::vector<std::vector<MidiEvent>> tracks;
    std::vector<std::string> notes;  // oddities that did not stop the reading
};

// Refuses a file of more than max_midi_events events (authoring/song_limits.h).
bool midi_read(const uint8_t* data, size_t size, MidiFile& file, std::string& error);
