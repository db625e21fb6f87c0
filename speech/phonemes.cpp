// The speech sequencer: reads the selected phoneme text, gives every phoneme its
// frames of the frame table, waits at "!" and "_" for channel 16's notes, and once
// per engine frame sets the target coefficients between the previous and the
// current frame.
#include "speech/phonemes.h"

#include "speech/speech.h"
#include "synth/units/math_primitives.h"

const char speech_empty_text[] = "";

// Names are searched in table order, so the two-letter names that begin with a
// one-letter name ("sh", "dh", "ll", "ng", ...) come before it.
const Phoneme phoneme_table[phoneme_count] = {
    {"sil", {50, -1, -1, -1}},  {"ng", {38, -1, -1, -1}},   {"th", {57, -1, -1, -1}},
    {"sh", {55, -1, -1, -1}},   {"dh", {12, 51, 13, -1}},   {"zh", {67, 51, 67, -1}},
    {"ch", {9, 10, -1, -1}},    {"ih", {25, -1, -1, -1}},   {"eh", {16, -1, -1, -1}},
    {"ae", {1, -1, -1, -1}},    {"ah", {60, -1, -1, -1}},   {"oh", {39, -1, -1, -1}},
    {"uh", {42, -1, -1, -1}},   {"ax", {0, -1, -1, -1}},    {"iy", {17, -1, -1, -1}},
    {"er", {19, -1, -1, -1}},   {"aa", {4, -1, -1, -1}},    {"ao", {5, -1, -1, -1}},
    {"uw", {61, -1, -1, -1}},   {"ey", {2, 25, -1, -1}},    {"ay", {28, 25, -1, -1}},
    {"oy", {41, 25, -1, -1}},   {"aw", {45, 46, -1, -1}},   {"ow", {40, 46, -1, -1}},
    {"ia", {26, 27, -1, -1}},   {"ea", {3, 27, -1, -1}},    {"ua", {43, 27, -1, -1}},
    {"ll", {35, -1, -1, -1}},   {"wh", {63, -1, -1, -1}},   {"ix", {0, -1, -1, -1}},
    {"el", {34, -1, -1, -1}},   {"rx", {53, -1, -1, -1}},   {"h", {24, -1, -1, -1}},
    {"p", {47, 48, 49, -1}},    {"t", {56, 58, 59, -1}},    {"k", {31, 32, 33, -1}},
    {"b", {6, 7, 8, -1}},       {"d", {11, 14, 15, -1}},    {"g", {21, 22, 23, -1}},
    {"m", {36, -1, -1, -1}},    {"n", {37, -1, -1, -1}},    {"f", {20, -1, -1, -1}},
    {"s", {54, -1, -1, -1}},    {"v", {62, 51, 62, -1}},    {"z", {66, 51, 68, -1}},
    {"l", {34, -1, -1, -1}},    {"r", {52, -1, -1, -1}},    {"w", {63, -1, -1, -1}},
    {"q", {51, -1, -1, -1}},    {"y", {65, -1, -1, -1}},    {"j", {29, 30, 51, 30}},
    {" ", {rest_frame, -1, -1, -1}},
};

namespace {

constexpr int max_frames_per_phoneme = 4;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads an optional multiplier and one phoneme name at text_pos. A name matches when
// all its bytes equal the text's with both ORed with 0x20 (so case does not count);
// the terminator becomes 0x20 that way and so never matches a letter, which keeps
// the comparison inside the text.
void read_phoneme(SpeechSynth& sp) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sp.text_pos);
    uint32_t number = 0;  // wraps like a 32-bit register on absurdly long digit runs
    while (is_digit(*p)) number = number * 10u + (*p++ - '0');
    sp.multiplier = number == 0 ? 1 : static_cast<int32_t>(number);
    sp.phoneme = pause_phoneme;
    if (*p != 0) {
        int matched = 0;
        for (int e = 0; e < pause_phoneme && matched == 0; ++e) {
            const char* name = phoneme_table[e].name;
            int k = 0;
            while (name[k] != 0 && (static_cast<unsigned char>(name[k]) | 0x20) == (p[k] | 0x20)) ++k;
            if (name[k] == 0) {
                sp.phoneme = e;
                matched = k;
            }
        }
        p += matched != 0 ? matched : 1;
    }
    // Digits right before the terminator give a pause with their multiplier and leave
    // the read position on the terminator, so the text then starts again.
    sp.text_pos = reinterpret_cast<const char*>(p);
    sp.frame_slot = 0;
}

void start_frame(SpeechSynth& sp, int32_t speed) {
    sp.prev_frame = sp.cur_frame;
    sp.cur_frame = phoneme_table[sp.phoneme].frames[sp.frame_slot];
    int32_t steps =
        float_to_int(static_cast<float>(sp.multiplier) * g_speech.frames[sp.cur_frame].duration);
    if (steps == 0) steps = 1;
    sp.steps_left = steps;
    sp.progress_step = 1.0f / static_cast<float>(static_cast<int64_t>(steps) * speed);
}

}  // namespace

namespace {
// A speed of 0 would divide by zero in the glide; it steps once per engine frame,
// which is exactly what speed 1 does, so it is computed as 1.
int32_t speed_of(const SpeechSynth& sp) { return sp.speed > 0 ? sp.speed : 1; }
}  // namespace

bool speech_step(SpeechSynth& sp) {
    if (sp.wait_note_off != 0 || sp.wait_note_on != 0 || sp.text_pos == nullptr) return false;
    const int32_t speed = speed_of(sp);

    if (sp.step_counter <= 0) {
        sp.step_counter = speed;
        if (sp.steps_left <= 0) {
            sp.frame_slot += 1;
            const bool next_in_list = sp.frame_slot < max_frames_per_phoneme &&
                                      phoneme_table[sp.phoneme].frames[sp.frame_slot] >= 0;
            if (!next_in_list) {
                const char c = *sp.text_pos;
                if (c == 0) {
                    // Back to the start: a pause whose first step is one engine frame.
                    sp.text_pos = sp.text_start;
                    sp.multiplier = 1;
                    sp.step_counter = 1;
                    sp.phoneme = pause_phoneme;
                    sp.frame_slot = 0;
                    const char first = *sp.text_pos;
                    if (first != 0 && first != '!' && first != '_') read_phoneme(sp);
                } else if (c == '!' || c == '_') {
                    (c == '!' ? sp.wait_note_on : sp.wait_note_off) = 1;
                    ++sp.text_pos;
                    sp.steps_left = 0;
                    sp.step_counter = 0;
                    return false;
                } else {
                    read_phoneme(sp);
                }
            }
            start_frame(sp, speed);
        }
        // Wrapping decrement: a frame made absurdly long by a huge multiplier stays defined.
        sp.steps_left = static_cast<int32_t>(static_cast<uint32_t>(sp.steps_left) - 1u);
    }
    sp.step_counter -= 1;
    return true;
}

void speech_tick(SpeechSynth& sp) {
    if (!speech_step(sp)) return;
    const int32_t speed = speed_of(sp);
    // x: the part of the frame still to come, just below 1 in its first engine frame
    // and 0 in its last; the glide follows x^(dominance ratio).
    const PhonemeFrame& cur = g_speech.frames[sp.cur_frame];
    const PhonemeFrame& prev = g_speech.frames[sp.prev_frame];
    const float x = static_cast<float>(static_cast<int64_t>(sp.steps_left) * speed + sp.step_counter) *
                    sp.progress_step;
    const float t = x > 0.0f ? pow_xy(x, prev.dominance / cur.dominance) : 0.0f;
    // Frames of similar dominance glide; otherwise the change is a jump.
    const float spread = cur.dominance - prev.dominance;
    const PhonemeFrame& b = (spread <= 8.0f && spread >= -8.0f) ? prev : cur;
    speech_coefficients(sp, cur, b, t, sp.target);
}

void speech_note_on(SpeechSynth& sp) { sp.wait_note_on = 0; }

void speech_note_off(SpeechSynth& sp) { sp.wait_note_off = 0; }

void speech_set_controller(SpeechSynth& sp, int number, int value) {
    if (number == 4) {
        if (value >= 0 && value < 63) {
            // The wait flags and the step counts stay: the frame in progress runs out
            // towards the rest frame before the new text's first phoneme starts.
            speech_voice_reset(sp, Precision::engine);
            const char* text = sp.texts[value];
            sp.text_start = sp.text_pos = text != nullptr ? text : speech_empty_text;
        } else if (value >= 63) {
            sp.speed = value - 63;
        }
    } else if (number == 5) {
        // 2^((value - 64) / 128): about 0.7071 at 0, 1 at 64, 1.4066 at 127.
        sp.formant_scale = pow2(static_cast<float>(value - 64) * 0.0078125f);
    }
}

void speech_set_texts(SpeechSynth& sp, const char* const* texts) {
    for (int i = 0; i < speech_text_count; ++i) sp.texts[i] = texts[i];
    // Entry 0 as it is: a null entry leaves the sequencer idle until a text is selected.
    sp.text_start = sp.text_pos = texts[0];
}
