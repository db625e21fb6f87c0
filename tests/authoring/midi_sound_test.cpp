// What imported MIDI files sound like: the drum kit's groups on channels of their
// own with spectra that fit them, the sustain pedal, pitch at the MIDI pitch and
// bends that move it. The files are written by python3-mido
// (tests/fixtures/midi/make_midi_fixtures.py) and imported with the default
// sounds; the renders come from the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <fstream>
#include <iterator>

#include "authoring/image_codec.h"
#include "authoring/midi_file.h"
#include "authoring/midi_import.h"
#include "player/player_harness.h"
#include "support/spectrum.h"

namespace {

const std::string fixtures = TARN_SOURCE_DIR "/tests/fixtures/midi/";

struct Imported {
    SongModel song;
    std::vector<std::string> report;
};

Imported import_fixture(const std::string& name) {
    std::ifstream in(fixtures + name, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Imported r;
    MidiFile f;
    SongModel sounds;
    std::string error;
    EXPECT_TRUE(midi_read(bytes.data(), bytes.size(), f, error)) << name << ": " << error;
    EXPECT_TRUE(default_patch_set(sounds, error)) << error;
    EXPECT_TRUE(midi_import(f, sounds, MidiImportSettings{}, r.song, r.report, error)) << name << ": " << error;
    return r;
}

// Renders `seconds` of the song with only the channels (0 to 15) of `heard` playing notes.
std::vector<float> render_channels(const SongModel& song, std::initializer_list<int> heard, double seconds) {
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(image_encode(song, image, error)) << error;
    PlayerHarness h(image);
    EXPECT_EQ(h.open_result, 1);
    uint32_t silenced = 0xFFFF;
    for (int c : heard) silenced &= ~(1u << c);
    h.p().silenced_channels = silenced;
    player_play(h.p(), 0);
    return h.render(uint64_t(seconds * 44100));
}

std::vector<double> stretch(const std::vector<float>& stereo, double from_s, double to_s) {
    return mono_of(stereo, size_t(from_s * 44100), size_t(to_s * 44100));
}

// The channel (0 to 15) whose notes include `key`, or -1.
int channel_with_key(const SongModel& song, int key) {
    for (int c = 0; c < model_channels; ++c)
        for (const SongNote& n : song.channels[c].notes)
            if (n.note == key && n.velocity) return c;
    return -1;
}

double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

// kit.mid: kick 36, snare 38, closed hat 42, low tom 45, crash 49, cowbell 56 on
// MIDI channel 10, a second apart, and a bass on channel 1.
TEST(MidiSound, DrumGroupsPlayOnChannelsOfTheirOwnWithFittingSpectra) {
    const Imported kit = import_fixture("kit.mid");
    const struct {
        int midi_note;
        const char* patch;
        double lo, hi;   // the band that holds most of the energy
        double share;    // at least this share of it
    } groups[] = {
        {36, "kick", 0, 150, 0.9},     {38, "snare", 150, 5000, 0.75}, {42, "hats", 5000, 22050, 0.9},
        {45, "toms", 40, 400, 0.85},  {49, "cymbals", 5000, 22050, 0.85},
    };
    std::set<int> channels;
    for (size_t i = 0; i < std::size(groups); ++i) {
        const auto& g = groups[i];
        const int c = channel_with_key(kit.song, g.midi_note + 12);
        ASSERT_GE(c, 0) << g.patch;
        EXPECT_NE(c, 0) << g.patch << " shares the bass's channel";
        channels.insert(c);
        const ChannelModel& ch = kit.song.channels[c];
        ASSERT_FALSE(ch.programs.empty());
        EXPECT_EQ(kit.song.patches[ch.programs[0].program].name, g.patch);
        // The group's first stroke, alone.
        const std::vector<float> out = render_channels(kit.song, {c}, 6.0);
        const Spectrum s = power_spectrum(stretch(out, double(i), double(i) + 0.9));
        // Its first 0.2 s without the reverb's tail, whose resonances are no part of the stroke.
        const Spectrum stroke = power_spectrum(stretch(out, double(i), double(i) + 0.2));
        const double share = band_fraction(s, g.lo, g.hi);
        std::printf("%-8s on channel %2d: %.3f of the energy in %.0f to %.0f Hz; below 150 Hz %.3f, 150 Hz to 5 kHz "
                    "%.3f, above 5 kHz %.3f; the stroke's flatness from 0.5 to 4 kHz %.3f\n",
                    g.patch, c + 1, share, g.lo, g.hi, band_fraction(s, 0, 150), band_fraction(s, 150, 5000),
                    band_fraction(s, 5000, 22050), flatness(stroke, 500, 4000));
        EXPECT_GE(share, g.share) << g.patch;
        if (g.midi_note == 38) {
            // Noise, not a drum tone alone: a flat spectrum where the body has no
            // partials, holding a good part of the energy.
            EXPECT_GT(flatness(stroke, 500, 4000), 0.3);
            EXPECT_GT(band_fraction(stroke, 1000, 5000), 0.3);
        }
    }
    EXPECT_EQ(channels.size(), std::size(groups));
    EXPECT_NE(channel_with_key(kit.song, 56 + 12), -1);
    const std::string line = "drums: channel 10 split into a kit: kick on 10, snare on 2, hats on 3, cymbals on 4, "
                             "toms on 5, percussion on 6";
    EXPECT_NE(std::find(kit.report.begin(), kit.report.end(), line), kit.report.end()) << testing::PrintToString(kit.report);
}

// pitch.mid: MIDI note 69 on one program of each pitched family.
TEST(MidiSound, NoteSixtyNineSoundsAt440HzOnEveryPitchedFamily) {
    const Imported pitch = import_fixture("pitch.mid");
    int checked = 0;
    for (int c = 0; c < model_channels; ++c) {
        const ChannelModel& ch = pitch.song.channels[c];
        if (ch.notes.empty()) continue;
        const std::vector<float> out = render_channels(pitch.song, {c}, 2.0);
        const double f = strongest_tone(stretch(out, 1.0, 1.9), 100, 2000);
        const std::string patch = pitch.song.patches[ch.programs[0].program].name;
        std::printf("%-10s strongest component %.2f Hz\n", patch.c_str(), f);
        EXPECT_NEAR(f, 440.0, 4.4) << patch;
        ++checked;
    }
    EXPECT_EQ(checked, 13);
}

// bend.mid: channel 1 bends A4 to the top of the default range (2 semitones),
// channel 2 A3 halfway up a range of 12 set with RPN 0; channel 3 has no free
// controller and keeps its pitch.
TEST(MidiSound, BendsMoveThePitchByTheFilesRange) {
    const Imported bend = import_fixture("bend.mid");
    const struct {
        int channel;
        double before_hz, rise_cents;
    } cases[] = {{0, 440.0, 200.0 * 8191 / 8192}, {1, 220.0, 600.0}, {2, 261.63, 0.0}};
    for (const auto& c : cases) {
        const std::vector<float> out = render_channels(bend.song, {c.channel}, 2.5);
        const double before = strongest_tone(stretch(out, 0.2, 0.95), 100, 2000);
        const double after = strongest_tone(stretch(out, 1.55, 2.45), 100, 2000);
        std::printf("channel %d: %.2f Hz, bent %.2f Hz: %+.1f cents\n", c.channel + 1, before, after, cents(after, before));
        EXPECT_NEAR(before, c.before_hz, c.before_hz * 0.01) << "channel " << c.channel + 1;
        EXPECT_NEAR(cents(after, before), c.rise_cents, 10.0) << "channel " << c.channel + 1;
    }
}

// pedal.mid, at 120 quarter notes a minute (1 s is 960 ticks): the pedal goes down
// at tick 240 and up at 2880 (3 s); A4 is released at 480 under the pedal, and on
// channel 2 A3 is released at 480 without one.
TEST(MidiSound, APedalledNoteLastsUntilThePedalComesUp) {
    Imported pedal = import_fixture("pedal.mid");
    pedal.song.globals[3] = 0;  // no reverb: its tail is not the note
    const std::vector<float> pedalled = render_channels(pedal.song, {0}, 3.4);
    const std::vector<float> plain = render_channels(pedal.song, {1}, 1.0);
    auto level = [](const std::vector<float>& out, double hz, double from, double to) {
        return dft_magnitude(stretch(out, from, to), hz);
    };
    const double a4 = level(pedalled, 440, 0.1, 0.4), a3 = level(plain, 220, 0.1, 0.4);
    std::printf("A4 under the pedal: %.1f dB at 2.6 to 2.9 s, %.1f dB at 3.1 to 3.4 s; A3 without: %.1f dB at 0.7 "
                "to 1.0 s\n",
                20 * std::log10(level(pedalled, 440, 2.6, 2.9) / a4), 20 * std::log10(level(pedalled, 440, 3.1, 3.4) / a4),
                20 * std::log10(level(plain, 220, 0.7, 1.0) / a3));
    EXPECT_GT(level(pedalled, 440, 2.6, 2.9), a4 * 0.5) << "held by the pedal";
    EXPECT_LT(level(pedalled, 440, 3.1, 3.4), a4 * 0.01) << "ended when the pedal came up";
    EXPECT_LT(level(plain, 220, 0.7, 1.0), a3 * 0.01) << "released at its note-off";
}

}  // namespace
