// The lane paths against the scalar reference: songs that use every voice unit and
// mode render to the same samples on every path this build and processor offer,
// compared as bit patterns (NaN payloads included).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"
#include "song/song_data.h"
#include "support/stress_song.h"
#include "synth/engine/synth.h"
#include "synth/units/lfo.h"

namespace {

struct SongCase {
    std::string name;
    std::vector<uint8_t> image;
    int32_t rate;
    uint64_t frames;
};

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const std::vector<SongCase>& song_cases() {
    static const std::vector<SongCase> cases = [] {
        std::vector<SongCase> c;
        const std::vector<uint8_t> stress = song_build(stress_song(4));
        c.push_back({"stress song", stress, 44100, 4 * 44100});
        // 93-sample frames: a part block at the end of every frame.
        c.push_back({"stress song at 32000 Hz", stress, 32000, 2 * 32000});
        c.push_back({"runaway filters", song_build(runaway_song()), 44100, 44100});
        c.push_back({"embedded song", std::vector<uint8_t>(song_image, song_image + song_image_size), 44100,
                     4 * 44100});
        c.push_back({"speech demo", read_file(std::string(TARN_SOURCE_DIR) + "/tests/fixtures/speech_demo.song"),
                     44100, 4 * 44100});
        // The speech voice on the coefficients of the engine's initialisation.
        c.push_back({"speech wait unreleased",
                     read_file(std::string(TARN_SOURCE_DIR) + "/tests/fixtures/speech_wait_unreleased.song"), 44100,
                     44100});
        // A channel compressor's RMS sum turns NaN at frame 25180: NaN level and gain.
        c.push_back({"compressor NaN sum",
                     read_file(std::string(TARN_SOURCE_DIR) + "/tests/fixtures/compressor_nan_sum.bin"), 44100,
                     44100});
        return c;
    }();
    return cases;
}

// Renders the song from its start on the given path, in blocks of `block` frames.
// Calls watch(state) after every block.
template <class Watch>
std::vector<float> render(const SongCase& song, LanePath path, Watch watch, uint32_t block = 941) {
    const LanePath saved = synth_selected_lanes();
    EXPECT_EQ(synth_select_lanes(path), 1);
    lfo_fix_seed(true, 0x2468ACE1u);
    auto player = std::make_unique<SongPlayer>();
    player_init(*player, 1000);
    EXPECT_EQ(player_open(*player, song.image.data(), song.rate), 1) << song.name;
    player_play(*player, 0);
    std::vector<float> out(2 * song.frames);
    for (uint64_t done = 0; done < song.frames;) {
        const uint32_t n = static_cast<uint32_t>(song.frames - done < block ? song.frames - done : block);
        player_render(*player, out.data() + 2 * done, n, 0);
        done += n;
        watch(player->synth);
    }
    lfo_fix_seed(false, 0);
    synth_select_lanes(saved);
    return out;
}

std::vector<float> render(const SongCase& song, LanePath path) {
    return render(song, path, [](SynthState&) {});
}

// Index of the first float whose bits differ, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
    }
    return -1;
}

// The songs are worth comparing: the stress song keeps all 64 voices busy and stays
// finite, and the runaway filters really do leave the finite range.
TEST(LaneExactness, TestSongsExerciseTheEngine) {
    const std::vector<SongCase>& songs = song_cases();
    int most_voices = 0;
    const std::vector<float> stress = render(songs[0], lanes_scalar, [&](SynthState& s) {
        int32_t counts[17];
        synth_get_voice_counts(s, counts);
        if (counts[16] > most_voices) most_voices = counts[16];
    });
    EXPECT_EQ(most_voices, synth_voices);
    double energy = 0.0;
    for (float x : stress) {
        ASSERT_TRUE(std::isfinite(x));
        energy += static_cast<double>(x) * x;
    }
    EXPECT_GT(energy / static_cast<double>(stress.size()), 1e-4);

    const std::vector<float> runaway = render(songs[2], lanes_scalar);
    int non_finite = 0;
    for (float x : runaway) non_finite += !std::isfinite(x);
    EXPECT_GT(non_finite, 0);
}

// A frame start sets only the units whose parameters changed. Forcing every unit to
// be set again at every frame start must give the same samples.
TEST(LaneExactness, UnchangedParametersKeepTheirCoefficients) {
    const SongCase& song = song_cases()[0];
    const std::vector<float> kept = render(song, lanes_scalar);
    const std::vector<float> renewed = render(
        song, lanes_scalar,
        [](SynthState& s) {
            for (Voice& v : s.voices) v.set_generation = 0;
            for (Channel& c : s.channels) c.set_generation = 0;
        },
        128);  // whole frames, so that every frame starts after the reset
    const long at = first_difference(kept, renewed);
    EXPECT_EQ(at, -1) << "first difference at frame " << at / 2;
}

class LanePaths : public ::testing::TestWithParam<LanePath> {};

TEST_P(LanePaths, RenderTheScalarReferenceBitForBit) {
    const LanePath path = GetParam();
    if (!synth_lanes_available(path)) GTEST_SKIP() << "this build or processor has no such path";
    for (const SongCase& song : song_cases()) {
        ASSERT_FALSE(song.image.empty()) << song.name;
        const std::vector<float> reference = render(song, lanes_scalar);
        const std::vector<float> lanes = render(song, path);
        const long at = first_difference(reference, lanes);
        EXPECT_EQ(at, -1) << song.name << ": first difference at frame " << at / 2 << (at % 2 ? " right" : " left")
                          << ": " << (at >= 0 ? reference[at] : 0.0f) << " against " << (at >= 0 ? lanes[at] : 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LanePaths, ::testing::Values(lanes_sse2, lanes_avx2),
                         [](const ::testing::TestParamInfo<LanePath>& info) {
                             return std::string(info.param == lanes_sse2 ? "Sse2" : "Avx2");
                         });

TEST(LaneExactness, PathSelection) {
    const LanePath saved = synth_selected_lanes();
    EXPECT_TRUE(synth_lanes_available(lanes_scalar));
    EXPECT_TRUE(synth_lanes_available(lanes_sse2));
    EXPECT_EQ(synth_selected_lanes(), synth_best_lanes());
    EXPECT_EQ(synth_select_lanes(lanes_scalar), 1);
    EXPECT_EQ(synth_selected_lanes(), lanes_scalar);
    if (!synth_lanes_available(lanes_avx2)) {
        EXPECT_EQ(synth_select_lanes(lanes_avx2), 0);
        EXPECT_EQ(synth_selected_lanes(), lanes_scalar);
    }
    EXPECT_EQ(synth_select_lanes(static_cast<LanePath>(7)), 0);
    synth_select_lanes(saved);
}

}  // namespace
