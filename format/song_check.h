// The bounded check of a song image of known length (a file, a download): every
// count, size and offset is compared with the length before anything is read.
// Kept apart from the reader so that the player, which plays its own trusted
// image, does not carry it.
#pragma once

#include <cstddef>
#include <cstdint>

// Checks an image of known length before it is read: every count, size and offset
// must lie inside the image, and every event time below 0xFFFFFFFF, which the
// sequencer's 32-bit time takes for "nothing pending". Returns nullptr when the
// image is sound, else a one-line sentence naming what is wrong (valid until the
// next call on this thread).
const char* song_check(const uint8_t* image, size_t length);
