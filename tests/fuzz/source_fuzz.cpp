// Fuzz target: song source text, read as tarn build reads it (source_check.h
// says what every reading must give).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "source_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::check_reading(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
