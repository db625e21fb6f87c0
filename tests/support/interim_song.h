// The interim song: a 16-bar arrangement in A minor that stands in for the real
// song until that is composed. It exercises what the player and the engine read:
// tempo records, program changes, pitch bend, controllers 1, 2 and 7, chords,
// drums and two leads, with patches that sound through the whole engine.
// Channel 16 plays nothing. tools/songgen turns it into song/song_data.cpp.
#pragma once

#include "support/song_builder.h"

SongDesc interim_song();
