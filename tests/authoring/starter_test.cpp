// The starter song that tarn new writes: the repository's file, built into the
// program; it builds without a warning, sings every note, routes velocity in every
// patch, and is mixed: about -14 LUFS, peaks below -1 dBFS, no part buried.
#include "authoring/starter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "authoring/speech_check.h"
#include "song_levels.h"

namespace {

struct Built {
    SongModel song;
    std::vector<uint8_t> image;
};

Built build_starter() {
    Built b;
    Diagnostics diag;
    EXPECT_TRUE(source_read(starter_source(), "starter.song.toml", b.song, diag));
    for (const std::string& e : diag.errors) ADD_FAILURE() << e;
    for (const std::string& w : diag.warnings) ADD_FAILURE() << w;
    std::string error;
    EXPECT_TRUE(image_encode(b.song, b.image, error)) << error;
    return b;
}

TEST(Starter, IsTheRepositorysFileAndBuildsWithoutWarnings) {
    std::ifstream f(TARN_SOURCE_DIR "/authoring/starter.song.toml", std::ios::binary);
    ASSERT_TRUE(f);
    std::stringstream file;
    file << f.rdbuf();
    EXPECT_EQ(std::string(starter_source()), file.str());

    const Built b = build_starter();
    // Drums as three patches on three channels, bass, pad, lead and the voice.
    std::set<std::string> names;
    for (const PatchModel& p : b.song.patches) names.insert(p.name);
    for (const char* part : {"kick", "snare", "hats", "bass", "pad", "lead", "voice"}) EXPECT_TRUE(names.count(part)) << part;
    std::set<uint8_t> played;
    for (int ch : {0, 1, 2, 3, 4, 5, 15}) {
        ASSERT_FALSE(b.song.channels[ch].notes.empty()) << "channel " << ch + 1;
        ASSERT_FALSE(b.song.channels[ch].programs.empty()) << "channel " << ch + 1;
        played.insert(b.song.channels[ch].programs[0].program);
    }
    EXPECT_EQ(played.size(), 7u);
    // Velocity reaches every patch's level, so the written velocities are heard.
    for (const PatchModel& p : b.song.patches) {
        bool routed = false;
        for (const PatchMod& m : p.mods) routed = routed || (m.source == 0 && m.destination == 37 && m.amount > 64);
        EXPECT_TRUE(routed) << p.name;
    }
    // Every note of channel 16 starts a syllable.
    const SpeechCheck speech = speech_check(b.song, b.image);
    EXPECT_TRUE(speech.skipped.empty());
    EXPECT_TRUE(speech.short_texts.empty());
}

TEST(Starter, IsMixedToAboutMinus14LufsBelowMinus1Dbfs) {
    const Built b = build_starter();
    SongLevels mix;
    ASSERT_TRUE(song_levels(b.image.data(), mix));
    EXPECT_EQ(mix.clipped, 0u);
    EXPECT_LT(20 * std::log10(mix.peak), -1.0);
    if (!mix.loudness_measured) GTEST_SKIP() << "this build measures no loudness (no libebur128)";
    EXPECT_NEAR(mix.lufs, -14.0, 1.0);
    std::printf("starter: peak %.1f dBFS, %.1f LUFS\n", 20 * std::log10(mix.peak), mix.lufs);
    // No part buried under the others: each alone within 16 LU of the mix.
    for (int ch : {0, 1, 2, 3, 4, 5, 15}) {
        SongLevels part;
        ASSERT_TRUE(song_levels(b.image.data(), part, ~(1u << ch)));
        EXPECT_GT(part.lufs, mix.lufs - 16) << "channel " << ch + 1;
        std::printf("  channel %d alone: %.1f LUFS\n", ch + 1, part.lufs);
    }
}

}  // namespace
