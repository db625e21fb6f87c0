// The tarn tool, run as a program: info, ticks and render on the embedded song and
// on files, and the errors of bad songs, files and options.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "output/audio_output.h"
#include "player/player_harness.h"
#include "support/song_builder.h"

namespace {

struct ToolRun {
    int status;
    std::string out, err;
};

// ctest runs the tests as parallel processes: every process gets its own names,
// and removes its files when it ends.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const std::string& p : paths) {
            std::remove(p.c_str());
            std::remove((p + ".part").c_str());
        }
    }
} temp_files;

std::string temp_path(const std::string& name) {
    const std::string path = ::testing::TempDir() + "tarn_tool_" + std::to_string(getpid()) + "_" + name;
    temp_files.paths.push_back(path);
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

ToolRun tarn(const std::string& args) {
    const std::string out = temp_path("stdout"), err = temp_path("stderr");
    const std::string cmd =
        std::string("'") + TARN_BINARY_DIR + "/tools/tarn' " + args + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

std::string write_song(const std::string& name, const std::vector<uint8_t>& image) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path;
}

SongDesc small_song() {
    SongDesc s;
    s.tempos = {{0, 371519}};
    s.global_params = global_params_neutral();
    s.patches = {patch_basic(), patch_basic()};
    s.channels[3].programs = {{0, 1}};
    s.channels[3].controllers[6] = {{0, 100}};
    s.channels[3].notes = {{0, 60, 100}, {1, 64, 90}, {3, 60, 0}, {4, 64, 0}};
    s.speech_texts = {"hEH_lOW"};
    return s;
}

TEST(TarnTool, Usage) {
    ToolRun help = tarn("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: tarn"), std::string::npos);
    ToolRun none = tarn("");
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("usage: tarn"), std::string::npos);
    ToolRun unknown = tarn("play");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown command"), std::string::npos);
}

TEST(TarnTool, InfoOnEmbeddedSongAndFile) {
    ToolRun embedded = tarn("info");
    ASSERT_EQ(embedded.status, 0) << embedded.err;
    EXPECT_NE(embedded.out.find("time division: 128"), std::string::npos) << embedded.out;
    EXPECT_NE(embedded.out.find("absent:"), std::string::npos);

    const std::string path = write_song("info.song", song_build(small_song()));
    ToolRun file = tarn("info '" + path + "'");
    ASSERT_EQ(file.status, 0) << file.err;
    for (const char* part : {"global records: 1", "time 0: tempo 371519", "channel  3:        4        1      0",
                             "patch bank: 188 bytes, 2 patches", "text 0: \"hEH_lOW\"", "absent: 0 1 2 4"})
        EXPECT_NE(file.out.find(part), std::string::npos) << part << "\n" << file.out;
}

TEST(TarnTool, BadSongsAndFiles) {
    std::vector<uint8_t> image = song_build(small_song());
    image.resize(image.size() - 3);
    const std::string cut = write_song("cut.song", image);
    ToolRun r = tarn("info '" + cut + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("speech block"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());

    ToolRun missing = tarn("info '" + temp_path("no_such_file") + "'");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("no_such_file"), std::string::npos);

    const std::string out = temp_path("bad.wav");
    std::remove(out.c_str());
    ToolRun render = tarn("render '" + cut + "' -o '" + out + "'");
    EXPECT_EQ(render.status, 2);
    EXPECT_FALSE(exists(out));
}

// The tool's tick lines for a file equal what the player hands the engine, at the
// frames of player_render.
TEST(TarnTool, TicksMatchThePlayer) {
    const std::vector<uint8_t> image = song_build(small_song());
    PlayerHarness h(image);
    player_play(h.p(), 0);
    h.render(2000);
    std::string want;
    for (const TickRecord& t : h.ticks)
        want += std::to_string(t.frame) + " " + std::to_string(t.song_time) + " " + hex(t.stream) + "\n";
    EXPECT_EQ(h.ticks.size(), 4u);

    ToolRun r = tarn("ticks '" + write_song("ticks.song", image) + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# frame song-time stream\n" + want);

    ToolRun limited = tarn("ticks --limit 2");
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(std::count(limited.out.begin(), limited.out.end(), '\n'), 3);
    EXPECT_EQ(limited.out.find("# frame song-time stream\n0 0 C0 00 C1 01 C2 02"), 0u) << limited.out;
}

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST(TarnTool, RenderIsRepeatableAndConvertsLikeTheOutput) {
    const std::string a = temp_path("a.wav"), b = temp_path("b.wav"), c = temp_path("c.wav");
    ASSERT_EQ(tarn("render -o '" + a + "' --seconds 3 --start-ms 2000 --format f32 --seed 5").status, 0);
    ASSERT_EQ(tarn("render -o '" + b + "' --seconds 3 --start-ms 2000 --format f32 --seed 5").status, 0);
    ASSERT_EQ(tarn("render -o '" + c + "' --frames 132300 --start-ms 2000 --seed 5").status, 0);
    const std::string fa = read_file(a), fb = read_file(b), fc = read_file(c);
    EXPECT_EQ(fa, fb);
    EXPECT_FALSE(exists(a + ".part"));

    // Float file: format 3, 58-byte header, 132300 frames.
    ASSERT_EQ(fa.size(), 58u + 132300 * 8);
    EXPECT_EQ(fa.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(fa, 4), fa.size() - 8);
    EXPECT_EQ(uint8_t(fa[20]), 3);
    EXPECT_EQ(le32(fa, 24), 44100u);
    EXPECT_EQ(le32(fa, 46), 132300u);  // fact: frames
    EXPECT_EQ(fa.substr(50, 4), "data");
    // 16-bit file: the same samples through the output's conversion.
    ASSERT_EQ(fc.size(), 44u + 132300 * 4);
    EXPECT_EQ(uint8_t(fc[20]), 1);
    EXPECT_EQ(le32(fc, 40), 132300u * 4);
    std::vector<float> f(2 * 132300);
    std::memcpy(f.data(), fa.data() + 58, f.size() * 4);
    std::vector<int16_t> want(f.size());
    convert_to_pcm(f.data(), want.data(), uint32_t(f.size()));
    EXPECT_EQ(0, std::memcmp(want.data(), fc.data() + 44, want.size() * 2));
    double sum = 0;
    for (float x : f) sum += double(x) * x;
    EXPECT_GT(sum, 1.0);  // two seconds into the song something sounds
}

TEST(TarnTool, RenderUntilTheTailIsQuiet) {
    // A song of two short notes: it ends after its note offs and one second below
    // -90 dBFS.
    const std::string song = write_song("short.song", song_build(small_song()));
    const std::string out = temp_path("short.wav");
    ToolRun r = tarn("render '" + song + "' -o '" + out + "' --format f32");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f = read_file(out);
    const uint64_t frames = (f.size() - 58) / 8;
    EXPECT_GT(frames, 44100u);
    EXPECT_LT(frames, 10u * 44100);
    std::vector<float> x(2 * frames);
    std::memcpy(x.data(), f.data() + 58, x.size() * 4);
    for (uint64_t i = frames - 44100; i < frames; ++i) ASSERT_LT(std::fabs(x[2 * i]), 3.17e-5f) << i;
    float loudest = 0;
    for (uint64_t i = 0; i < 44100 && i < frames; ++i) loudest = std::max(loudest, std::fabs(x[2 * i]));
    EXPECT_GT(loudest, 0.01f);
}

TEST(TarnTool, RenderRefusesBadOptionsAndUnwritableOutput) {
    const std::string out = temp_path("opt.wav");
    std::remove(out.c_str());
    const char* bad[] = {"render",
                         "render -o OUT --format mp3",
                         "render -o OUT --seconds -1",
                         "render -o OUT --frames 12x",
                         "render -o OUT --seconds 1 --frames 5",
                         "render -o OUT --seed 99999999999",
                         "render -o OUT --start-ms",
                         "render -o OUT --limit 3",
                         "info --seed 1"};
    for (std::string args : bad) {
        const size_t at = args.find("OUT");
        if (at != std::string::npos) args.replace(at, 3, "'" + out + "'");
        ToolRun r = tarn(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
        EXPECT_FALSE(exists(out)) << args;
    }
    const std::string nowhere = temp_path("no_such_dir/out.wav");
    ToolRun r = tarn("render -o '" + nowhere + "' --frames 10");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(nowhere));
}

}  // namespace
