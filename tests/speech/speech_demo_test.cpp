// The demonstration song: its stored image matches its description, and rendered
// through the player its sung vowels carry the formants of the frame table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "format/song_check.h"
#include "player/song_player.h"
#include "speech/speech.h"
#include "speech/speech_demo_song.h"
#include "synth/units/math_primitives.h"

namespace {

const std::string fixture_path = std::string(TARN_SOURCE_DIR) + "/tests/fixtures/speech_demo.song";

std::vector<uint8_t> read_fixture() {
    std::ifstream in(fixture_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(SpeechDemo, FixtureMatchesItsDescription) {
    const std::vector<uint8_t> built = song_build(speech_demo_song());
    const char* update = std::getenv("TARN_UPDATE_GOLDEN");
    if (update != nullptr && std::strcmp(update, "1") == 0) {
        std::ofstream out(fixture_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(built.data()), static_cast<std::streamsize>(built.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << fixture_path;
    }
    const std::vector<uint8_t> stored = read_fixture();
    EXPECT_EQ(stored, built) << fixture_path << " is stale: rerun with TARN_UPDATE_GOLDEN=1";
    EXPECT_EQ(song_check(stored.data(), stored.size()), nullptr);
}

// Formant peaks of a stretch of sound by linear prediction: pre-emphasis, a Hann
// window, the autocorrelation method with Levinson's recursion, then the local
// maxima of the all-pole envelope 1/|A(f)| below `top` Hz, in rising frequency.
std::vector<double> lpc_peaks(const float* x, int n, int order, double top, double rate) {
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) {
        const double pre = x[i] - (i > 0 ? 0.94 * x[i - 1] : 0.0);
        w[i] = pre * (0.5 - 0.5 * precise_cos(2.0 * pi_d * i / (n - 1)));
    }
    std::vector<double> r(order + 1, 0.0);
    for (int lag = 0; lag <= order; ++lag) {
        for (int i = lag; i < n; ++i) r[lag] += w[i] * w[i - lag];
    }
    r[0] *= 1.0 + 1e-9;
    std::vector<double> a(order + 1, 0.0), prev(order + 1);
    a[0] = 1.0;
    double err = r[0];
    for (int m = 1; m <= order; ++m) {
        double acc = r[m];
        for (int j = 1; j < m; ++j) acc += a[j] * r[m - j];
        const double k = -acc / err;
        prev = a;
        for (int j = 1; j < m; ++j) a[j] = prev[j] + k * prev[m - j];
        a[m] = k;
        err *= 1.0 - k * k;
    }
    auto envelope = [&](double hz) {
        const double om = 2.0 * pi_d * hz / rate;
        double re = 0, im = 0;
        for (int j = 0; j <= order; ++j) {
            re += a[j] * precise_cos(om * j);
            im -= a[j] * precise_sin(om * j);
        }
        return -std::log(re * re + im * im);
    };
    std::vector<double> peaks;
    double e0 = envelope(0), e1 = envelope(10);
    for (double hz = 20; hz <= top; hz += 10) {
        const double e2 = envelope(hz);
        if (e1 > e0 && e1 >= e2) peaks.push_back(hz - 10);
        e0 = e1;
        e1 = e2;
    }
    return peaks;
}

// Every fourth sample after a windowed-sinc low-pass at 4.5 kHz: 11025 Hz.
std::vector<float> decimate4(const float* x, int n) {
    constexpr int half = 48;
    double h[2 * half + 1];
    for (int i = -half; i <= half; ++i) {
        const double t = 2.0 * pi_d * 4500.0 / 44100.0 * i;
        const double sinc = i == 0 ? 1.0 : precise_sin(t) / t;
        h[i + half] = 2.0 * 4500.0 / 44100.0 * sinc * (0.54 + 0.46 * precise_cos(pi_d * i / half));
    }
    std::vector<float> out;
    for (int i = half; i + half < n; i += 4) {
        double acc = 0;
        for (int j = -half; j <= half; ++j) acc += h[j + half] * x[i + j];
        out.push_back(static_cast<float>(acc));
    }
    return out;
}

struct Render {
    std::vector<float> left;
    SpeechSynth speech_at_end;
};

// The song through the player as the output thread drives it, in 944-frame passes.
std::unique_ptr<Render> render_demo(const std::vector<uint8_t>& image, double seconds) {
    auto player = std::make_unique<SongPlayer>();
    player_init(*player, 1000);
    EXPECT_EQ(player_open(*player, image.data(), 44100), 1);
    player_play(*player, 0);
    auto out = std::make_unique<Render>();
    const int total = static_cast<int>(seconds * 44100);
    std::vector<float> block(2 * 944);
    for (int done = 0; done < total; done += 944) {
        player_render(*player, block.data(), 944, 0);
        for (int i = 0; i < 944; ++i) out->left.push_back(block[2 * i]);
    }
    std::memcpy(&out->speech_at_end, player->synth.speech, sizeof(SpeechSynth));
    return out;
}

TEST(SpeechDemo, SungVowelsCarryTheirFormants) {
    const std::vector<uint8_t> image = read_fixture();
    ASSERT_FALSE(image.empty());
    const std::vector<DemoSyllable>& syllables = speech_demo_syllables();
    const std::unique_ptr<Render> r = render_demo(image, demo_seconds(syllables.back().end) + 1.5);

    // The sequencer kept step with the notes: after the last word it is back at the
    // text's start, waiting at its first "!".
    EXPECT_EQ(r->speech_at_end.wait_note_on, 1);
    EXPECT_EQ(r->speech_at_end.wait_note_off, 0);

    for (const DemoSyllable& s : syllables) {
        // 65 ms of the held vowel ending 10 ms before the release, at 11025 Hz.
        const int n = 2866, margin = 200;
        const int end = static_cast<int>(demo_seconds(s.end) * 44100) - 441;
        const std::vector<float> x = decimate4(r->left.data() + end - n - margin, n + margin);
        const std::vector<double> peaks = lpc_peaks(x.data(), static_cast<int>(x.size()), 14, 4000, 11025);
        auto nearest = [&](double hz) {
            double best = 0;
            for (double p : peaks) best = std::fabs(p - hz) < std::fabs(best - hz) ? p : best;
            return best;
        };
        const PhonemeFrame& fr = g_speech.frames[s.vowel_frame];
        const double f1 = nearest(fr.f1), f2 = nearest(fr.f2);
        std::printf("%-9s frame %2d  f1 %4.0f (table %4.0f)  f2 %4.0f (table %4.0f)\n", s.text, s.vowel_frame, f1,
                    fr.f1, f2, fr.f2);
        EXPECT_NEAR(f1, fr.f1, std::fmax(0.12 * fr.f1, 40.0)) << s.text;
        // Where f2 lies within 400 Hz of f1 ("ao": 490 and 820 Hz) the first formant's
        // skirt covers the second, whose differentiated source is 18 dB down there.
        if (fr.f2 - fr.f1 >= 400) {
            EXPECT_NEAR(f2, fr.f2, 0.08 * fr.f2) << s.text;
        }
    }
}

}  // namespace
