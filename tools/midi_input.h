// MIDI keyboards for tarn keys: the readable ports of ALSA's sequencer (Linux,
// libasound loaded at run time), or a raw MIDI device file or named pipe read
// byte by byte (/dev/snd/midiC1D0, /dev/midi1). Either way the input arrives as
// MIDI bytes, which midi_parse turns into channel messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MidiPort {
    int client = 0;
    int port = 0;
    std::string client_name, port_name;
};

constexpr int midi_max_fds = 8;

struct MidiInput {
    void* seq = nullptr;      // the sequencer, when open
    void* decoder = nullptr;  // its events back to MIDI bytes
    int own_client = -1, own_port = -1;
    int raw_fd = -1;          // a raw MIDI device or pipe, when open
    int fds[midi_max_fds];    // what to wait on for input
    int fd_count = 0;
    bool ended = false;       // a raw input reached its end
};

// Opens the sequencer as a client with one port that others may connect to.
// False with why when the machine has no sequencer (or no ALSA library).
bool midi_open(MidiInput& in, std::string& error);
// The ports that can be read from: every client's, except the system's and this one's.
std::vector<MidiPort> midi_ports(MidiInput& in);
bool midi_connect(MidiInput& in, const MidiPort& port, std::string& error);
// Opens a raw MIDI device or named pipe for reading.
bool midi_open_raw(MidiInput& in, const std::string& path, std::string& error);
// The bytes that have arrived, without waiting: at most space of them.
size_t midi_read(MidiInput& in, uint8_t* bytes, size_t space);
void midi_close(MidiInput& in);

// Channel messages out of a byte stream: running status, real-time bytes anywhere,
// system exclusive and system common messages skipped.
struct MidiParser {
    uint8_t status = 0;  // the running status; 0 when none applies
    uint8_t data[2] = {0, 0};
    int have = 0;
};
// Takes one byte; true when it completes a message, then in message (status and
// one or two data bytes; length says how many bytes in all).
bool midi_parse(MidiParser& parser, uint8_t byte, uint8_t message[3], int& length);
