// Fuzz target: the pattern notation. The input is one lane, which the target
// writes into a song source as the note lane or the controller-1 lane of a
// pattern placed on channel 1, as a basic string with escapes or as a
// multi-line literal string with CRLF line ends, with or without a bar length;
// the reading must then hold what source_check.h says of every reading.
//
// The first byte chooses: bit 0 the lane (notes, cc1), bit 1 the string's form,
// bits 2 to 4 the bar length (0: none), bits 5 to 7 the repeats of the placement
// (1 to 8) and its transposition (-7 to 7 semitones).
#include <cstddef>
#include <cstdint>
#include <string>

#include "source_check.h"

namespace {

// A basic string: quotes, backslashes, control and non-ASCII bytes as escapes
// (a byte above 127 becomes the character of that code point).
std::string basic_string(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\u00";
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += char(b);
        }
    }
    return out + "\"";
}

// A multi-line literal string with CRLF line ends: what it cannot hold (a
// quote, control and non-ASCII bytes) becomes a blank.
std::string literal_string(const uint8_t* data, size_t size) {
    std::string out = "'''\r\n";
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == '\n') out += "\r\n";
        else if (b == '\'' || b < 0x20 || b >= 0x7F) out += ' ';
        else out += char(b);
    }
    return out + "'''";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const std::string lane = options & 2 ? literal_string(data + 1, size - 1) : basic_string(data + 1, size - 1);
    const int bar = (options >> 2) & 7;
    const int repeats = 1 + (options >> 5);
    const int transpose = int(options >> 5) * 2 - 7;
    std::string text = "[[patch]]\r\nname = \"p\"\r\n[pattern.a]\r\nstep = 1\r\n";
    if (bar) text += "bar = " + std::to_string(bar) + "\r\n";
    text += std::string(options & 1 ? "cc1" : "notes") + " = " + lane + "\r\n";
    text += "[channel.1]\r\nnotes = [[0, 60, 1]]\r\nplay = [{ at = 16, seq = \"a*" + std::to_string(repeats) +
            "\", transpose = " + std::to_string(transpose) + " }]\r\n";
    fuzz::check_reading(text);
    return 0;
}
