#include "midi_input.h"

bool midi_parse(MidiParser& p, uint8_t byte, uint8_t message[3], int& length) {
    if (byte >= 0xF8) return false;  // real-time: clock, start, stop, active sensing, reset
    if (byte >= 0xF0) {
        // System exclusive and system common end the running status; their data
        // bytes are passed over until the next status byte.
        p.status = 0;
        p.have = 0;
        return false;
    }
    if (byte & 0x80) {
        p.status = byte;
        p.have = 0;
        return false;
    }
    if (p.status == 0) return false;
    p.data[p.have++] = byte;
    const uint8_t type = p.status & 0xF0;
    const int needed = (type == 0xC0 || type == 0xD0) ? 1 : 2;
    if (p.have < needed) return false;
    message[0] = p.status;
    message[1] = p.data[0];
    message[2] = needed == 2 ? p.data[1] : 0;
    length = 1 + needed;
    p.have = 0;
    return true;
}
