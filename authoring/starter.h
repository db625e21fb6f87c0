// The starter song: a short song in source form that sounds good at once (drums
// with kick, snare and hats, bass, pad, lead and a line sung on channel 16), every
// part commented. It is authoring/starter.song.toml, built into the program: what
// `tarn new` writes, and a set of sounds to start from.
#pragma once

#include <string_view>

std::string_view starter_source();
