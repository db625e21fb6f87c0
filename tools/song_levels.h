// The levels of a whole song as `tarn render` renders it from the start: peak,
// samples the 16-bit conversion clips, loudness, and where the first clip falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SongLevels {
    float peak = 0;        // largest sample magnitude, 1.0 full scale
    uint64_t clipped = 0;  // samples beyond the 16-bit conversion's clip level
    uint64_t frames = 0;   // frames rendered: the song, then its tail until quiet
    int64_t first_clip_frame = -1;
    uint32_t first_clip_tick = 0;  // the song time of the last tick at or before it
    bool loudness_measured = false;
    double lufs = 0;
};

// Renders the image (which the caller has checked) at 44100 Hz until the song has
// ended and its tail has stayed below -90 dBFS for a second (or a minute has passed
// since its end), without the channels whose bit (channel 1 is bit 0) is set in
// `silenced`. False if the player refuses it.
bool song_levels(const uint8_t* image, SongLevels& levels, uint32_t silenced = 0);
