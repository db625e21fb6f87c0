// MIDI input on Windows: not there yet; MIDI keyboards are read through ALSA's
// sequencer on Linux.
#include "midi_input.h"

bool midi_open(MidiInput&, std::string& error) {
    error = "MIDI keyboards are read through ALSA's sequencer, on Linux only";
    return false;
}
std::vector<MidiPort> midi_ports(MidiInput&) { return {}; }
bool midi_connect(MidiInput&, const MidiPort&, std::string& error) {
    error = "no MIDI input on Windows";
    return false;
}
bool midi_open_raw(MidiInput&, const std::string& path, std::string& error) {
    error = "cannot read MIDI from " + path + ": raw MIDI devices are read on Linux only";
    return false;
}
size_t midi_read(MidiInput&, uint8_t*, size_t) { return 0; }
void midi_close(MidiInput& in) { in = MidiInput{}; }
