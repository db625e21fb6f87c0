#include "authoring/starter.h"

#include <cstddef>

// Made from authoring/starter.song.toml at build time (authoring/CMakeLists.txt).
extern const char starter_text[];
extern const size_t starter_size;

std::string_view starter_source() { return {starter_text, starter_size}; }
