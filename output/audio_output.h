// Streaming output: a looping 65536-byte device buffer refilled every 21 ms, up to
// the play position, with the player's samples converted to clipped 16-bit PCM.
#pragma once

#include <cstdint>

#include "player/song_player.h"

// Opens the default sound device and starts the output thread. window is the
// platform window the device is bound to (may be null where none is needed).
// Returns -1 when the output runs, 0 when opening failed.
int32_t output_open(RenderCallback callback, uintptr_t param, void* window);
void output_close();

// x * 32768 rounded to nearest even, clamped to +-32600; NaN and out-of-range
// values give -32600.
void convert_to_pcm(const float* in, int16_t* out, uint32_t count);
