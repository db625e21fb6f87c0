// The tarn tool on the song files that once broke it: info and render refuse each
// with the bounded check's reason, end normally (no signal) and write no output.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Outcome of one tool run, filled from the wait status that std::system returns, together with
// everything the tool wrote to standard error.
struct ToolResult {
    bool exited;  // ended by exit, not by a signal
    // The exit code when exited is true; -1 when a signal ended the run.
    int status;
    std::string err;
};

// The process id in the name keeps test processes that run at the same time from sharing files in
// the temporary folder.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "tarn_bad_song_" + std::to_string(getpid()) + "_" + name;
}

ToolResult tarn(const std::string& args) {
    const std::string err = temp_path("stderr");
    // The binary path and the stderr file are single-quoted, but args is pasted in unquoted, so
    // callers must quote paths themselves; standard output is thrown away.
    const std::string cmd = std::string("'") + TARN_BINARY_DIR + "/tools/tarn' " + args + " >/dev/null 2>'" + err + "'";
    // WIFEXITED is false here when a signal ended the tool, so a crash shows up as exited false
    // and status -1.
    const int raw = std::system(cmd.c_str());
    std::ifstream f(err);
    ToolResult r{WIFEXITED(raw), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
          std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())};
    // The stderr file is deleted after reading, so the next run starts with no file left over.
    std::remove(err.c_str());
    return r;
}

TEST(TarnBadSongs, InfoAndRenderRefuseEachFileWithItsReason) {
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"crash_mutated_song.song", "has note 137; event values lie in 0 to 127"},
        {"data_byte_selects_missing_program.song", "has velocity 192"},
        {"data_byte_resets_engine.song", "has velocity 255"},
        {"pan_byte_200_renders_nan.song", "voice pan is 200"},
        {"nonfinite_ladder.song", "filter 2 cutoff is 146"},
        {"nonfinite_master_cut.song", "global delay right delay is 228"},
        {"nonfinite_mod_delay.song", "filter 2 mode is 215"},
        {"nonfinite_oscillator.song", "oscillator 1 color is 153"},
        {"nonfinite_pan.song", "voice pan is 150"},
        {"nonfinite_svf.song", "oscillator 2 transpose is 137"},
    };
    // One output path serves every case; the check below runs after each file's three commands, so
    // a wav left by any of them fails.
    const std::string wav = temp_path("out.wav");
    for (const auto& c : cases) {
        const std::string song = std::string("'") + TARN_SOURCE_DIR + "/tests/fixtures/bad_songs/" + c.file + "'";
        // Each file goes through info, ticks and render; every command must exit normally with a
        // nonzero status and name both the file and its reason.
        for (const std::string& command : {"info " + song, "ticks " + song, "render " + song + " -o '" + wav + "'"}) {
            const ToolResult r = tarn(command);
            EXPECT_TRUE(r.exited) << command;
            EXPECT_NE(r.status, 0) << command;
            EXPECT_NE(r.err.find(c.file), std::string::npos) << command << ": " << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << command << ": " << r.err;
        }
        EXPECT_FALSE(std::ifstream(wav).good()) << c.file;
    }
}

}  // namespace
