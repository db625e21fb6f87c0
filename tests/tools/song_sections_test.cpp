// scripts/song_sections.py counts the samples the 16-bit conversion clips, in a
// float render and in a 16-bit one, where they lie at the clip level already.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "output/audio_output.h"
#include "synth/units/math_primitives.h"
#include "tool_run.h"

namespace {

// "whole ... clipped N" and "loud ... clipped N": the counts of the lines.
std::vector<long> clip_counts(const std::string& out) {
    std::vector<long> counts;
    const std::regex line("clipped ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stol((*it)[1]));
    return counts;
}

TEST(SongSections, CountsClippedSamplesInFloatAnd16BitRenders) {
    if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string source = temp_path("clips.song.toml"), image = temp_path("clips.song");
    std::ofstream(source) << "[[tempo]]\nat = 0\nbpm = 120\n"
                             "[[patch]]\nosc1 = { mode = \"tri_saw\", volume = 128 }\nchannel = { volume = 128, bass_boost = 127 }\n"
                             "[channel.1]\nprogram = 0\n"
                             "notes = [[\"2:1\", \"C3\", 100, 512], [\"2:1\", \"E3\", 100, 512], [\"2:1\", \"G3\", 100, 512]]\n";
    ASSERT_EQ(tarn("build " + quoted(source) + " -o " + quoted(image)).status, 0);
    const std::string f32 = temp_path("clips_f32.wav"), s16 = temp_path("clips_s16.wav");
    const ToolRun rendered = tarn("render " + quoted(image) + " -o " + quoted(f32) + " --format f32");
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    ASSERT_EQ(tarn("render " + quoted(image) + " -o " + quoted(s16)).status, 0);
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(rendered.err, summary, std::regex("([0-9]+) samples clipped"))) << rendered.err;
    const long tarn_count = std::stol(summary[1]);
    ASSERT_GT(tarn_count, 1000);

    // The 16-bit file holds +-32600 wherever the conversion reached the clip level.
    const std::string bytes = read_file(f32);
    const size_t data = bytes.find("data") + 8;
    long at_clip_level = 0;
    for (size_t i = data; i + 4 <= bytes.size(); i += 4) {
        float x;
        std::memcpy(&x, bytes.data() + i, 4);
        const int32_t v = float_to_int(x * 32768.0f);
        at_clip_level += v >= pcm_clip || v <= -pcm_clip;
    }

    auto run = [&](const std::string& wav) {
        const ToolRun r = run_command("/usr/bin/python3 " + quoted(TARN_SOURCE_DIR "/scripts/song_sections.py") + " " +
                                      quoted(image) + " " + quoted(wav) + " quiet=1-1 loud=2-3");
        EXPECT_EQ(r.status, 0) << r.err;
        return clip_counts(r.out);
    };
    // Whole song, bar 1 (silent), bars 2 and 3 (all the clipping).
    EXPECT_EQ(run(f32), (std::vector<long>{tarn_count, 0, tarn_count}));
    EXPECT_EQ(run(s16), (std::vector<long>{at_clip_level, 0, at_clip_level}));
    EXPECT_GE(at_clip_level, tarn_count);
}

}  // namespace
