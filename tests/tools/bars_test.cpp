// Bars in the tool: tarn info's count, renders from and to bars (their length in
// frames, what sounds at their start, what they refuse), and the bar and beat of a
// position as the status line shows it. The fixture has metre and tempo changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "song_facts.h"
#include "tool_run.h"

namespace {

const std::string bars_song = std::string(TARN_SOURCE_DIR) + "/tests/fixtures/bars.song.toml";

// The frame of every tick of the song, as tarn ticks reports them from its start.
std::map<uint32_t, uint64_t> tick_frames(const std::string& song) {
    ToolRun r = tarn("ticks " + quoted(song));
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<uint32_t, uint64_t> frames;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        uint64_t frame = 0;
        uint32_t time = 0;
        std::istringstream(line) >> frame >> time;
        frames[time] = frame;
    }
    return frames;
}

std::vector<float> render_f32(const std::string& args) {
    const std::string out = temp_path("bars.wav");
    ToolRun r = tarn("render " + quoted(bars_song) + " -o " + quoted(out) + " --format f32 " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    const std::string wav = read_file(out);
    std::vector<float> x(wav.size() > 58 ? (wav.size() - 58) / 4 : 0);
    if (!x.empty()) std::memcpy(x.data(), wav.data() + 58, x.size() * 4);
    return x;
}

float peak(const std::vector<float>& x, size_t from_frame, size_t to_frame) {
    float p = 0;
    for (size_t i = 2 * from_frame; i < 2 * to_frame && i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

TEST(TarnBars, InfoCountsTheBars) {
    ToolRun r = tarn("info " + quoted(bars_song));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nbars: 5 (4/4, 3/4 from bar 3)\n"), std::string::npos) << r.out;
    ToolRun embedded = tarn("info");
    EXPECT_NE(embedded.out.find("\nbars: 132 (4/4)\n"), std::string::npos) << embedded.out;  // 67326 ticks of 512
}

// A render from a bar is exactly as long as the bars it covers, through metre and
// tempo changes, and begins with that bar's notes. A note held across the start
// sounds from it; one that ends where the render begins does not.
TEST(TarnBars, RenderFromAndToBars) {
    const std::map<uint32_t, uint64_t> at = tick_frames(bars_song);
    ASSERT_EQ(at.at(1792), 330750u);
    struct Case {
        const char* args;
        uint64_t frames;
    };
    const Case cases[] = {
        {"--from 3 --to 4", at.at(1792) - at.at(1024)},  // 3 beats at 120, 3 at 90
        {"--from 2 --to 2", at.at(1024) - at.at(512)},
        {"--to 1", at.at(512)},
        {"--from 2:3 --to 2", 44100},  // the last two beats of bar 2 at 120 a minute
        {"--from 5 --frames 1000", 1000},
    };
    for (const Case& c : cases) {
        const std::vector<float> x = render_f32(c.args);
        EXPECT_EQ(x.size() / 2, c.frames) << c.args;
    }

    // Bar 3's note is struck at once: sound within the first two engine frames.
    const std::vector<float> bar3 = render_f32("--from 3 --to 3 --solo 1");
    EXPECT_GT(peak(bar3, 0, 256), 0.05f);
    // Channel 2's note, held from bar 2 into bar 3, sounds from bar 3's start; at
    // bar 4, where it ends, nothing sounds.
    EXPECT_GT(peak(render_f32("--from 3 --solo 2 --seconds 0.1"), 0, 256), 0.05f);
    EXPECT_LT(peak(render_f32("--from 4 --solo 2 --seconds 1"), 0, 44100), 1e-4f);
}

TEST(TarnBars, RefusedRanges) {
    const std::string out = temp_path("never.wav");
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"render SONG -o OUT --from 3:4", "tarn: --from 3:4: beat 4 is past the 3 beats of the bar\n"},
        {"render SONG -o OUT --from 9",
         "tarn: --from 9 lies beyond the end of the song: its last event is at 00:07.833, bar 5:1\n"},
        {"play SONG --from 9", "tarn: --from 9 lies beyond the end of the song: its last event is at 00:07.833, bar 5:1\n"},
        {"render SONG -o OUT --from 2 --to 1", "tarn: --to 1 ends before --from 2 begins\n"},
        {"render SONG -o OUT --from 2 --start-ms 10", "tarn: give --start-ms or --from, not both\n"},
        {"render SONG -o OUT --to 2 --seconds 1", "tarn: give --to or a length (--seconds, --frames), not both\n"},
        {"render SONG -o OUT --from 0", "a bar, or a bar and a beat as BAR:BEAT, counted from 1 (up to 10000000), not '0'"},
        {"play SONG --to 2:1", "--to: a bar counted from 1 (up to 10000000), not '2:1'"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        args.replace(args.find("SONG"), 4, quoted(bars_song));
        if (args.find("OUT") != std::string::npos) args.replace(args.find("OUT"), 3, quoted(out));
        ToolRun r = tarn(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << args << "\n" << r.err;
        EXPECT_FALSE(exists(out)) << args;
    }
}

// The bar and beat of a position (the status line's), and the tick a frame falls
// in, the inverse of where a tick falls.
TEST(TarnBars, BarAndBeatOfAFrame) {
    SongFile song;
    std::string error;
    ASSERT_TRUE(song_load(bars_song, song, error)) << error;
    SongFacts facts;
    ASSERT_TRUE(song_facts(song, facts));
    const struct {
        uint64_t frame;
        const char* bar;
    } cases[] = {
        {0, "bar 1:1"},          {22049, "bar 1:1"},       {22050, "bar 1:2"},
        {154350, "bar 2:4"},     {176399, "bar 2:4"},      {176400, "bar 3:1"},
        {220500, "bar 3:3"},     {242550, "bar 4:1"},      {242550 + 29400, "bar 4:2"},  // 90 a minute
        {330750, "bar 5:1"},     {330750 + 3 * 29400, "bar 6:1"},  // past the end, the metre goes on
    };
    for (const auto& c : cases) EXPECT_EQ(song_bar_beat(facts, c.frame), c.bar) << c.frame;
    for (uint32_t tick = 0; tick < 2500; ++tick) {
        const uint64_t frame = song_frame_of_tick(facts, tick);
        uint64_t past = 1;
        ASSERT_EQ(song_tick_at_frame(facts, frame, &past), tick) << frame;
        EXPECT_EQ(past, 0u);
        if (tick > 0) {
            ASSERT_GT(frame, song_frame_of_tick(facts, tick - 1)) << tick;
        }
    }
}

}  // namespace
