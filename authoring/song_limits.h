// What a song may hold and still play as written on the player, whose song time,
// tempo and tick-length arithmetic is 32-bit, and the bounds that keep the
// authoring tools' time and memory in proportion to their input. The song format
// documentation (docs/song-format.md, "Limits") lists them for authors.
#pragma once

#include <cstdint>
#include <string>

#include "authoring/song_model.h"

// The player sums event times in 32 bits and marks "nothing pending" with
// 0xFFFFFFFF: an event at that tick ends the song early, and later ones wrap.
constexpr uint64_t max_event_time = 0xFFFFFFFE;

// The rate the player plays at; the two limits below hold for it.
constexpr uint32_t player_rate = 44100;
// The tick length uses (rate / 100) × tempo as a 32-bit product: 441 × 9739154
// is the largest below 2^32 (6.1607 quarter notes a minute).
constexpr uint32_t max_tempo_usec = 9739154;
// The tick length divides by division × 10000, a 32-bit product.
constexpr uint32_t max_division = 429496;
// The frames from one event time to the next are a 32-bit count, which a wrapped
// remainder may still raise by one: 27 hours at 44100 Hz.
constexpr uint64_t max_gap_frames = 0xFFFFFFFE;

// All events of a song together (notes and their releases, program changes,
// bends, controller events and tempo records): two hours at 290 events a second.
// The embedded song has 31879 in 3:15 (164 a second, most of them controller 7
// steps); a dense two-hour MIDI file about 720000 (bench/authoring_limits.py).
constexpr uint64_t max_song_events = uint64_t(1) << 21;

// A pattern lane unrolls to at most this many steps, and to at most
// max_lane_items steps, bar lines and group repeats together: empty groups and
// bar lines count, so that no lane makes unbounded work. A lane that needs its
// steps needs at most one bar line and one group repeat per step.
constexpr uint64_t max_lane_steps = uint64_t(1) << 20;
constexpr uint64_t max_lane_items = uint64_t(4) << 20;
// Groups nest at most this deep ("((C4)*2)*4" is two deep).
constexpr int max_group_depth = 64;

// Errors and warnings listed for one source; the rest are counted ("and N more").
constexpr size_t max_messages = 50;

// Inputs read whole: a song source and a MIDI file. The source bound also bounds
// the parse, whose document tree takes up to about 40 bytes per byte of source
// (in lists of small numbers; about 20 in event lists): the source of a dense
// two-hour MIDI file is 14.5 MB, the embedded song's 38 KB.
constexpr uint64_t max_source_bytes = uint64_t(32) << 20;
// A dense two-hour MIDI file is 3.3 MB.
constexpr uint64_t max_midi_bytes = uint64_t(16) << 20;
// Events a MIDI file may hold, of any kind: twice what a song takes, so that a
// file whose extra events the import leaves out still imports.
constexpr uint64_t max_midi_events = 2 * max_song_events;

// The events of a song, tempo records included.
uint64_t song_event_count(const SongModel& song);

// A time gap the player cannot count: between the event times `from` and `to`
// lie `frames` frames at player_rate, more than max_gap_frames. `channel` is the
// channel (0 to 15) of an event at `to`, or -1 when only a tempo record lies
// there; `tempo` the index of the tempo record in force, or -1 for the default.
struct GapFault {
    uint64_t from = 0, to = 0, frames = 0;
    int channel = -1;
    int64_t tempo = -1;
};

// Walks every distinct event time with the tempo in force as the player does.
// False at the first gap that is too long. The division and every tempo must lie
// within their limits.
bool song_check_gaps(const SongModel& song, GapFault& fault);
std::string gap_fault_text(const GapFault& fault);

// What keeps an image from playing as stored on the player: a time division or
// a tempo beyond the arithmetic's limits, an event at or past tick 0xFFFFFFFF,
// a gap too long to count. Empty when there is none.
std::string song_playback_fault(const SongModel& song);
