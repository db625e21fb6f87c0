// Facts about a song that the tool shows and checks against: its length in frames
// counted the way the player counts them, where its last event falls, and per
// channel the notes it plays and their range of keys.
#pragma once

#include <cstdint>
#include <string>

#include "song_file.h"

struct ChannelFacts {
    uint32_t notes = 0;  // note events with a velocity above 0
    uint8_t lowest_key = 0, highest_key = 0;
};

struct SongFacts {
    int32_t rate = tool_rate;        // the frames below are counted at this rate
    uint32_t length_ticks = 0;
    uint64_t length_frames = 0;      // the song's length in ticks, through its tempo map
    uint32_t last_event_time = 0;    // ticks
    uint64_t last_event_frame = 0;   // the frame of the tick that ends the song's events
    uint32_t first_tempo = 500000;   // microseconds per quarter note at the start
    ChannelFacts channels[song_channels];
};

// Runs the player's sequencer over the whole song (without rendering) at rate Hz.
bool song_facts(const SongFile& song, SongFacts& facts, int32_t rate = tool_rate);

// frames at rate Hz as "mm:ss.mmm" (minutes grow past 99) and as "mm:ss".
std::string format_time_ms(uint64_t frames, int32_t rate = tool_rate);
std::string format_time(uint64_t frames, int32_t rate = tool_rate);
// frames converted to milliseconds, rounded down.
uint64_t frames_to_ms(uint64_t frames, int32_t rate = tool_rate);
