// The level step of tarn import: the imported song is rendered once, and where it
// would clip or play far from the loudness of a typical release, the master
// compressor is set as a limiter that brings it there.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr double level_target_lufs = -14.0;
constexpr double level_far_lu = 3.0;          // further from the target than this is "far off"
constexpr double level_peak_dbfs = -1.0;      // a render should peak below this
constexpr double level_ceiling_dbfs = -1.5;   // where the limiter holds the peaks
constexpr double level_most_gain_db = 12.0;   // the most the limiter raises a quiet song

struct SongLevel {
    float peak = 0;        // largest absolute sample, 1.0 full scale
    uint64_t clipped = 0;  // samples beyond the 16-bit output's clip level
    bool has_loudness = false;
    double lufs = 0;       // integrated loudness (EBU R 128), when measured
    uint64_t frames = 0;
};

// Renders a song image at 44100 Hz until it has ended and its tail is quiet, as
// tarn render does, and measures it. False when the player refuses the image.
bool song_level_measure(const std::vector<uint8_t>& image, SongLevel& level);

struct LevelChoice {
    bool limit = false;
    std::array<uint8_t, 9> compressor{};  // the master compressor's nine bytes when limit is set
    double gain_db = 0;                   // the limiter's gain below its threshold
    double ceiling_dbfs = 0;              // the largest level it lets out
};

// Whether and how to limit a song that rendered at `level`: the gain brings the
// loudness to the target (within what the limiter's output gain can step, and no
// more than level_most_gain_db up), the threshold then holds the peaks below the
// ceiling.
LevelChoice level_choose(const SongLevel& level);

// The report's line: what the render measured and what was done about it.
std::string level_text(const SongLevel& level, const LevelChoice& choice);
