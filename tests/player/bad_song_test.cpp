// Song files from outside the program: the bounded check refuses event values that
// would turn into status bytes of the event stream and parameter bytes that would
// reach the units above their range, and names what is wrong; what it accepts
// plays with finite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "format/song_check.h"
#include "player/song_player.h"
#include "support/song_builder.h"
#include "synth/units/lfo.h"

namespace {

// Reads the fixture as raw bytes; a file that fails to open gives an empty vector, which the size
// check in the fixture test then catches.
std::vector<uint8_t> read_fixture(const std::string& name) {
    std::ifstream f(std::string(TARN_SOURCE_DIR) + "/tests/fixtures/bad_songs/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// song_check returns null for an accepted image and a reason string otherwise; mapping null to ""
// lets the tests compare acceptance against an empty string and search reasons with find.
std::string check(const std::vector<uint8_t>& image) {
    const char* why = song_check(image.data(), image.size());
    return why ? why : "";
}

// One channel playing two notes on a patch that sounds, every effect on its way
// (reverb, delay and aux sends, the channel's delay fed back), so that a value that
// goes non-finite anywhere reaches the output.
SongModel sounding_song() {
    SongModel s;
    s.globals = global_params_neutral();
    s.globals[3] = 100;  // reverb input
    s.globals[4] = 100;  // delay amount
    s.globals[5] = 100;  // delay feedback
    PatchModel p = patch_basic();
    p.params[patch_env2 + 5] = 64;
    p.params[patch_lfo1 + 6] = 64;
    channel_params(p)[chan_reverb_send] = 100;
    channel_params(p)[chan_delay_send] = 100;
    channel_params(p)[chan_aux_a_send] = 100;
    channel_params(p)[chan_mod_delay + 1] = 100;
    s.patches = {p};
    // The first field of each note event is its tick; velocity 0 releases the note, so 60 and 36
    // overlap from tick 0 and end at ticks 200 and 300.
    s.channels[0].notes = {{0, 60, 100}, {0, 36, 127}, {200, 60, 0}, {300, 36, 0}};
    return s;
}

// Plays an image the check accepts from its start; false at the first sample that
// is not finite.
bool renders_finite(const std::vector<uint8_t>& image, uint32_t frames, std::vector<float>* out = nullptr) {
    // A fixed LFO seed makes two renders of the same image repeat sample for sample, which the
    // clamping test relies on; the seed is released again after the loop.
    lfo_fix_seed(true, 7);
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, 1000);
    // The image is expected to open here because only images the check accepted are passed in.
    EXPECT_EQ(player_open(*p, image.data(), 44100), 1);
    player_play(*p, 0);
    std::vector<float> buf(2 * 1024);
    bool finite = true;
    // Frames are rendered in blocks of 1024, so a request is rounded up to whole blocks (8192
    // gives 8); the loop stops after the first block that holds a non-finite sample, and that
    // block is still appended to out.
    for (uint32_t done = 0; done < frames && finite; done += 1024) {
        player_render(*p, buf.data(), 1024, 0);
        // The buffer is interleaved stereo, so both channels of every frame are tested.
        for (float x : buf) finite = finite && std::isfinite(x);
        if (out) out->insert(out->end(), buf.begin(), buf.end());
    }
    lfo_fix_seed(false, 0);
    return finite;
}

// The expected reason need only appear somewhere in the message, so text the check adds before or
// after it does not fail the case.
TEST(BadSongs, EveryFixtureIsRefusedWithItsReason) {
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"crash_mutated_song.song", "channel 1: notes event 4 has note 137; event values lie in 0 to 127"},
        {"data_byte_selects_missing_program.song", "channel 1: notes event 0 has velocity 192"},
        {"data_byte_resets_engine.song", "channel 1: notes event 0 has velocity 255"},
        {"pan_byte_200_renders_nan.song", "patch 0: voice pan is 200, above 128, and no modulation entry"},
        {"nonfinite_ladder.song", "patch 0: filter 2 cutoff is 146"},
        {"nonfinite_master_cut.song", "global parameters: global delay right delay is 228, above 128"},
        {"nonfinite_mod_delay.song", "patch 0: filter 2 mode is 215"},
        {"nonfinite_oscillator.song", "patch 0: oscillator 1 color is 153"},
        {"nonfinite_pan.song", "patch 0: voice pan is 150"},
        {"nonfinite_svf.song", "patch 0: oscillator 2 transpose is 137"},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> image = read_fixture(c.file);
        // Guards against a missing or truncated fixture, which would otherwise reach the check as
        // a short image.
        ASSERT_GT(image.size(), 200u) << c.file;
        EXPECT_NE(check(image).find(c.reason), std::string::npos) << c.file << ": " << check(image);
    }
}

// ---- event values ----

TEST(BadSongs, EventValuesAboveSevenBitsAreRefused) {
    // Values are delta-coded: the decoded value counts, not the stored byte (the
    // notes 60, 62, 60 store a byte of 254, which the check accepts).
    const struct {
        const char* name;
        // Each setter is a captureless lambda, so it converts to a plain function pointer and the
        // table stays an aggregate.
        void (*set)(ChannelModel& c, uint8_t v);
        const char* reason;  // with 128 as the value
    } cases[] = {
        {"note", [](ChannelModel& c, uint8_t v) { c.notes[1].note = v; }, "channel 3: notes event 1 has note 128"},
        {"velocity", [](ChannelModel& c, uint8_t v) { c.notes[2].velocity = v; },
         "channel 3: notes event 2 has velocity 128"},
        {"program", [](ChannelModel& c, uint8_t v) { c.programs[0].program = v; },
         "channel 3: program changes event 0 has program 128"},
        {"bend LSB", [](ChannelModel& c, uint8_t v) { c.bends[1].lsb = v; },
         "channel 3: pitch bends event 1 has LSB 128"},
        {"bend MSB", [](ChannelModel& c, uint8_t v) { c.bends[0].msb = v; },
         "channel 3: pitch bends event 0 has MSB 128"},
        {"controller", [](ChannelModel& c, uint8_t v) { c.controllers[4][1].value = v; },
         "channel 3: controller 5 event 1 has value 128"},
    };
    for (const auto& c : cases) {
        // 127 is the last value the check allows, 128 the first it refuses and 255 the largest a
        // byte can hold.
        for (int value : {127, 128, 255}) {
            SongModel s;
            s.globals = global_params_neutral();
            s.patches = {patch_basic()};
            // Messages number channels and controllers from one: channels[2] is reported as
            // channel 3 and controllers[4] as controller 5.
            ChannelModel& ch = s.channels[2];
            ch.notes = {{0, 60, 100}, {10, 62, 100}, {20, 60, 0}, {30, 62, 0}};
            ch.programs = {{0, 0}};
            ch.bends = {{0, 0, 64}, {5, 10, 64}};
            ch.controllers[4] = {{0, 1}, {8, 2}};
            c.set(ch, uint8_t(value));
            const std::vector<uint8_t> image = song_build(s);
            const std::string why = check(image);
            // The bank holds a single patch, so a program value of 127 is refused for a different
            // reason, the missing patch, rather than for its size.
            if (value == 127) {
                // 127 is the program only where the bank holds it.
                if (std::string(c.name) == "program")
                    EXPECT_NE(why.find("program 127 is selected"), std::string::npos) << why;
                else
                    EXPECT_EQ(why, "") << c.name;
            } else if (value == 128) {
                EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
            } else {
                // Only the common tail of the message is checked at 255, since the field named
                // before it differs per case.
                EXPECT_NE(why.find(" 255; event values lie in 0 to 127"), std::string::npos) << c.name << ": " << why;
            }
        }
    }
}

// ---- parameter bytes ----

TEST(BadSongs, ParameterBytesAboveTheScaleNeedAModulationEntry) {
    // Every case builds on sounding_song with a second patch, so the bytes of both patch 0 and
    // patch 1 are reached by notes.
    const struct {
        const char* name;
        void (*set)(SongModel& s);
        const char* reason;  // empty: accepted
    } cases[] = {
        {"voice byte 129", [](SongModel& s) { s.patches[1].params[patch_pan] = 129; },
         "patch 1: voice pan is 129, above 128, and no modulation entry brings it into range"},
        {"voice byte 128", [](SongModel& s) { s.patches[1].params[patch_pan] = 128; }, ""},
        {"channel byte", [](SongModel& s) { channel_params(s.patches[0])[chan_compressor + 8] = 255; },
         "patch 0: channel compressor output gain is 255"},
        {"LFO byte", [](SongModel& s) { s.patches[0].params[patch_lfo2 + 2] = 200; },
         "patch 0: LFO 2 envelope mode is 200"},
        {"modulated voice byte",
         [](SongModel& s) {
             // A modulation entry in the same patch is what lets a stored byte of 255 through.
             s.patches[1].params[patch_pan] = 255;
             s.patches[1].mods = {{3, 64, 0}};
         },
         ""},
        {"modulated channel byte",
         [](SongModel& s) {
             channel_params(s.patches[0])[chan_mod_delay + 1] = 255;
             // A channel byte is addressed as a destination by adding its offset to
             // patch_channel_params.
             s.patches[0].mods = {{0, 0, patch_channel_params + chan_mod_delay + 1}};
         },
         ""},
        {"entry of another patch",
         [](SongModel& s) {
             // Entries belong to their own patch: the entry in patch 1 does not cover the pan byte
             // of patch 0.
             s.patches[0].params[patch_pan] = 255;
             s.patches[1].mods = {{3, 64, 0}};
         },
         "patch 0: voice pan is 255"},
        {"destination 88 and above is no entry",
         [](SongModel& s) {
             // Destinations count only below 88, the 59 voice and 29 channel bytes together, so
             // neither entry here covers the cutoff byte.
             s.patches[0].params[patch_filter1 + 1] = 250;
             s.patches[0].mods = {{0, 64, 88}, {0, 64, 255}};
         },
         "patch 0: filter 1 cutoff is 250"},
        {"source, amount and destination bytes are free",
         [](SongModel& s) { s.patches[0].mods = {{255, 255, 200}, {13, 0, 5}, {200, 130, 70}}; }, ""},
        {"global byte", [](SongModel& s) { s.globals[12] = 129; },
         "global parameters: master high cut is 129, above 128"},
        {"global compressor", [](SongModel& s) { s.globals[21] = 200; },
         "global parameters: master compressor output gain is 200"},
        {"unread global byte", [](SongModel& s) { s.globals[22] = 255; }, ""},
    };
    // Patch 1 is a copy of patch 0, selected by program 1 on the second channel and given a note
    // there, so its bytes sound too.
    for (const auto& c : cases) {
        SongModel s = sounding_song();
        s.patches.push_back(s.patches[0]);
        s.channels[1].programs = {{0, 1}};
        s.channels[1].notes = {{0, 64, 90}, {100, 64, 0}};
        c.set(s);
        const std::vector<uint8_t> image = song_build(s);
        const std::string why = check(image);
        if (*c.reason) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        } else {
            EXPECT_EQ(why, "") << c.name;
            // Only an accepted image is played; a refused one would fail the open inside
            // renders_finite.
            if (why.empty()) {
                EXPECT_TRUE(renders_finite(image, 8192)) << c.name;
            }
        }
    }
}

// Two renders differ only in the stored pan byte; exact equality of the samples shows the clamp to
// 128 and depends on the fixed LFO seed.
TEST(BadSongs, ModulatedByteAboveTheScalePlaysAsItsClampedValue) {
    // An entry with amount 64 adds nothing, but its destination is clamped: a stored
    // pan of 255 plays exactly as 128.
    SongModel s = sounding_song();
    s.patches[0].mods = {{0, 64, patch_pan}};
    s.patches[0].params[patch_pan] = 255;
    std::vector<float> high, top;
    ASSERT_TRUE(renders_finite(song_build(s), 8192, &high));
    s.patches[0].params[patch_pan] = 128;
    ASSERT_TRUE(renders_finite(song_build(s), 8192, &top));
    EXPECT_EQ(high, top);
}

TEST(BadSongs, EveryParameterAtTheEndsOfItsScaleRendersFinite) {
    // Each voice, channel and global parameter alone at 0 and at 128, the ends of
    // the range the check lets through unmodulated.
    for (int value : {0, 128}) {
        // Indices 0 to 58 are voice bytes, 59 to 87 channel bytes and 88 to 109 the 22 global
        // bytes; for example b = 100 sets global byte 12.
        for (int b = 0; b < 88 + 22; ++b) {
            SongModel s = sounding_song();
            if (b < 59)
                s.patches[0].params[b] = uint8_t(value);
            else if (b < 88)
                channel_params(s.patches[0])[b - 59] = uint8_t(value);
            else
                s.globals[b - 88] = uint8_t(value);
            const std::vector<uint8_t> image = song_build(s);
            ASSERT_EQ(check(image), "") << b;
            // Names the byte by its index within its own block, so a failure at b = 95 reads as
            // global byte 7.
            EXPECT_TRUE(renders_finite(image, 8192)) << (b < 88 ? "patch byte " : "global byte ")
                                                     << (b < 88 ? b : b - 88) << " = " << value;
        }
    }
}

}  // namespace
