// A song that keeps all 64 voices busy with every voice unit and mode in use: each
// of the 16 channels plays its own patch as four-note chords that overlap their
// releases, with every channel effect and both global effects on. The engine's
// exactness tests and the rendering benchmark both play it.
#pragma once

#include "support/song_builder.h"

// About `seconds` of music (whole bars at 120 quarter notes a minute).
SongModel stress_song(int seconds = 8);
// Fewer voices, one runaway patch: a ladder and a state-variable filter driven
// into self-oscillation until their states overflow to inf and NaN.
SongModel runaway_song();
