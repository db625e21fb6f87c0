// Renders song source through the player, for tests that listen to what a source
// sounds like: build errors fail the test, the result is interleaved stereo.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "player/player_harness.h"

inline std::vector<float> source_render(const std::string& text, uint64_t frames) {
    SongModel song;
    Diagnostics diag;
    const bool ok = source_read(text, "test.song.toml", song, diag);
    for (const std::string& e : diag.errors) ADD_FAILURE() << e;
    std::vector<uint8_t> image;
    std::string error;
    if (!ok || !image_encode(song, image, error)) {
        ADD_FAILURE() << "the source does not build: " << error;
        return std::vector<float>(2 * frames);
    }
    PlayerHarness h(image);
    EXPECT_EQ(h.open_result, 1);
    player_play(h.p(), 0);
    return h.render(frames);
}

// The frequency of a steady tone in one channel of interleaved stereo, from the
// first to the last rising zero crossing in [from, to) frames, interpolated
// between samples.
inline double tone_frequency(const std::vector<float>& stereo, size_t from, size_t to, int channel = 0) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        const float a = stereo[2 * (i - 1) + channel], b = stereo[2 * i + channel];
        if (a < 0 && b >= 0) {
            const double at = double(i - 1) + a / (double(a) - b);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * 44100.0 / (last - first) : 0;
}
