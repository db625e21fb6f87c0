// Short golden renders of whole songs through the player, for behaviour that only a
// song shows: a speech voice that sounds on the coefficients the engine's
// initialisation computed, and a channel compressor whose RMS sum becomes NaN when a
// voice overflows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "player/song_player.h"
#include "speech/formant.h"
#include "speech/speech.h"
#include "support/golden.h"
#include "synth/units/lfo.h"

namespace {

const std::string fixtures = std::string(TARN_SOURCE_DIR) + "/tests/fixtures/";

std::vector<uint8_t> read_fixture(const std::string& name) {
    std::ifstream in(fixtures + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Renders frames [first, first + count) of the song from its start, in blocks of
// 941 frames as an output thread might ask for them, with a fixed LFO seed.
std::vector<float> render_window(SongPlayer& player, const std::vector<uint8_t>& image, uint32_t first,
                                 uint32_t count) {
    lfo_fix_seed(true, 0x2468ACE1u);
    player_init(player, 1000);
    EXPECT_EQ(player_open(player, image.data(), 44100), 1);
    player_play(player, 0);
    std::vector<float> block(2 * 941), window;
    for (uint32_t done = 0; done < first + count;) {
        const uint32_t n = first + count - done < 941 ? first + count - done : 941;
        player_render(player, block.data(), n, 0);
        for (uint32_t i = 0; i < n; ++i) {
            if (done + i >= first) window.insert(window.end(), {block[2 * i], block[2 * i + 1]});
        }
        done += n;
    }
    lfo_fix_seed(false, 0);
    return window;
}

// Channel 16's text opens with "_" and its note is never released, so the speech
// voice never leaves the rest frame that the engine's initialisation computed at its
// caller's precision, with every resonator at 0 Hz. The render carries those exact
// coefficients: one step more or less in a resonator's a moves the output within a
// few hundred samples.
TEST(SongGolden, SpeechVoiceOnTheInitialisedCoefficients) {
    const std::string source_path = fixtures + "speech_wait_unreleased.song.toml";
    std::ifstream f(source_path);
    ASSERT_TRUE(f) << source_path;
    std::stringstream text;
    text << f.rdbuf();
    SongModel song;
    Diagnostics diag;
    ASSERT_TRUE(source_read(text.str(), source_path, song, diag)) << (diag.errors.empty() ? "" : diag.errors[0]);
    std::vector<uint8_t> built;
    std::string error;
    ASSERT_TRUE(image_encode(song, built, error)) << error;
    const std::vector<uint8_t> image = read_fixture("speech_wait_unreleased.song");
    ASSERT_EQ(built, image) << "stale: tarn build " << source_path << " -o tests/fixtures/speech_wait_unreleased.song";

    auto player = std::make_unique<SongPlayer>();
    const std::vector<float> out = render_window(*player, image, 0, 2048);
    const SpeechSynth& sp = speech_state_of(player->synth);
    EXPECT_EQ(sp.wait_note_off, 1);
    // The a of formant 3 and of the 3200 Hz formant, each rounded once from G (1 - b - c).
    EXPECT_EQ(bits_of(sp.current.res[3][0]), 0x31bc0ac2u);
    EXPECT_EQ(bits_of(sp.current.res[4][0]), 0x32268e2eu);
    float peak = 0.0f;
    for (float x : out) peak = std::fmax(peak, std::fabs(x));
    EXPECT_GT(peak, 0.0f);  // equal silence would pin nothing
    const GoldenResult r = golden_compare("song_speech_wait_unreleased.f32", out);
    EXPECT_TRUE(r.ok) << r.message;
    std::printf("%s\n", r.message.c_str());
}

// Resonant ladder high-passes on channel 14 run away until a voice overflows to
// infinity and the channel's stereo-RMS compressor adds a NaN to its running sum:
// from output frame 25180 the level, the gain and so every output sample are NaN.
TEST(SongGolden, CompressorLevelOfANaNSum) {
    constexpr uint32_t nan_from = 25180;
    const std::vector<uint8_t> image = read_fixture("compressor_nan_sum.bin");
    ASSERT_EQ(image.size(), 1077u);
    auto player = std::make_unique<SongPlayer>();
    const std::vector<float> out = render_window(*player, image, nan_from - 128, 256);
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_FALSE(std::isnan(out[2 * i]) || std::isnan(out[2 * i + 1])) << "frame " << nan_from - 128 + i;
    }
    for (uint32_t i = 128; i < 256; ++i) {
        ASSERT_TRUE(std::isnan(out[2 * i]) && std::isnan(out[2 * i + 1])) << "frame " << nan_from - 128 + i;
    }
    const GoldenResult r = golden_compare("song_compressor_nan_sum.f32", out, GoldenNan::matched);
    EXPECT_TRUE(r.ok) << r.message;
    std::printf("%s\n", r.message.c_str());
}

}  // namespace
