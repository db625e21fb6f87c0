// One MIDI channel's events as the import reads them: notes with the sustain pedal
// folded into their lengths, program changes, pitch bends with the bend range in
// force (RPN 0), the controllers a song keeps, and volume, expression and pan,
// which the import turns into other things.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

// A channel event at its tick; order keeps the file's order within one tick
// (track, then position in the track).
struct TimedEvent {
    uint64_t tick;
    size_t order;
    uint8_t status, d0, d1;
};

constexpr int default_bend_cents = 200;  // the range of a channel that sets none with RPN 0

struct MidiPart {
    std::vector<TimedEvent> notes;     // d0 the MIDI note, d1 the velocity (0 releases)
    std::vector<TimedEvent> programs;  // d0 the MIDI program
    std::vector<TimedEvent> bends;     // d0 the low and d1 the high 7 bits
    std::vector<int> bend_cents;       // for each bend, the range in force: the bend at 16383
    std::array<std::vector<TimedEvent>, 6> controllers;  // controllers 1 to 6, d1 the value
    std::vector<TimedEvent> volume, expression, pan;      // controllers 7, 11 and 10

    // For the report.
    size_t pedal_events = 0;      // controller 64 events, folded into note lengths
    size_t pedalled_notes = 0;    // notes the pedal lengthened
    size_t data_entries = 0;      // data entry for parameters other than the bend range
    std::set<int> other_controllers;
    size_t other_controller_count = 0;
    size_t pressure = 0;  // key and channel pressure
};

// Reads one channel's events, in time order. A note released while the pedal is
// down ends when the pedal comes up, when its key strikes again, or, with the
// pedal still down, at end_tick.
void part_read(const std::vector<TimedEvent>& events, uint64_t end_tick, MidiPart& part);

// Events of a part besides its notes.
size_t part_other_events(const MidiPart& part);
