// Which of channel 16's notes the speech sings: the check's answer, worked out
// without audio, against the speech state of a real render, and the warnings the
// source reader makes of it.
#include "authoring/speech_check.h"

#include <gtest/gtest.h>

#include <memory>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "player/song_player.h"
#include "speech/speech.h"

namespace {

// Notes at tick 0; back to back with the note before (128 -> 256); a note that ends
// before its syllable comes to "_" (400, 10 ticks) and the next one (420), which only
// ends that syllable; notes with room before them; a note 11 ticks (43 ms at 120
// per minute) after a release, where the speech still has "ng" and a pause to say
// before its next "!"; and one after that. Seven "!" waits, six sung.
const char source[] = R"([[patch]]
name = "voice"
osc1 = { mode = "tri_saw" }
[channel.16]
program = "voice"
notes = [[0, "A3", 90, 100], [128, "C4", 90, 128], [256, "D4", 90, 128], [400, "E4", 90, 10],
         [420, "F4", 90, 100], [640, "G4", 90, 100], [900, "A4", 90, 100], [1100, "B4", 90, 100],
         [1211, "C5", 90, 89], [1312, "D5", 90, 100]]
[speech]
texts = ["!DHAX_ !kwIH_k !sAH_n !wIH_l !brIH_ng !DHAX_ !mEH_rIHgOWld"]
)";

struct Render {
    std::vector<bool> sung;  // per note start, in playing order
    static void observe(void* context, const SongPlayer& p, const uint8_t* stream, uint32_t length) {
        auto* r = static_cast<Render*>(context);
        // The engine clears the wait at the first note start of channel 16 it sees.
        bool waiting = speech_state_of(const_cast<SynthState&>(p.synth)).wait_note_on != 0;
        uint8_t status = 0;
        for (uint32_t i = 0; i < length && stream[i] != 0xFD;) {
            if (stream[i] & 0x80) status = stream[i++];
            const int data = (status & 0xF0) == 0xC0 ? 1 : 2;
            if ((status & 0xF0) == 0x90 && (status & 15) == 15 && stream[i + 1] > 0) {
                r->sung.push_back(waiting);
                waiting = false;
            }
            i += uint32_t(data);
        }
    }
};

TEST(SpeechCheck, SkipsTheNotesARenderSkips) {
    SongModel song;
    Diagnostics diag;
    ASSERT_TRUE(source_read(source, "s.toml", song, diag)) << diag.errors[0];
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(image_encode(song, image, error)) << error;

    // A render, frame by frame as the output thread asks for it.
    Render render;
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, 1000);
    ASSERT_EQ(player_open(*p, image.data(), 44100), 1);
    p->tick_observer = &Render::observe;
    p->observer_context = &render;
    player_play(*p, 0);
    std::vector<float> buf(2 * 944);
    for (int i = 0; i < 320; ++i) player_render(*p, buf.data(), 944, 0);
    ASSERT_EQ(render.sung.size(), 10u);
    EXPECT_EQ(render.sung, (std::vector<bool>{false, true, false, true, false, true, true, true, false, true}));

    const SpeechCheck check = speech_check(song, image);
    std::vector<bool> sung(10, true);
    for (const SpeechSkip& s : check.skipped) sung.at(s.note) = false;
    EXPECT_EQ(sung, render.sung);
    ASSERT_EQ(check.skipped.size(), 4u);
    EXPECT_FALSE(check.skipped[1].early_release);
    EXPECT_NEAR(check.skipped[1].next_wait_ms, 44.9, 0.1);  // the pause after "AX_", then "!"
    EXPECT_TRUE(check.skipped[2].early_release);
    ASSERT_EQ(check.short_texts.size(), 1u);
    EXPECT_EQ(check.short_texts[0].syllables, 7);
    EXPECT_EQ(check.short_texts[0].sung, 6);

    const std::vector<std::string> expected = {
        "s.toml:6:10: warning: channel 16 will not sing this note: at tick 0 it comes before the speech has read its "
        "text's first '!'; start the first sung note after tick 0; its syllable goes to the next note",
        "s.toml:6:52: warning: channel 16 will not sing this note: the speech comes to its next '!' only 44.9 ms after "
        "the note starts (start the note later, or end the one before sooner); its syllable goes to the next note",
        "s.toml:7:10: warning: channel 16 will not sing this note: a note before ended before the speech came to its "
        "syllable's '_', so the speech is still in that syllable and this note's release ends it (make the note "
        "before longer)",
        "s.toml:8:10: warning: channel 16 will not sing this note: the speech comes to its next '!' only 70.4 ms after "
        "the note starts (start the note later, or end the one before sooner); its syllable goes to the next note",
        "s.toml:10:10: warning: text 0 has 7 syllables that wait for a note ('!'), but channel 16 sings only 6 notes "
        "while it is selected: the rest are never sung",
    };
    EXPECT_EQ(diag.warnings, expected);
}

// Texts without "!" run on their own: no note is skipped. A song whose channel 16
// plays nothing is not judged.
TEST(SpeechCheck, JudgesOnlyNotesATextWaitsFor) {
    const struct {
        const char* channel16;
        const char* texts;
        size_t skipped;
    } cases[] = {
        {"notes = [[0, \"A3\", 90, 100], [100, \"C4\", 90, 100]]\n", "[\"hEH lOW\"]", 0},
        {"", "[\"!ah_ !ah_\"]", 0},
        {"notes = [[0, \"A3\", 90, 100]]\n", "[\"!ah_\"]", 1},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("[[patch]]\n") + (c.channel16[0] ? "[channel.16]\nprogram = 0\n" : "") +
                                 c.channel16 + "[speech]\ntexts = " + c.texts + "\n";
        SongModel song;
        Diagnostics diag;
        ASSERT_TRUE(source_read(text, "s.toml", song, diag)) << text;
        std::vector<uint8_t> image;
        std::string error;
        ASSERT_TRUE(image_encode(song, image, error)) << error;
        EXPECT_EQ(speech_check(song, image).skipped.size(), c.skipped) << text;
    }
}

}  // namespace
