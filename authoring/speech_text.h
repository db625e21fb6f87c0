// Reading check of a phoneme text: what the speech sequencer will do with it that
// its writer probably did not mean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct TextNote {
    size_t offset;  // position in the text
    std::string message;
};

// Letters that match no phoneme (they play a pause), digits right before "!" or
// "_" (which make a pause instead of a wait) and a text that ends in digits.
std::vector<TextNote> speech_text_check(std::string_view text);
