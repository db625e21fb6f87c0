/*
 * Walks a phoneme text the way the sequencer reads it and reports spots that play differently than
 * they look. Waits and releases are stepped over. A run of digits is checked for what follows it,
 * and a phoneme name is consumed whole. Any other letter is reported as a pause.
 */
#include "authoring/speech_text.h"

#include <cctype>

#include "speech/phonemes.h"

namespace {

// Length of the phoneme name matched at `at`, 0 for none: entries 0 to 50 are tried
// in table order with both sides' bytes ORed with 0x20, as the sequencer does.
size_t match_phoneme(std::string_view text, size_t at) {
    // The first entry that matches in full wins, so table order decides between names that share a
    // prefix.
    for (int i = 0; i < pause_phoneme; ++i) {
        const char* name = phoneme_table[i].name;
        size_t n = 0;
        while (name[n] && at + n < text.size() && (text[at + n] | 0x20) == (name[n] | 0x20)) ++n;
        if (!name[n]) return n;
    }
    return 0;
}

}  // namespace

std::vector<TextNote> speech_text_check(std::string_view text) {
    std::vector<TextNote> notes;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '!' || c == '_') {
            ++i;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            const size_t start = i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            // Digits with nothing after them get one note at the first digit, and the scan stops.
            if (i == text.size()) {
                notes.push_back({start, "the text ends in a duration multiplier with no phoneme after it"});
                break;
            }
            if (text[i] == '!' || text[i] == '_') {
                notes.push_back({i, std::string("'") + text[i] +
                                        "' right after a multiplier is a pause, not a wait"});
                ++i;
                continue;
            }
        }
        const size_t n = match_phoneme(text, i);
        if (n) {
            i += n;
            continue;
        }
        // Unmatched characters that are not letters, such as spaces or punctuation, are passed
        // over without a note.
        if (std::isalpha(static_cast<unsigned char>(text[i])))
            notes.push_back({i, std::string("'") + text[i] + "' starts no phoneme name and plays a pause"});
        ++i;
    }
    return notes;
}
