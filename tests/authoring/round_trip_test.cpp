// Dumping an image and building the dump gives the image back byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "authoring/image_codec.h"
#include "authoring/random_image.h"
#include "authoring/song_source.h"
#include "format/song_check.h"
#include "player/song_player.h"
#include "song/song_data.h"

namespace {

// Reads the whole file as bytes. A path that does not open gives an empty vector, which the test
// stops on with ASSERT_FALSE(image.empty()).
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Dumps the image (with or without the units beside the parameters), reads the
// dump back and encodes it; returns the new bytes.
std::vector<uint8_t> dump_and_build(const std::vector<uint8_t>& image, std::string& text, bool units = false) {
    SongModel song;
    std::string error;
    // A failed decode is reported, but the function goes on and dumps whatever the model holds, so
    // later failures also show.
    EXPECT_TRUE(image_decode(image.data(), image.size(), song, error)) << error;
    text = source_write(song, units);
    SongModel back;
    Diagnostics diag;
    // Each reader error becomes its own test failure. The model is encoded only when the read
    // succeeds; otherwise the empty vector returned makes the caller's comparison fail.
    const bool ok = source_read(text, "dump.song.toml", back, diag);
    for (const std::string& e : diag.errors) ADD_FAILURE() << e;
    std::vector<uint8_t> out;
    if (ok) {
        EXPECT_TRUE(image_encode(back, out, error)) << error;
    }
    return out;
}

// Index of the first byte that differs. When one vector is a prefix of the other, it is the
// shorter length; equal vectors give their size.
size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

TEST(RoundTrip, TestSongsComeBackByteForByte) {
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> songs = {
        {"embedded", std::vector<uint8_t>(song_image, song_image + song_image_size)},
        {"speech demo", read_file(TARN_SOURCE_DIR "/tests/fixtures/speech_demo.song")},
    };
    for (const auto& [name, image] : songs) {
        ASSERT_FALSE(image.empty()) << name;
        // Each test song is dumped twice, once plain and once with units, and both dumps must
        // rebuild the same bytes.
        for (bool units : {false, true}) {
            std::string text;
            const std::vector<uint8_t> back = dump_and_build(image, text, units);
            // Checked apart from the contents, so a length mismatch is named even when the bytes
            // agree up to the shorter end.
            EXPECT_EQ(back.size(), image.size()) << name;
            EXPECT_TRUE(back == image) << name << (units ? " with units" : "") << ": first difference at byte "
                                       << first_difference(back, image);
        }
    }
}

TEST(RoundTrip, RandomImagesComeBackByteForByte) {
    int checked = 0;
    // Each flag records that some seed produced one unusual layout. The check after the loop fails
    // if any flag stays unset, so a generator that stops making one of them is caught.
    bool raw_bank = false, bank_extra = false, raw_speech = false, no_speech = false, trailing = false, zero_step = false;
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        const SongModel song = random_song(seed);
        raw_bank |= bool(song.raw_bank);
        bank_extra |= !song.bank_extra.empty();
        raw_speech |= bool(song.raw_speech_block);
        no_speech |= !song.has_speech_block && song.speech_size_field >= 8192;
        trailing |= !song.trailing.empty();
        for (const ChannelModel& c : song.channels)
            for (size_t i = 1; i < c.notes.size(); ++i) zero_step |= c.notes[i].time == c.notes[i - 1].time;
        std::vector<uint8_t> image;
        std::string error;
        ASSERT_TRUE(image_encode(song, image, error)) << "seed " << seed << ": " << error;
        const char* why = song_check(image.data(), image.size());
        // The encoded image must pass the bounded check first, so a failure here lies in the
        // generator or encoder, not in the dump.
        ASSERT_EQ(why, nullptr) << "seed " << seed << ": " << why;
        std::string text;
        const bool units = seed % 2 == 0;  // half of them with the units beside the parameters
        const std::vector<uint8_t> back = dump_and_build(image, text, units);
        // On failure it prints both sizes, the first differing byte and the first 3000 characters
        // of the dump.
        ASSERT_TRUE(back == image) << "seed " << seed << (units ? " with units" : "") << ": " << back.size()
                                   << " bytes against " << image.size() << ", first difference at byte "
                                   << first_difference(back, image) << "\n"
                                   << text.substr(0, 3000);
        ++checked;
    }
    // Counts the seeds that got through the whole loop body.
    EXPECT_EQ(checked, 100);
    // The seeds reach every layout the dump has to carry.
    EXPECT_TRUE(raw_bank && bank_extra && raw_speech && no_speech && trailing && zero_step);
}

}  // namespace
