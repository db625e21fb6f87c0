// Facts about a song that the tool shows and checks against: its length in frames
// counted the way the player counts them, where its last event falls, per channel
// the notes it plays and their range of keys, and its bars: where each falls in
// frames, for starts, ends and loops at bars and for the bar:beat of a position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/metre.h"
#include "song_file.h"

struct ChannelFacts {
    uint32_t notes = 0;  // note events with a velocity above 0
    uint8_t lowest_key = 0, highest_key = 0;
};

// A tick of the player: its song time, the frame it falls on, and the tempo and the
// remainder of the tick-length arithmetic it leaves for the ticks after it.
struct TickMark {
    uint32_t time;
    uint64_t frame;
    uint32_t quarter_len;
    uint32_t remainder;  // tick_remainder before the tick's own length was added
};

struct SongFacts {
    int32_t rate = tool_rate;        // the frames below are counted at this rate
    uint32_t length_ticks = 0;
    uint64_t length_frames = 0;      // the song's length in ticks, through its tempo map
    uint32_t last_event_time = 0;    // ticks
    uint64_t last_event_frame = 0;   // the frame of the tick that ends the song's events
    uint32_t first_tempo = 500000;   // microseconds per quarter note at the start
    ChannelFacts channels[song_channels];
    uint32_t division_x10000 = 0;
    std::vector<TickMark> marks;     // the song's ticks in order (the first max_tick_marks)
    MetreMap metre;
    uint64_t bars = 0;               // bars up to the song's end (its length or last event); 0 where
    std::string bars_unknown;        // bars cannot be counted, and then why
};

// Songs with more ticks keep the first ones only: bar positions after them are
// counted from the last kept tick, without the frames its remainders would add.
constexpr size_t max_tick_marks = size_t(1) << 22;

// Runs the player's sequencer over the whole song (without rendering) at rate Hz.
bool song_facts(const SongFile& song, SongFacts& facts, int32_t rate = tool_rate);

// The frame at which the player reaches a tick (below 2^32): a tick's own frame, or
// between ticks, the frame a start there begins at. Ticks before the first event
// fall on frame 0, where the player starts.
uint64_t song_frame_of_tick(const SongFacts& facts, uint64_t tick);
// The last tick that the player has reached at a frame, and how many frames past
// it the frame lies.
uint32_t song_tick_at_frame(const SongFacts& facts, uint64_t frame, uint64_t* frames_past = nullptr);

// A stretch of the song from --from BAR[:BEAT] (empty: the start) to the end of bar
// --to (empty: the song's end), in frames. False with a message that names the option.
struct BarRange {
    uint64_t start_frame = 0;
    uint64_t end_frame = 0;
    bool has_end = false;
};
bool song_bar_range(const SongFacts& facts, const std::string& from, const std::string& to, BarRange& range,
                    std::string& error);

// "bar 12:3" for the bar and beat a frame falls in; "" where bars cannot be counted.
std::string song_bar_beat(const SongFacts& facts, uint64_t frame);
// "01:02.345, bar 12:3": the time of a frame, and its bar and beat where they count.
std::string song_place(const SongFacts& facts, uint64_t frame);
// "bars: 24 (4/4, 3/4 from bar 9)", or why they cannot be counted.
std::string song_bars_text(const SongFacts& facts);

// frames at rate Hz as "mm:ss.mmm" (minutes grow past 99) and as "mm:ss".
std::string format_time_ms(uint64_t frames, int32_t rate = tool_rate);
std::string format_time(uint64_t frames, int32_t rate = tool_rate);
// frames converted to milliseconds, rounded down.
uint64_t frames_to_ms(uint64_t frames, int32_t rate = tool_rate);
