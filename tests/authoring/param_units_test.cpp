// Parameter values in Hz, ms and dB: the readings agree with the engine's known
// coefficients, with what its units and whole renders do, and with the table in
// docs/song-format.md.
#include "authoring/param_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "authoring/param_table.h"
#include "authoring/song_model.h"
#include "support/source_render.h"
#include "synth/units/fp_env.h"
#include "synth/units/rate_constants.h"
#include "synth/units/voice_filter.h"

namespace {

constexpr double pi = 3.14159265358979323846;

std::string patch_text(std::initializer_list<std::pair<int, int>> bytes, int byte) {
    uint8_t p[patch_param_count];
    for (const ParamInfo& info : patch_params()) p[info.byte] = info.fallback;
    for (const auto& [b, v] : bytes) p[b] = uint8_t(v);
    return units_patch_text(p, byte);
}

std::string global_text(std::initializer_list<std::pair<int, int>> bytes, int byte) {
    uint8_t g[22];
    for (const ParamInfo& info : global_params()) g[info.byte] = info.fallback;
    for (const auto& [b, v] : bytes) g[b] = uint8_t(v);
    return units_global_text(g, byte);
}

// Values the engine's coefficients are known to give at 44100 Hz.
TEST(ParamUnits, ReadingsFollowTheEnginesCoefficients) {
    const struct {
        std::string got, expected;
    } cases[] = {
        // The state-variable filter rings at 13.7 Hz, 439 Hz and 13.85 kHz for cutoffs 0, 64, 127.
        {patch_text({{20, 2}, {21, 0}}, 21), "centre 13.7 Hz"},
        {patch_text({{20, 4}, {21, 64}}, 21), "centre 439 Hz"},
        {patch_text({{20, 5}, {21, 127}}, 21), "centre 13.9 kHz"},
        {patch_text({{20, 0}}, 21), ""},  // bypass: the cutoff does nothing
        // LFO rates: a cycle of 4096 frames at 0, 128 frames at 64, 81.6 Hz at 127.
        {patch_text({{47, 0}}, 47), "0.0841 Hz"},
        {patch_text({{54, 64}}, 54), "2.69 Hz"},
        {patch_text({{47, 127}}, 47), "81.6 Hz"},
        // Attack 64 reaches the peak in 64 frames, 127 in 3839 frames (11.1 s).
        {patch_text({{32, 64}}, 32), "186 ms"},
        {patch_text({{38, 127}}, 38), "11.1 s"},
        {patch_text({{35, 64}}, 35), "holds"},
        // Channel delay lines take 8 samples per step, the global ones 248.
        {patch_text({{75, 62}}, 75), "11.2 ms"},
        {global_text({{7, 62}}, 7), "349 ms"},
        {global_text({{6, 62}}, 6), "349 ms"},  // the left side, one sample shorter
        {global_text({{7, 0}}, 7), "743 ms"},   // time 0 reads the whole line
        {patch_text({{78, 64}, {77, 64}}, 77), "sweep 11.6 ms"},
        // Reverb time 63 is about 6 s to -60 dB; byte 0 of the master low cut a
        // coefficient of 1/16384; 127 of its high cut bypasses it.
        {global_text({{0, 63}}, 0), "-60 dB in 6 s"},
        {global_text({{11, 0}}, 11), "-3 dB at 0.428 Hz"},
        {global_text({{12, 127}}, 12), "none"},
        // Compressor: look-ahead 2 is 88 samples plus one; the threshold at 102.4 is 2.0.
        {patch_text({{82, 2}}, 82), "2.02 ms"},
        {global_text({{17, 102}}, 17), "+5.8 dBFS"},
        {patch_text({{84, 128}}, 84), "limiting"},
        {patch_text({{84, 64}}, 84), "2:1"},
        {patch_text({{85, 0}}, 85), "instant"},
        {patch_text({{87, 80}, {81, 0}}, 87), "+6.0 dB"},
        {global_text({{21, 80}, {15, 1}}, 21), "+6.0 dB"},
        // Levels and pitch.
        {patch_text({{67, 64}}, 67), "below 150 Hz +6.0 dB"},
        {patch_text({{67, 0}}, 67), "off"},
        {patch_text({{59, 128}}, 59), "-4.4 dB"},  // 0.6
        {patch_text({{64, 128}}, 64), "-4.4 dB against the output"},
        {patch_text({{7, 64}}, 7), "-6.0 dB"},
        {patch_text({{4, 76}}, 4), "+12 semitones"},
        {patch_text({{5, 32}}, 5), "-25 cents"},
        {patch_text({{28, 1}, {29, 48}}, 29), "input +6.0 dB"},
        {patch_text({{28, 0}, {29, 48}}, 29), ""},  // drive does nothing when the distortion is off
        {patch_text({{28, 4}, {30, 64}}, 30), "holds at 1.38 kHz"},
        {patch_text({{21, 200}}, 21), ""},  // above 128: a base for modulation
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The least-squares amplitude of a sine of `hz` in x[from, to), beside a constant.
double sine_amplitude(const std::vector<float>& x, double hz, size_t from, size_t to, size_t stride = 1,
                      size_t offset = 0) {
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
    for (size_t i = from; i < to; ++i) {
        const double w = 2 * pi * hz * double(i) / 44100, s = std::sin(w), c = std::cos(w), v = x[i * stride + offset];
        ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c, n += 1, xs += v * s, xc += v * c, x1 += v;
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    const double d = det3(ss, sc, s1, sc, cc, c1, s1, c1, n);
    const double a = det3(xs, sc, s1, xc, cc, c1, x1, c1, n) / d;
    const double b = det3(ss, xs, s1, sc, xc, c1, s1, x1, n) / d;
    return std::hypot(a, b);
}

// The -3 dB points the readings give are where the engine's filter lets a quiet
// sine through 3 dB down (the ladder's soft clip lowers its cutoff for loud ones).
TEST(ParamUnits, CutoffsAreWhereTheFilterIsThreeDecibelsDown) {
    rate_constants_init(44100);
    FpEnvGuard env;
    const struct {
        int mode, cutoff;
    } cases[] = {{1, 16}, {1, 64}, {1, 112}, {3, 32}, {3, 96}, {6, 40}, {6, 100}, {7, 64}, {7, 120}, {3, 127}};
    double worst = 0;
    for (const auto& c : cases) {
        const double hz = units_filter_3db_hz(c.mode, c.cutoff, 0);
        ASSERT_FALSE(std::isnan(hz)) << c.mode << "/" << c.cutoff;
        VoiceFilter f{};
        filter_init(f);
        const float prm[3] = {float(c.mode), float(c.cutoff), 0};
        filter_set(f, prm);
        const size_t n = 4 * 44100;
        std::vector<float> x(n), y(n);
        for (size_t i = 0; i < n; ++i) x[i] = float(0.01 * std::sin(2 * pi * hz * double(i) / 44100));
        filter_render(f, x.data(), y.data(), int(n));
        const double db = 20 * std::log10(sine_amplitude(y, hz, n / 2, n) / 0.01);
        EXPECT_NEAR(db, -3.0103, 0.02) << "mode " << c.mode << " cutoff " << c.cutoff << " at " << hz << " Hz";
        worst = std::max(worst, std::fabs(db + 3.0103));
    }
    std::printf("%zu cutoffs: the filter's gain at the -3 dB points is within %.4f dB of -3.01 dB\n", std::size(cases),
                worst);
}

// Through a whole song: a sine A4 (440 Hz) through the filter against the same
// through bypass.
TEST(ParamUnits, FilterGainsMatchASongsRender) {
    auto level = [](const std::string& filter) {
        const std::vector<float> out = source_render(
            "[[patch]]\nosc1 = { mode = \"sine\", volume = 2 }\nfilter1 = { " + filter +
                " }\nenv1 = { sustain = 128 }\n[channel.1]\nnotes = [[0, \"A4\", 100, 4000]]\n",
            26460);
        return sine_amplitude(out, 440, 13230, 26460, 2);
    };
    const double reference = level("mode = \"bypass\"");
    ASSERT_GT(reference, 0.001);
    const struct {
        const char* mode;
        int number, cutoff;
    } cases[] = {{"low_pass", 1, 56}, {"low_pass", 1, 64}, {"high_pass", 3, 60}, {"band_pass", 2, 70},
                 {"ladder_low_pass", 6, 84}, {"ladder_high_pass", 7, 96}};
    double worst = 0;
    for (const auto& c : cases) {
        const double measured =
            20 * std::log10(level("mode = \"" + std::string(c.mode) + "\", cutoff = " + std::to_string(c.cutoff)) / reference);
        const double model = units_filter_gain_db(c.number, c.cutoff, 0, 440);
        EXPECT_NEAR(measured, model, 0.05) << c.mode << " " << c.cutoff;
        worst = std::max(worst, std::fabs(measured - model));
    }
    std::printf("%zu filters at 440 Hz in a song: render and readings within %.4f dB\n", std::size(cases), worst);
}

// The level of the left channel's A4 in each engine frame (a block of 128 samples):
// the gain in the middle of the frame, where the voice ramps it across the frame.
std::vector<double> frame_levels(const std::vector<float>& stereo) {
    std::vector<double> levels(stereo.size() / 256);
    for (size_t f = 0; f < levels.size(); ++f) levels[f] = sine_amplitude(stereo, 440, 128 * f, 128 * f + 128, 2);
    return levels;
}

// Envelope times read against a render: the attack reaches the peak, a decay and a
// release fall by 60 dB, in the times the readings give (to a frame or two; the
// voice's gain follows the envelope with a frame's ramp).
TEST(ParamUnits, EnvelopeTimesMatchASongsRender) {
    const double frame_ms = 128 / 44.1;
    auto render = [](const std::string& env, int length_ticks, double seconds) {
        return frame_levels(source_render("[[patch]]\nosc1 = { mode = \"sine\" }\nenv1 = { " + env +
                                              " }\n[channel.1]\nnotes = [[0, \"A4\", 100, " +
                                              std::to_string(length_ticks) + "]]\n",
                                          uint64_t(seconds * 44100)));
    };
    for (int attack : {40, 64, 80}) {
        const std::vector<double> l = render("attack = " + std::to_string(attack) + ", sustain = 128", 100000,
                                             units_attack_ms(attack) / 1000 + 0.2);
        const double top = *std::max_element(l.begin(), l.end());
        size_t reached = 0;
        while (l[reached] < 0.999 * top) ++reached;
        EXPECT_NEAR(reached * frame_ms, units_attack_ms(attack), 2 * frame_ms) << "attack " << attack;
        std::printf("attack %d: rendered %.1f ms, read %.1f ms\n", attack, reached * frame_ms, units_attack_ms(attack));
    }
    // Frames from `from` until the level is 60 dB below the level there, between
    // frames on a straight line in dB.
    auto fall = [&](const std::vector<double>& l, size_t from) {
        const double target = std::log(l[from] * 1e-3);
        size_t i = from;
        while (i + 1 < l.size() && l[i + 1] > l[from] * 1e-3) ++i;
        const double a = std::log(l[i]), b = std::log(l[i + 1]);
        return (double(i - from) + (a - target) / (a - b)) * frame_ms;
    };
    for (int decay : {30, 50, 90}) {
        const std::vector<double> l =
            render("decay = " + std::to_string(decay) + ", sustain = 0", 100000, units_fall_ms(decay) / 1000 + 0.2);
        const size_t peak = size_t(std::max_element(l.begin(), l.end()) - l.begin());
        EXPECT_NEAR(fall(l, peak), units_fall_ms(decay), 2 * frame_ms) << "decay " << decay;
        std::printf("decay %d to -60 dB: rendered %.1f ms, read %.1f ms\n", decay, fall(l, peak), units_fall_ms(decay));
    }
    // Released at tick 64 (0.25 s at 120 per minute); release shares the decay's scale.
    const std::vector<double> l = render("sustain = 128, release = 50", 64, 0.25 + units_fall_ms(50) / 1000 + 0.2);
    EXPECT_NEAR(fall(l, size_t(11025 / 128)), units_fall_ms(50), 2 * frame_ms);
    std::printf("release 50 to -60 dB: rendered %.1f ms, read %.1f ms\n", fall(l, size_t(11025 / 128)), units_fall_ms(50));
}

// The table in docs/song-format.md is the one the engine gives;
// TARN_UPDATE_DOCS=1 writes it there.
TEST(ParamUnits, DocsHoldTheTableTheEngineGives) {
    const std::string path = TARN_SOURCE_DIR "/docs/song-format.md";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream buf;
    buf << in.rdbuf();
    std::string doc = buf.str();
    const std::string begin_mark = "<!-- units table:", end_mark = "<!-- end of units table -->";
    const size_t begin = doc.find(begin_mark), end = doc.find(end_mark);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const size_t table_at = doc.find("-->\n", begin) + 4;
    ASSERT_LE(table_at, end);
    const std::string table = units_table_markdown();
    const char* update = std::getenv("TARN_UPDATE_DOCS");
    if (update && std::strcmp(update, "1") == 0) {
        doc.replace(table_at, end - table_at, table);
        std::ofstream(path, std::ios::binary) << doc;
        return;
    }
    EXPECT_EQ(doc.substr(table_at, end - table_at), table)
        << "docs/song-format.md's units table is not the engine's: TARN_UPDATE_DOCS=1 build/tests/tarn_tests "
           "--gtest_filter=ParamUnits.DocsHoldTheTableTheEngineGives";
}

}  // namespace
