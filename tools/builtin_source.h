// The source of the song built into the programs (song/marigold.song.toml), copied
// into the tool by the build: tarn keys takes its patches from it by name, which the
// image does not store.
#pragma once

#include <cstddef>

extern const char builtin_source_text[];
extern const size_t builtin_source_size;
constexpr char builtin_source_path[] = "song/marigold.song.toml";  // as messages name it
