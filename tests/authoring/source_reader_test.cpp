// Reading song source: times, patterns, parameters, and errors that point at the
// place in the file.
#include <gtest/gtest.h>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "format/song_check.h"
#include "player/song_player.h"
#include "support/source_render.h"

namespace {

// Minimal source prefix. With this single patch, program 0 is the only valid program ("program is
// 1, out of range 0 to 0" below).
const char patch[] = "[[patch]]\nname = \"p\"\n";

// Reads text as "t.toml" and reports each error as its own failure. It returns the model even when
// the read fails, so the caller's checks still name what came out wrong.
SongModel read_ok(const std::string& text) {
    SongModel song;
    Diagnostics diag;
    const bool ok = source_read(text, "t.toml", song, diag);
    for (const std::string& e : diag.errors) ADD_FAILURE() << e;
    EXPECT_TRUE(ok);
    return song;
}

// One "time:name/velocity " entry per event, in model order. Velocity 0 is a release, so the
// expected strings list starts and releases as they are stored.
std::string notes_of(const ChannelModel& c) {
    std::string s;
    for (const SongNote& n : c.notes) s += std::to_string(n.time) + ":" + note_name(n.note) + "/" + std::to_string(n.velocity) + " ";
    return s;
}

// One "time:value " entry per controller event, in list order.
std::string values_of(const std::vector<SongControl>& l) {
    std::string s;
    for (const SongControl& e : l) s += std::to_string(e.time) + ":" + std::to_string(e.value) + " ";
    return s;
}

// At division 128 a 4/4 bar is 512 ticks. "2:3:5" is 512 + 2×128 + 5 = 773. "3:1" is 1024, where
// 3/8 begins with bars of 192 ticks. "4:2" is 1024 + 192 + 64 = 1280, and "4:3:63" is 1024 + 192 +
// 128 + 63 = 1407. Key 60 reads back as C3.
TEST(SourceReader, BarBeatTickTimesFollowTheMetre) {
    // 4/4 for two bars, then 3/8 (a bar of 192 ticks at division 128).
    const SongModel s = read_ok(std::string(patch) +
                                "[[tempo]]\nat = 0\nbpm = 120\n[[tempo]]\nat = \"3:1\"\nusec = 400000\nmetre = \"3/8\"\n"
                                "[channel.1]\nnotes = [[\"1:1\", 60, 1], [\"2:3:5\", 60, 1], [\"3:1\", 60, 1], [\"4:2\", 60, 1], [\"4:3:63\", 60, 1]]\n");
    ASSERT_EQ(s.tempos.size(), 2u);
    // 120 bpm is 60000000 / 120 = 500000 microseconds per quarter note.
    EXPECT_EQ(s.tempos[0].usec, 500000u);
    EXPECT_EQ(s.tempos[1].time, 1024u);
    EXPECT_EQ(s.tempos[1].numerator, 3);
    EXPECT_EQ(s.tempos[1].denominator, 8);
    EXPECT_EQ(notes_of(s.channels[0]), "0:C3/1 773:C3/1 1024:C3/1 1280:C3/1 1407:C3/1 ");
    EXPECT_EQ(s.length, 1407u);  // the last event, when no length is given
}

// Names give the pitch that sounds (A4 = 440 Hz = key 81, as the engine plays key
// 69 at 220 Hz); numbers are keys as they are.
TEST(SourceReader, NoteNamesSoundAtConcertPitch) {
    // C-2 is key 0 and each octave adds 12, so C4 is 72 and A4 is 81. Case does not matter. Cb4
    // lands on 71 and B#3 on 72.
    const struct {
        const char* name;
        int key;
    } cases[] = {{"C-2", 0}, {"B-2", 11}, {"C-1", 12}, {"Bb-1", 22}, {"C4", 72}, {"A4", 81},
                 {"a4", 81}, {"Cb4", 71}, {"B#3", 72}, {"E5", 88}, {"G8", 127}};
    for (const auto& c : cases) {
        // Each name is played three ways: in a pattern, by name and by number. The pattern also
        // adds a release, so four events come out, and only the first three are checked.
        const SongModel s = read_ok(std::string(patch) + "[pattern.x]\nnotes = \"" + c.name + "\"\n[channel.1]\nnotes = [[0, \"" +
                                    c.name + "\", 1], [0, " + std::to_string(c.key) + ", 2]]\nplay = [{ at = 0, seq = \"x\" }]\n");
        ASSERT_EQ(s.channels[0].notes.size(), 4u) << c.name;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.channels[0].notes[i].note, c.key) << c.name << " event " << i;
    }
    // Every key's name reads back as that key, so note_name and the reader agree over 0 to 127.
    for (int key = 0; key < 128; ++key) {
        const SongModel s = read_ok(std::string(patch) + "[channel.1]\nnotes = [[0, \"" + note_name(key) + "\", 1]]\n");
        EXPECT_EQ(s.channels[0].notes.at(0).note, key) << note_name(key);
    }
    EXPECT_EQ(note_name(81), "A4");
    EXPECT_EQ(note_name(0), "C-2");
    EXPECT_EQ(note_name(127), "G8");
}

// What is written is what sounds: A4 at 440 Hz, and an octave apart for each
// octave of the names.
TEST(SourceReader, NoteNamesPlayAtTheirPitch) {
    const struct {
        const char* name;
        double hz;
    } cases[] = {{"A4", 440.0}, {"A2", 110.0}, {"C4", 261.626}, {"A5", 880.0}};
    for (const auto& c : cases) {
        // A sine patch holds the note for 2000 ticks, rendered at 22050 Hz. The pitch is measured
        // over 4410 samples (0.2 s) and must lie within 0.1 % of the expected frequency.
        const std::vector<float> out = source_render(
            std::string("[[patch]]\nosc1 = { mode = \"sine\" }\n[channel.1]\nnotes = [[0, \"") + c.name + "\", 100, 2000]]\n", 22050);
        const double hz = tone_frequency(out, 4410, 22050);
        EXPECT_NEAR(hz, c.hz, c.hz * 0.001) << c.name;
    }
}

TEST(SourceReader, NotePatternsMakeStartsAndReleases) {
    // Steps are 32 ticks by default. '.' releases the note before it, '-' holds it one more step,
    // '+' stacks notes in one step, and 'v' sets the velocity. In the fourth case '~' keeps Bb-1
    // from being released, and the v0 note at 192 is its own event named A#3. Bar lines take no
    // step, and names come back with sharps.
    const struct {
        const char* lane;
        const char* expect;
    } cases[] = {
        {"C4 . D4v90 -", "0:C4/100 32:C4/0 64:D4/90 128:D4/0 "},
        // A repeated note is released before it is struck again.
        {"C4 C4", "0:C4/100 32:C4/0 32:C4/100 64:C4/0 "},
        {"C4+E4v50 - .", "0:C4/100 0:E4/50 64:C4/0 64:E4/0 "},
        {"(C4 .)*2 | Bb-1~ . A#3v0", "0:C4/100 32:C4/0 64:C4/100 96:C4/0 128:A#-1/100 192:A#3/0 "},
        {"G8 # comment\n(.)*3", "0:G8/100 32:G8/0 "},
    };
    for (const auto& c : cases) {
        // The lane goes in a triple-quoted string, so the newline and the '#' comment in the last
        // case reach the pattern parser.
        const SongModel s = read_ok(std::string(patch) + "[pattern.x]\nnotes = \"\"\"" + c.lane + "\"\"\"\n[channel.1]\nplay = [{ at = 0, seq = \"x\" }]\n");
        EXPECT_EQ(notes_of(s.channels[0]), c.expect) << c.lane;
    }
}

TEST(SourceReader, PlacementsRepeatAndTransposeAndControllerLanesRamp) {
    // At division 128, step "1/8" is 64 ticks. "2:1" is tick 512, and steps = 4 makes the pattern
    // 256 ticks long, so the second copy starts at 768. A transpose of -12 turns C4 into C3.
    const SongModel s = read_ok(std::string(patch) +
                                "[pattern.a]\nstep = \"1/8\"\nnotes = \"C4 .\"\ncc7 = \"0..127 - - -\"\nsteps = 4\n"
                                "[channel.2]\nplay = [{ at = \"2:1\", seq = \"a*2\", transpose = -12 }]\n");
    EXPECT_EQ(notes_of(s.channels[1]), "512:C3/100 576:C3/0 768:C3/100 832:C3/0 ");
    // The cc7 lane is stored in controllers[6]. The ramp 0..127 spreads over four steps as 0,
    // 127/3 ≈ 42, 254/3 ≈ 85 and 127.
    EXPECT_EQ(values_of(s.channels[1].controllers[6]), "512:0 576:42 640:85 704:127 768:0 832:42 896:85 960:127 ");
}

TEST(SourceReader, ReleasesFromLengthsComeFirstOtherwiseWrittenOrder) {
    const SongModel s = read_ok(std::string(patch) +
                                "[pattern.a]\nnotes = \"E4 -\"\n"
                                "[channel.1]\nnotes = [[64, \"C4\", 7], [64, \"D4\", 0], [0, \"C4\", 9, 64]]\n"
                                "play = [{ at = 0, seq = \"a\" }, { at = 64, seq = \"a\" }]\n");
    // At tick 0 the listed note comes before the placed one. At tick 64 the releases from lengths
    // (C4 from its length of 64, E4 from the first placement's end) come before the written C4/7
    // and D4/0, and the second placement's E4 comes last.
    EXPECT_EQ(notes_of(s.channels[0]), "0:C4/9 0:E4/100 64:C4/0 64:E4/0 64:C4/7 64:D4/0 64:E4/100 128:E4/0 ");
}

TEST(SourceReader, ParametersByNameAndModulationBySourceAndDestination) {
    // Parameters go into fixed byte positions of params. A modulation entry can be given by name
    // or by raw numbers (200 to 99), and both are kept as written.
    const SongModel s = read_ok(
        "[[patch]]\nname = \"lead\"\npolyphony = 3\nosc2 = { mode = \"fm_sine\", volume = 90 }\n"
        "mod = [{ from = \"cc7\", to = \"channel.volume\", amount = 127 }, { from = 200, to = 99, amount = 0 }]\n"
        "[patch.compressor]\nmode = \"rms\"\nstereo = \"separate\"\n"
        "[patch.channel]\nvolume = 200\n"
        "[globals]\nmaster = { high_cut = 120 }\nextra = []\n");
    ASSERT_EQ(s.patches.size(), 1u);
    const PatchModel& p = s.patches[0];
    EXPECT_EQ(p.polyphony, 3);
    EXPECT_EQ(p.params[8], 5);    // osc2 mode
    EXPECT_EQ(p.params[13], 90);  // osc2 volume
    EXPECT_EQ(p.params[2], 1);    // osc1 keeps its default mode, tri_saw
    EXPECT_EQ(p.params[79], 2);
    EXPECT_EQ(p.params[80], 1);
    // Destination 59 is the parameter the first modulation entry targets, as the mods check below
    // shows.
    EXPECT_EQ(p.params[59], 200);  // above 128 is allowed where a modulation entry targets it
    ASSERT_EQ(p.mods.size(), 2u);
    EXPECT_EQ(p.mods[0].source, 7);
    EXPECT_EQ(p.mods[0].destination, 59);
    EXPECT_EQ(p.mods[1].source, 200);
    EXPECT_EQ(p.mods[1].destination, 99);
    // globals[12] holds master.high_cut.
    ASSERT_EQ(s.globals.size(), 22u);  // extra = [] drops byte 22
    EXPECT_EQ(s.globals[12], 120);
}

// A { bytes = [...] } entry stores those bytes unchanged. The warnings point at column 18, the 'x'
// of "xah", and column 23, the '!' after '3'. Warnings leave the read successful.
TEST(SourceReader, SpeechTextsAreCheckedAndKept) {
    SongModel song;
    Diagnostics diag;
    ASSERT_TRUE(source_read(std::string(patch) + "[speech]\ntexts = [\"!DHAX_ xah 3!\", { bytes = [200, 1] }]\n", "t.toml", song, diag));
    ASSERT_EQ(song.speech_texts.size(), 2u);
    EXPECT_EQ(song.speech_texts[1], std::string("\xC8\x01"));
    ASSERT_EQ(diag.warnings.size(), 2u);
    EXPECT_EQ(diag.warnings[0], "t.toml:4:18: warning: 'x' starts no phoneme name and plays a pause");
    EXPECT_EQ(diag.warnings[1], "t.toml:4:23: warning: '!' right after a multiplier is a pause, not a wait");
}

// Only the start of the first error is compared, so "[song" checks just its place, 1:6. For the
// step cases a 1/12 note at division 128 is 512/12 ticks, while 384 gives 1536/12 = 128. A 1/5
// note at division 96 is 384/5 ticks, while 480 gives 1920/5 = 384.
TEST(SourceReader, ErrorsNameTheFileLineAndColumn) {
    const struct {
        std::string text;
        std::string expect;  // the first error
    } cases[] = {
        {"[[patch]]\nosc1 = { volum = 3 }\n", "t.toml:2:10: error: unknown parameter 'osc1.volum'; did you mean 'volume'"},
        {"[[patch]]\n[patch.filter]\nmode = 1\n", "t.toml:2:8: error: unknown key 'filter' in [[patch]] 'patch0'; did you mean 'filter1', 'filter2'"},
        {"[[patch]]\nenv1 = { decay = 129 }\n", "t.toml:2:18: error: env1.decay is 129, out of range 0 to 128 (up to 255 only where a modulation entry targets it)"},
        {"[[patch]]\nlfo1 = { mode = \"sawtooth\" }\n", "t.toml:2:17: error: lfo1.mode: 'sawtooth' is not a value name (one of saw triangle square sine sample_hold)"},
        {"[[patch]]\nmod = [{ from = \"cc9\", to = \"osc1.volume\", amount = 1 }]\n", "t.toml:2:17: error: 'cc9' is no modulation source"},
        {"[[patch]]\n[pattern.a]\nnotes = \"C4 H4\"\n[channel.1]\nplay = [{ seq = \"a\" }]\n", "t.toml:3:13: error: 'H4' is not a note"},
        {"[[patch]]\n[pattern.a]\nbar = 2\nnotes = \"C4 . . |\"\n", "t.toml:4:17: error: this bar of notes has 3 steps, not 2"},
        {"[[patch]]\n[pattern.a]\nnotes = \"- C4\"\n", "t.toml:3:10: error: '-' has no note before it to lengthen"},
        {"[[patch]]\n[pattern.a]\nnotes = \"G8\"\n[channel.1]\nplay = [{ seq = \"a\", transpose = 1 }]\n", "t.toml:3:10: error: transposed by 1"},
        {"[[patch]]\n[pattern.a]\nnotes = \"C4 G#8\"\n", "t.toml:3:13: error: 'G#8' is above G8, the highest note"},
        {"[[patch]]\n[pattern.a]\nnotes = \"Cb-2\"\n", "t.toml:3:10: error: 'Cb-2' is below C-2, the lowest note"},
        {"[[patch]]\n[channel.1]\nnotes = [[0, \"A9\", 1]]\n", "t.toml:3:14: error: 'A9' is not a note from C-2 to G8"},
        {"[[patch]]\n[pattern.drums]\nnotes = \"C4\"\n[channel.1]\nplay = [{ seq = \"drum\" }]\n", "t.toml:5:18: error: no pattern is named 'drum'; did you mean 'drums'?"},
        {"[[patch]]\n[channel.1]\nnotes = [[0, \"C4\", 128]]\n", "t.toml:3:20: error: velocity is 128, out of range 0 to 127"},
        {"[[patch]]\n[channel.1]\nprogram = 1\nnotes = [[0, 60, 1]]\n", "t.toml:3:11: error: program is 1, out of range 0 to 0"},
        {"[[patch]]\n[channel.1]\ncc7 = [[0, 1]]\n", "t.toml:2:10: error: channel 1 has events but no notes"},
        {"[[patch]]\n[channel.1]\nnotes = [[0, 60, 1], [16777216, 60, 0]]\n", "t.toml:3:22: error: channel 1 notes: this event at tick 16777216 lies 16777216 ticks"},
        // Triplets need a division that holds them; the message names the smallest.
        {"[[patch]]\n[pattern.a]\nstep = \"1/12\"\n", "t.toml:3:8: error: a 1/12 note is not a whole number of ticks at division 128; [song] division = 384 (3 x 128) holds it: 128 ticks"},
        {"[song]\ndivision = 96\n[[patch]]\n[pattern.a]\nstep = \"1/5\"\n", "t.toml:5:8: error: a 1/5 note is not a whole number of ticks at division 96; [song] division = 480 (5 x 96) holds it: 384 ticks"},
        {"[[patch]]\n[channel.17]\n", "t.toml:2:10: error: channels are numbered 1 to 16, not '17'"},
        {"[[tempo]]\nat = 0\nbpm = 120\nmetre = \"5/3\"\n[[patch]]\n[channel.1]\nnotes = [[\"2:1\", 60, 1]]\n", "t.toml:7:11: error: '2:1': bar positions cannot be counted here"},
        {"[[patch]]\n[channel.1]\nnotes = [[\"1:5\", 60, 1]]\n", "t.toml:3:11: error: '1:5': beat 5 is past the 4 beats of the bar"},
        {"[[patch]]\n[speech]\ntexts = [\"caf\xC3\xA9\"]\n", "t.toml:3:14: error: a speech text holds printable ASCII only"},
        {"[globals]\nreverb = { time = 129 }\n", "t.toml:2:19: error: reverb.time is 129, out of range 0 to 128"},
        {"[sng]\n", "t.toml:1:2: error: unknown key 'sng' in the song; did you mean 'song'?"},
        {"[song\n", "t.toml:1:6: error: "},
    };
    for (const auto& c : cases) {
        SongModel song;
        Diagnostics diag;
        EXPECT_FALSE(source_read(c.text, "t.toml", song, diag)) << c.text;
        ASSERT_FALSE(diag.errors.empty()) << c.text;
        EXPECT_EQ(diag.errors[0].substr(0, c.expect.size()), c.expect) << c.text;
    }
    // 128 x (2^57 + 1) wraps to 128 in 64 bits: a note value that no division holds
    // gets no suggestion rather than a wrapped one.
    SongModel song;
    Diagnostics diag;
    EXPECT_FALSE(source_read("[[patch]]\n[pattern.a]\nstep = \"1/144115188075855873\"\n", "t.toml", song, diag));
    // Exactly one error: the failed step gives no follow-on errors.
    ASSERT_EQ(diag.errors.size(), 1u);
    EXPECT_EQ(diag.errors[0], "t.toml:3:8: error: a 1/144115188075855873 note is not a whole number of ticks at division 128");
}

// Warnings about what builds but is probably not meant; the build still succeeds.
TEST(SourceReader, WarningsForBarsOfTheWrongLengthAndChannelsWithoutAProgram) {
    // The warnings must match the list exactly, so an empty list asserts that the source builds
    // with no warning.
    const struct {
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        // Without `bar`, bar lines close bars of the metre the pattern is placed in.
        {"[[patch]]\n[pattern.a]\nnotes = \"C4 (-)*15 | C4 (-)*14 | C4 (-)*15 |\"\n[channel.1]\nprogram = 0\n"
         "play = [{ seq = \"a*2\" }]\n",
         {"t.toml:3:32: warning: this bar has 15 steps (480 ticks), but a bar of 4/4 is 512 ticks, 16 steps; if that "
          "is meant, give the pattern bar = 15"}},
        {"[[tempo]]\nat = 0\nbpm = 90\nmetre = \"3/4\"\n[[patch]]\n[pattern.a]\nstep = \"1/8\"\n"
         "cc7 = \"1 . . . . . | 2 . . . . . | 3 . . . |\"\nnotes = \"C4\"\n[channel.1]\nprogram = 0\nplay = [{ seq = \"a\" }]\n",
         {"t.toml:8:44: warning: this bar has 4 steps (256 ticks), but a bar of 3/4 is 384 ticks, 6 steps; if that is "
          "meant, give the pattern bar = 4"}},
        {"[[patch]]\n[pattern.a]\nbar = 15\nnotes = \"C4 (-)*14 |\"\n[channel.1]\nprogram = 0\nplay = [{ seq = \"a\" }]\n", {}},
        // A channel without a program plays program 0.
        {"[[patch]]\nname = \"lead\"\n[channel.2]\nnotes = [[0, \"C4\", 100, 10]]\n",
         {"t.toml:3:10: warning: channel 2 has notes but no program, so it plays program 0, 'lead'; give it program = "
          "\"NAME\" if that is not meant"}},
        {"[[patch]]\n[[patch]]\n[channel.3]\nprograms = [[64, 1]]\nnotes = [[64, \"C4\", 100, 10], [0, \"E4\", 100, 10]]\n",
         {"t.toml:5:31: warning: channel 3 plays this note before its first program change (tick 64), with program 0, "
          "'patch0'"}},
        {"[[patch]]\n[[patch]]\n[channel.3]\nprograms = [[64, 1]]\nnotes = [[0, \"C4\", 0], [64, \"C4\", 100, 10]]\n", {}},
    };
    // Each case must build with no error even though it warns.
    for (const auto& c : cases) {
        SongModel song;
        Diagnostics diag;
        EXPECT_TRUE(source_read(c.text, "t.toml", song, diag)) << c.text;
        for (const std::string& e : diag.errors) ADD_FAILURE() << e;
        EXPECT_EQ(diag.warnings, c.warnings) << c.text;
    }
}

// Channel 16, a controller lane and a speech text all go into one encoded image, which must pass
// song_check.
TEST(SourceReader, EveryBuiltImagePassesTheBoundedCheck) {
    const SongModel s = read_ok(std::string(patch) + "[channel.16]\nnotes = [[0, 60, 100, 10]]\ncc4 = [[0, 0]]\n[speech]\ntexts = [\"!ah_\"]\n");
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(image_encode(s, image, error)) << error;
    EXPECT_EQ(song_check(image.data(), image.size()), nullptr);
    // A note with a length of 10 becomes a start and a release, so two events.
    EXPECT_EQ(s.channels[15].notes.size(), 2u);
}

}  // namespace
