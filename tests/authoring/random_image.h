// Seeded generator of song images that pass the bounded song check and that the
// player times as stored (authoring/song_limits.h), with values in the ranges a
// source file can state: event data bytes 0 to 127, parameter bytes 0 to 128 (up
// to 255 where a modulation entry targets them), global bytes 0 to 128.
#pragma once

#include <cstdint>

#include "authoring/song_model.h"

SongModel random_song(uint32_t seed);
