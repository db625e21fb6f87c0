// The song image built into the program.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t song_image[];
extern const size_t song_image_size;
