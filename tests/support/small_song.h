// A small song for the tool tests and the web comparisons: two short notes on
// channel 3 (program 1) and a speech text.
#pragma once

#include "support/song_builder.h"

inline SongModel small_song() {
    SongModel s;
    s.tempos = {{0, 371519}};
    s.globals = global_params_neutral();
    s.patches = {patch_basic(), patch_basic()};
    s.channels[3].programs = {{0, 1}};
    s.channels[3].controllers[6] = {{0, 100}};
    s.channels[3].notes = {{0, 60, 100}, {1, 64, 90}, {3, 60, 0}, {4, 64, 0}};
    s.speech_texts = {"hEH_lOW"};
    return s;
}
