/*
 * Parses a Standard MIDI File into its header fields and one list of events for each track, with
 * each event timed in absolute ticks. midi_read checks the MThd header and then walks the chunks,
 * passing each MTrk chunk to read_track in a Cursor limited to that chunk. A running event count
 * spans all tracks. Malformed header fields or track data stop the read with a message in error.
 * Unknown chunks, a chunk from another kind that runs past the end, stray final bytes and a
 * mismatched track count only add a line to f.notes. Meta events keep at most the first bytes of
 * their data that fit meta_data, and SysEx events keep only their status.
 */
#include "authoring/midi_file.h"

#include <algorithm>
#include <cstring>

#include "authoring/song_limits.h"

namespace {

// Reads four bytes in big-endian order, as MIDI files store them.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A view of the bytes that remain. Each read advances p and shrinks left, and every read fails
// instead of passing left.
struct Cursor {
    const uint8_t* p;
    size_t left;
    bool byte(uint8_t& out) {
        if (!left) return false;
        out = *p++;
        --left;
        return true;
    }
    // A variable-length number: at most four bytes of seven bits.
    bool vlq(uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!byte(b)) return false;
            out = out << 7 | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool skip(size_t n) {
        if (n > left) return false;
        p += n;
        left -= n;
        return true;
    }
};

// The cursor is taken by value, so the caller's stays at the chunk start. The events count is
// shared with the other tracks so that the cap applies to the whole file.
bool read_track(Cursor c, size_t index, std::vector<MidiEvent>& out, uint64_t& events, std::string& error) {
    const std::string where = "track " + std::to_string(index + 1) + ": ";
    uint64_t tick = 0;
    uint8_t running = 0;
    while (c.left) {
        if (++events > max_midi_events) {
            error = where + "the file holds more than " + std::to_string(max_midi_events) +
                    " events, the most a MIDI file may hold";
            return false;
        }
        uint32_t delta;
        if (!c.vlq(delta)) {
            error = where + "a time delta runs past the end of the track or is longer than four bytes";
            return false;
        }
        // Ticks are absolute: each delta adds to the sum of the ones before it.
        tick += delta;
        uint8_t b;
        if (!c.byte(b)) {
            error = where + "the track ends after a time delta";
            return false;
        }
        MidiEvent e{};
        e.tick = tick;
        if (b == 0xFF) {
            running = 0;  // meta and SysEx events cancel running status
            uint32_t length;
            // The meta length may not exceed the bytes left in the track, so the copy and skip
            // below stay inside it.
            if (!c.byte(e.meta_type) || !c.vlq(length) || length > c.left) {
                error = where + "a meta event runs past the end of the track";
                return false;
            }
            e.kind = MidiKind::meta;
            e.status = 0xFF;
            e.meta_length = length;
            // Only as much data as meta_data holds is copied, while meta_length keeps the full
            // length.
            std::memcpy(e.meta_data, c.p, std::min<size_t>(length, sizeof e.meta_data));
            c.skip(length);
            const bool end = e.meta_type == 0x2F;
            out.push_back(e);
            // Any bytes after the end-of-track event are not read.
            if (end) return true;  // end of track
            continue;
        }
        // The SysEx payload is skipped, and only the status byte is kept.
        if (b == 0xF0 || b == 0xF7) {
            running = 0;
            uint32_t length;
            if (!c.vlq(length) || length > c.left) {
                error = where + "a SysEx event runs past the end of the track";
                return false;
            }
            c.skip(length);
            e.kind = MidiKind::sysex;
            e.status = b;
            out.push_back(e);
            continue;
        }
        // 0xFF and 0xF0 are handled above, so this refuses 0xF1 to 0xFE.
        if (b > 0xF0) {
            error = where + "status byte " + std::to_string(b) + " has no place in a MIDI file";
            return false;
        }
        uint8_t first;
        // A status byte sets running status for later messages. A data byte in its place reuses
        // that status and is itself the first data byte.
        if (b & 0x80) {
            running = b;
            if (!c.byte(first)) {
                error = where + "a channel message runs past the end of the track";
                return false;
            }
        } else if (running) {
            first = b;
        } else {
            error = where + "a data byte with no status before it";
            return false;
        }
        e.kind = MidiKind::channel;
        e.status = running;
        e.data[0] = first;
        const uint8_t type = running & 0xF0;
        // Program change (0xC0) and channel pressure (0xD0) take one data byte. For them, data[1]
        // stays 0 from e{}, so the check below still holds.
        if (type != 0xC0 && type != 0xD0 && !c.byte(e.data[1])) {
            error = where + "a channel message runs past the end of the track";
            return false;
        }
        if ((e.data[0] | e.data[1]) & 0x80) {
            error = where + "a channel message has a data byte of 128 or more";
            return false;
        }
        out.push_back(e);
    }
    return true;  // a track without an end-of-track event: taken as it is
}

}  // namespace

bool midi_read(const uint8_t* data, size_t size, MidiFile& f, std::string& error) {
    f = MidiFile{};
    static const char magic[] = "MThd";
    // Only the bytes present are compared, so a short file that starts with "MT" reaches the size
    // check and gets its message.
    if (size == 0 || std::memcmp(data, magic, std::min<size_t>(size, 4)) != 0) {
        error = "not a MIDI file: it does not start with an MThd header";
        return false;
    }
    if (size < 14) {
        error = "the MThd header is cut off: the file ends after " + std::to_string(size) + " of its 14 bytes";
        return false;
    }
    const uint32_t header = be32(data + 4);
    // The header must be at least 6 bytes and fit in the file. A longer header is passed over,
    // since the chunks start at 8 + header.
    if (header < 6 || header > size - 8) {
        error = "the MThd header has a length of " + std::to_string(header) + ", not 6";
        return false;
    }
    // Format, track count and division are big-endian 16-bit fields.
    f.format = uint16_t(data[8] << 8 | data[9]);
    f.declared_tracks = uint16_t(data[10] << 8 | data[11]);
    f.division = uint16_t(data[12] << 8 | data[13]);
    if (f.format > 2) {
        error = "MIDI file format " + std::to_string(f.format) + " is unknown (0, 1 and 2 exist)";
        return false;
    }
    if (f.division == 0) {
        error = "the time division is 0";
        return false;
    }
    // With the high bit set, the division is SMPTE, and its low byte is the number of ticks per
    // frame.
    if ((f.division & 0x8000) && (f.division & 0xFF) == 0) {
        error = "the SMPTE time division has 0 ticks per frame";
        return false;
    }
    size_t at = 8 + header;
    uint64_t events = 0;
    while (at < size) {
        if (size - at < 8) {
            f.notes.push_back(std::to_string(size - at) + " bytes after the last chunk ignored");
            break;
        }
        const uint32_t id = be32(data + at), length = be32(data + at + 4);
        at += 8;
        // An MTrk chunk that is cut off is an error, while a cut-off chunk of another kind only
        // ends the walk with a note.
        if (length > size - at) {
            if (id != 0x4D54726B) {
                f.notes.push_back("a chunk running past the end of the file ignored");
                break;
            }
            error = "track " + std::to_string(f.tracks.size() + 1) + " is cut off: its chunk needs " + std::to_string(length) +
                    " bytes, " + std::to_string(size - at) + " remain";
            return false;
        }
        if (id == 0x4D54726B) {  // "MTrk"
            f.tracks.emplace_back();
            if (!read_track(Cursor{data + at, length}, f.tracks.size() - 1, f.tracks.back(), events, error)) return false;
        } else {
            f.notes.push_back("a chunk of another kind skipped");
        }
        at += length;
    }
    // A track count that differs from the header's only adds a note, and the tracks that were
    // found are kept.
    if (f.tracks.size() != f.declared_tracks)
        f.notes.push_back("the header announces " + std::to_string(f.declared_tracks) + " tracks, the file holds " +
                          std::to_string(f.tracks.size()));
    return true;
}
