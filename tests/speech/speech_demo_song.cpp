#include "speech/speech_demo_song.h"

#include <string>

namespace {

// Lengths in eighth notes. A syllable's note sounds for part of its length: the gap
// after it must leave time for the final consonants and the blank's pause (5 steps
// of 8.7 ms) before the next "!" (so "six", with its "ks", sounds for half its
// length), and the note must outlast the leading consonants.
// Every syllable begins with "!" (wait for the note) and holds its vowel with "_"
// until the release; final consonants follow the release.
struct Note {
    const char* text;
    uint8_t key;
    int eighths;
    int rest_after;  // eighths of silence after the syllable's slot
    int vowel_frame;
    int hold_percent;
};

constexpr Note melody[] = {
    {"!hEH_ ", 64, 1, 0, 16, 75},    // hel-
    {"!lOW_ ", 67, 1, 0, 46, 75},    // -lo: "ow" glides to frame 46
    {"!wER_ld ", 65, 2, 4, 19, 60},  // world
    {"!wAH_n ", 60, 2, 0, 60, 60},   // one
    {"!tUW_ ", 62, 2, 0, 61, 60},    // two
    {"!thrIY_ ", 64, 2, 0, 17, 60},  // three
    {"!fAO_r ", 65, 2, 2, 5, 60},    // four
    {"!fAY_v ", 67, 2, 0, 25, 60},   // five: "ay" ends on frame 25
    {"!sIH_ks ", 67, 2, 0, 25, 50},  // six
    {"!sEH_ ", 65, 1, 0, 16, 75},    // se-
    {"!vAX_n ", 64, 1, 0, 0, 60},    // -ven
    {"!EY_t ", 62, 2, 2, 25, 60},    // eight: "ey" ends on frame 25
    {"!nAY_n ", 64, 2, 0, 25, 60},   // nine
    {"!tEH_n ", 60, 4, 0, 16, 60},   // ten
};

constexpr uint32_t eighth = demo_division / 2;
constexpr uint32_t lead_in = demo_division;  // one beat of silence first

}  // namespace

const std::vector<DemoSyllable>& speech_demo_syllables() {
    static const std::vector<DemoSyllable> syllables = [] {
        std::vector<DemoSyllable> out;
        uint32_t t = lead_in;
        for (const Note& n : melody) {
            const uint32_t length = n.eighths * eighth;
            out.push_back({n.text, n.key, t, t + length * n.hold_percent / 100, n.vowel_frame});
            t += length + n.rest_after * eighth;
        }
        return out;
    }();
    return syllables;
}

double demo_seconds(uint32_t tick) { return tick * (demo_tempo / 1e6) / demo_division; }

SongModel speech_demo_song() {
    SongModel song;
    song.division = demo_division;
    song.tempos = {{0, demo_tempo}};

    // A bright, sustained source for the formants to shape: a full-level falling saw
    // (every harmonic present, falling 6 dB per octave), both filters bypassed.
    PatchModel voice = patch_basic();
    voice.params[patch_osc1 + 4] = 0;  // color 0: falling saw
    voice.params[patch_osc1 + 5] = 127;
    voice.params[patch_filter1 + 0] = 0;  // bypass
    voice.params[patch_filter2 + 0] = 0;
    const uint8_t amp_env[6] = {8, 50, 100, 64, 60, 127};  // quick attack, held sustain
    for (int i = 0; i < 6; ++i) voice.params[patch_env1 + i] = amp_env[i];
    channel_params(voice)[chan_volume] = 110;
    voice.polyphony = 1;  // one singer
    song.patches = {voice};

    ChannelModel& ch = song.channels[15];
    ch.programs = {{0, 0}};
    ch.controllers[3] = {{0, 0}};   // controller 4: text 0
    ch.controllers[4] = {{0, 64}};  // controller 5: formants unscaled
    std::string text;
    for (const DemoSyllable& s : speech_demo_syllables()) {
        ch.notes.push_back({s.start, s.key, 100});
        ch.notes.push_back({s.end, s.key, 0});
        text += s.text;
    }
    song.speech_texts = {text};
    song.length = speech_demo_syllables().back().end + 2 * demo_division;
    song.globals = global_params_neutral();
    return song;
}
