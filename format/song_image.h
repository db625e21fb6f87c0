// The song image: its layout, the byte-plane event lists and the little-endian
// words it is made of. Everything that reads or writes an image (the player, its
// bounded check, the authoring codec, the tool and the tests) takes the layout
// from here.
//
// An image is, in order: a 12-byte header (time division, song length in ticks,
// number of global records); the global records; 16 channel sections; the global
// parameters, the patch bank and the speech block, each after a u32 size field.
// A channel section is its note list, or its note count alone when that is 0;
// otherwise the note list is followed by its program, pitch-bend and seven
// controller lists. A list is a u32 count c and its events in planes of c bytes:
// three planes of the time step (low byte first), then one plane per value, each
// value coded as its difference from the value before.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int song_channels = 16;
constexpr int song_controllers = 7;
constexpr int speech_text_slots = 256;  // the speech table; further texts could never be spoken
constexpr uint32_t max_global_param_size = 16384;
constexpr uint32_t max_patch_bank_size = 1048576;
// A speech block size of 0, or above this, means the song has no speech block.
constexpr uint32_t max_speech_block_size = 8191;
constexpr uint32_t max_time_delta = 16777215;  // the 24-bit time step of the event lists

constexpr size_t song_header_size = 12;
// A global record: three time planes, a u32 tempo (microseconds per quarter
// note), and the three metre bytes (numerator, denominator, third), in planes.
constexpr size_t global_record_size = 10;

// The lists of a channel section, in stored order.
enum SongList : int {
    song_list_notes = 0,
    song_list_programs = 1,
    song_list_bends = 2,
    song_list_controller1 = 3,  // controllers 1 to 7 are lists 3 to 9
    song_lists = 10,
};
constexpr int time_planes = 3;
// Value planes of each list: key and velocity; program; LSB and MSB; a value.
constexpr int song_list_planes[song_lists] = {2, 1, 2, 1, 1, 1, 1, 1, 1, 1};
constexpr size_t song_list_event_size(int list) { return size_t(time_planes + song_list_planes[list]); }

inline uint32_t read_u32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The time step of the event whose time-low byte is at `at`, in a list of count.
inline uint32_t list_delta(const uint8_t* at, uint32_t count) {
    return uint32_t(at[0]) | uint32_t(at[count]) << 8 | uint32_t(at[2 * size_t(count)]) << 16;
}

// Stored byte of value plane `plane` of the event whose time-low byte is at `at`.
inline uint8_t list_value_delta(const uint8_t* at, uint32_t count, int plane) {
    return at[size_t(time_planes + plane) * count];
}

constexpr int max_list_planes = 2;

// One event of a walk: its index, absolute time and decoded values.
struct ListEvent {
    uint32_t index;
    uint64_t time;
    uint8_t values[max_list_planes];
};

// Walks a list of count events with `planes` value planes (at most 2, 0 for the global
// records, whose later fields are not delta-coded), calling visit(const
// ListEvent&) for each in order until it returns false. Returns whether the walk
// reached the end. Times are summed in 64 bits, so a list can show where it
// passes what the player's 32-bit time reaches.
template <class Visit>
bool list_walk(const uint8_t* list, uint32_t count, int planes, Visit&& visit) {
    ListEvent e{0, 0, {0, 0}};
    for (uint32_t i = 0; i < count; ++i) {
        e.index = i;
        e.time += list_delta(list + i, count);
        for (int j = 0; j < planes && j < max_list_planes; ++j)
            e.values[j] = uint8_t(e.values[j] + list_value_delta(list + i, count, j));
        if (!visit(static_cast<const ListEvent&>(e))) return false;
    }
    return true;
}

// Fields of global record i of count records.
inline uint32_t global_record_tempo(const uint8_t* records, uint32_t count, uint32_t i) {
    return read_u32(records + 3 * size_t(count) + 4 * size_t(i));
}
inline const uint8_t* global_record_metre(const uint8_t* records, uint32_t count, uint32_t i) {
    return records + 7 * size_t(count) + i;  // numerator; denominator and third follow count bytes apart
}

// Where the parts of an image lie, as offsets from its start.
struct ImageLayout {
    uint32_t global_count;
    uint64_t channel_section[song_channels];  // offset of the note count
    uint32_t list_count[song_channels][song_lists];  // 0 for the lists of an absent channel
    uint64_t list_start[song_channels][song_lists];  // first byte after the list's count
    uint64_t global_param_size;  // offset of the size field of the global parameters
    uint64_t patch_bank_size;    // ... of the patch bank
    uint64_t speech_block_size;  // ... of the speech block
    uint64_t end;  // just after the speech block, or after its size field when the song has none
};

// Lays out an image of length bytes without reading past them. Returns false when
// a count or size field, or the part it counts, runs past the end (the layout then
// holds what lay inside). Checks nothing else: song_check does.
bool image_layout(const uint8_t* image, size_t length, ImageLayout& layout);
