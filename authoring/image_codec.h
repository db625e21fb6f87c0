// Conversion between song images and SongModel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/song_model.h"

// Reads an image that passes the bounded song check. Returns false with the
// check's reason otherwise.
bool image_decode(const uint8_t* image, size_t length, SongModel& song, std::string& error);

// Lays out the image. Returns false with a reason when the model holds something
// the format cannot store (a time step above 16777215 ticks, events on a channel
// without notes, more than 255 modulation entries, an oversized section).
bool image_encode(const SongModel& song, std::vector<uint8_t>& image, std::string& error);
