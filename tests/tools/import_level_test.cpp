// The level step of tarn import: when it limits, by how much, and where the
// limiter holds the peaks.
#include <gtest/gtest.h>

#include <cmath>

#include "import_level.h"

namespace {

float from_db(double db) { return float(std::pow(10.0, db / 20)); }

TEST(ImportLevel, LimitsWhatClipsOrPlaysFarOffAndLeavesTheRest) {
    const struct {
        double peak_dbfs;
        uint64_t clipped;
        bool measured;
        double lufs;
        bool limit;
        double gain_db;  // wanted, within the output gain's steps of 6.02 / 16 dB
    } cases[] = {
        {-3.0, 0, true, -14.5, false, 0},   // fine as it is
        {-1.2, 0, true, -16.5, false, 0},   // a little quiet, no peak over: left alone
        {0.5, 0, true, -15.0, true, 1.0},   // peaks over -1 dBFS: limited, and brought to -14 LUFS
        {-0.5, 120, true, -12.0, true, -2.0},
        {-6.0, 0, true, -20.0, true, 6.0},  // far off: raised
        {-6.0, 0, true, -8.0, true, -6.0},  // far off: lowered
        {-20.0, 0, true, -40.0, true, 12.0},  // raised by 12 dB at most
        {2.0, 30, false, 0, true, 0.0},     // without a loudness meter only the peaks count
    };
    for (const auto& c : cases) {
        SongLevel level;
        level.peak = from_db(c.peak_dbfs);
        level.clipped = c.clipped;
        level.has_loudness = c.measured;
        level.lufs = c.lufs;
        const LevelChoice choice = level_choose(level);
        EXPECT_EQ(choice.limit, c.limit) << c.peak_dbfs << " dBFS, " << c.lufs << " LUFS";
        if (!choice.limit) continue;
        EXPECT_NEAR(choice.gain_db, c.gain_db, 6.0206 / 32 + 1e-6) << c.peak_dbfs << " dBFS, " << c.lufs << " LUFS";
        // Peaks held where the detector's decay over the look-ahead still keeps them below -1 dBFS.
        EXPECT_LE(choice.ceiling_dbfs, level_ceiling_dbfs);
        EXPECT_GT(choice.ceiling_dbfs, level_ceiling_dbfs - 0.5);
        EXPECT_EQ(choice.compressor[0], 1);    // peak detection
        EXPECT_EQ(choice.compressor[1], 1);    // each side its own
        EXPECT_EQ(choice.compressor[5], 128);  // limiting
    }
}

TEST(ImportLevel, TheReportSaysWhatWasMeasuredAndDone) {
    SongLevel level;
    level.peak = from_db(1.4);
    level.clipped = 66;
    level.has_loudness = true;
    level.lufs = -12.25;
    const LevelChoice choice = level_choose(level);
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "level: the song peaks at 1.4 dBFS (66 samples clipped) at -12.2 LUFS: the master compressor is set "
                  "as a limiter, %+.1f dB with peaks held at %.1f dBFS",
                  choice.gain_db, choice.ceiling_dbfs);
    EXPECT_EQ(level_text(level, choice), expected);
    level.peak = from_db(-3.0);
    level.clipped = 0;
    level.lufs = -14.0;
    EXPECT_EQ(level_text(level, level_choose(level)),
              "level: the song peaks at -3.0 dBFS at -14.0 LUFS; the master compressor is left as it is");
    // Without a loudness meter the peaks alone decide, and the report says what was not measured.
    level.has_loudness = false;
    EXPECT_EQ(level_text(level, level_choose(level)),
              "level: the song peaks at -3.0 dBFS, loudness not measured (built without libebur128); "
              "the master compressor is left as it is");
    level.peak = from_db(1.4);
    level.clipped = 66;
    const LevelChoice peaks = level_choose(level);
    std::snprintf(expected, sizeof expected,
                  "level: the song peaks at 1.4 dBFS (66 samples clipped), loudness not measured (built without "
                  "libebur128): the master compressor is set as a limiter, %+.1f dB with peaks held at %.1f dBFS",
                  peaks.gain_db, peaks.ceiling_dbfs);
    EXPECT_EQ(level_text(level, peaks), expected);
}

}  // namespace
