// The tarn tool, run as a program: help and version, info and ticks on the
// embedded song and on files, the song images it refuses, and tarn image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "player/player_harness.h"
#include "song/song_data.h"
#include "tool_run.h"

namespace {

TEST(TarnTool, HelpVersionAndUnknownCommands) {
    ToolRun help = tarn("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"Usage: tarn", "info", "ticks", "render", "play", "image", "build", "dump", "import"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command << "\n" << help.out;
    ToolRun none = tarn("");
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("Usage: tarn"), std::string::npos);
    ToolRun unknown = tarn("bogus");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "tarn: unknown command 'bogus' (tarn --help lists the commands)\n");
    ToolRun version = tarn("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tarn ", 0), 0u) << version.out;
    EXPECT_EQ(lines(version.out), 1);
    // Every command answers --help with its options.
    for (std::string command : {"info", "ticks", "render", "play", "image", "build", "dump", "import"}) {
        ToolRun r = tarn(command + " --help");
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find("Usage: tarn " + command), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
    }
}

TEST(TarnTool, InfoOnEmbeddedSongFileAndStandardInput) {
    ToolRun embedded = tarn("info");
    ASSERT_EQ(embedded.status, 0) << embedded.err;
    EXPECT_NE(embedded.out.find("time division: 128"), std::string::npos) << embedded.out;
    EXPECT_NE(embedded.out.find("absent:"), std::string::npos);

    const std::string path = write_song("info.song", song_build(small_song()));
    ToolRun file = tarn("info --  " + quoted(path));
    ASSERT_EQ(file.status, 0) << file.err;
    for (const char* part : {"global records: 1", "time 0: tempo 371519",
                             // notes played, their keys, note events (with the releases), programs, bends
                             "channel  4:     2   60-64            4        1      0",
                             "patch bank: 188 bytes, 2 patches", "text 0: \"hEH_lOW\"", "absent: 1 2 3 5"})
        EXPECT_NE(file.out.find(part), std::string::npos) << part << "\n" << file.out;

    ToolRun piped = tarn("info -", "cat " + quoted(path) + " | ");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.substr(piped.out.find('\n')), file.out.substr(file.out.find('\n')));
    EXPECT_EQ(piped.out.rfind("song: standard input", 0), 0u) << piped.out;
}

// The length in mm:ss.mmm follows the tempo map and the player's frame counting.
TEST(TarnTool, InfoLengthThroughSeveralTempoRecords) {
    SongModel s = small_song();
    // 128 ticks at 500000 us, 256 at 250000, 128 at 1000000: each 0.5 s, 0.5 s, 1 s
    // exactly (172.265625, 86.1328125 and 344.53125 frames per tick).
    s.tempos = {{0, 500000}, {128, 250000}, {384, 1000000}};
    s.channels[3].notes = {{0, 60, 100}, {128, 62, 100}, {384, 64, 100}, {512, 64, 0}};
    s.length = 512;
    const std::vector<uint8_t> image = song_build(s);
    ToolRun at_last_event = tarn("info " + quoted(write_song("tempo.song", image)));
    ASSERT_EQ(at_last_event.status, 0) << at_last_event.err;
    EXPECT_NE(at_last_event.out.find("song length: 512 ticks, 00:02.000 (88200 frames at 44100 Hz)"),
              std::string::npos)
        << at_last_event.out;
    // The player itself reaches tick 512 at that frame.
    PlayerHarness h(image);
    player_play(h.p(), 0);
    h.render(100000);
    ASSERT_EQ(h.ticks.back().song_time, 512u);
    EXPECT_EQ(h.ticks.back().frame, 88200u);

    // 88 ticks past the last event, at its 344.53125 frames per tick: 30318 more frames.
    s.length = 600;
    ToolRun beyond = tarn("info " + quoted(write_song("tempo600.song", song_build(s))));
    EXPECT_NE(beyond.out.find("song length: 600 ticks, 00:02.687 (118518 frames at 44100 Hz)"), std::string::npos)
        << beyond.out;
    EXPECT_NE(beyond.out.find("last event: tick 512, 00:02.000"), std::string::npos) << beyond.out;
}

TEST(TarnTool, RefusesWhatIsNotASongImage) {
    std::vector<uint8_t> image = song_build(small_song());
    image.resize(image.size() - 3);
    const std::string cut = write_song("cut.song", image);
    const std::string empty = temp_path("empty.song");
    std::ofstream(empty).close();
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {"info " + quoted(cut), "cut.song: speech block"},
        // Binary, but not an image: text would be read as song source.
        {"info " + quoted(write_song("wave.wav", {'R', 'I', 'F', 'F', 0x24, 0x10, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't'})),
         "wave.wav: not a song image: the number of tempo records in its header would be 1163280727"},
        {"info " + quoted(tool_temp_dir()), ": is a directory"},
        {"info " + quoted(empty), "empty.song: empty: neither a song image nor a song source"},
        {"info " + quoted(temp_path("no_such_file")), "no_such_file: No such file or directory"},
        {"ticks " + quoted(cut), "cut.song: speech block"},
        {"render " + quoted(cut) + " -o " + quoted(temp_path("bad.wav")), "cut.song: speech block"},
    };
    for (const Case& c : cases) {
        ToolRun r = tarn(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.args;
    }
    EXPECT_FALSE(exists(temp_path("bad.wav")));
}

// A song source goes wherever an image goes, told apart by its content rather
// than its name: info, ticks and render of a source give what they give for the
// image `tarn build` makes of it, and its warnings and errors come as `tarn build`
// prints them.
TEST(TarnTool, SongSourcesGoWhereImagesGo) {
    const std::string tune = R"(# two notes and a sung word
[[patch]]
name = "lead"
osc1 = { mode = "pulse", volume = 90 }
[channel.3]
program = "lead"
notes = [[0, 60, 100, 96], [128, 64, 90, 96]]
[speech]
texts = ["hEH_lOW2"]
)";
    const std::string source = temp_path("tune.bin");       // a source named like an image
    const std::string image = temp_path("tune.song.toml");  // and an image named like a source
    std::ofstream(source) << tune;
    ToolRun build = tarn("build " + quoted(source) + " -o " + quoted(image));
    ASSERT_EQ(build.status, 0) << build.err;
    const std::string warning = source + ":9:18: warning: the text ends in a duration multiplier with no phoneme after it\n";
    EXPECT_EQ(build.err, warning);

    for (const std::string command : {"ticks", "render --format f32 --seconds 1.5 --seed 3 -o -"}) {
        ToolRun from_source = tarn(command + " " + quoted(source)), from_image = tarn(command + " " + quoted(image));
        ASSERT_EQ(from_source.status, 0) << from_source.err;
        ASSERT_EQ(from_image.status, 0) << from_image.err;
        EXPECT_GT(from_source.out.size(), 100u) << command;
        EXPECT_TRUE(from_source.out == from_image.out) << command;
        EXPECT_EQ(from_source.err.rfind(warning, 0), 0u) << from_source.err;
    }
    ToolRun info = tarn("info " + quoted(source)), image_info = tarn("info " + quoted(image));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), "song: " + source + ", song source built into " +
                                                           std::to_string(read_file(image).size()) + " bytes");
    EXPECT_EQ(info.out.substr(info.out.find('\n')), image_info.out.substr(image_info.out.find('\n')));
    ToolRun piped = tarn("info -", "cat " + quoted(source) + " | ");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.substr(piped.out.find('\n')), info.out.substr(info.out.find('\n')));
    EXPECT_EQ(piped.err, "standard input:9:18: warning: the text ends in a duration multiplier with no phoneme after it\n");

    // A source with errors: every command prints them as tarn build does, plays and
    // writes nothing, and ends with status 2.
    const std::string broken = temp_path("broken.song.toml");
    std::ofstream(broken) << "[song]\ndivision = 0\n[[patch]]\nname = \"p\"\n[channel.1]\nprogram = \"p\"\n"
                            "notes = [[0, 60, 100]]\nfoo = 1\n";
    ToolRun failed_build = tarn("build " + quoted(broken) + " -o " + quoted(temp_path("broken.bin")));
    EXPECT_EQ(failed_build.status, 2);
    ASSERT_EQ(lines(failed_build.err), 3) << failed_build.err;
    const std::string messages = failed_build.err.substr(0, failed_build.err.rfind("; nothing written")) + "\n";
    EXPECT_EQ(messages.substr(messages.rfind("tarn: ")), "tarn: " + broken + ": 2 errors\n");
    const std::string out = temp_path("broken.wav");
    for (const std::string& command : {std::string("info"), std::string("ticks"), "render -o " + quoted(out), std::string("play")}) {
        ToolRun r = tarn(command + " " + quoted(broken));
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, messages) << command;
        EXPECT_TRUE(r.out.empty()) << command;
    }
    EXPECT_FALSE(exists(out));

    // Any text is taken for source: a note is not mistaken for an image.
    const std::string text = temp_path("notes.txt");
    std::ofstream(text) << "A text file, not a song image.\nIt has two lines.\n";
    ToolRun note = tarn("info " + quoted(text));
    EXPECT_EQ(note.status, 2);
    EXPECT_EQ(note.err.rfind(text + ":1:3: error: ", 0), 0u) << note.err;
}

// Input longer than any image is refused, from a file without reading it and
// from a pipe that never ends once the bound is passed.
TEST(TarnTool, RefusesEndlessAndOversizedInput) {
    const std::string huge = temp_path("huge.song");
    {
        std::vector<uint8_t> image = song_build(small_song());
        std::ofstream(huge, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    }
    std::filesystem::resize_file(huge, 3000000000ull);  // sparse: takes no room
    ToolRun file = tarn("info " + quoted(huge));
    EXPECT_EQ(file.status, 2);
    EXPECT_NE(file.err.find("more than 2147483647 bytes (3000000000): longer than any song image"), std::string::npos)
        << file.err;

    // Zeros without end, as from /dev/zero: a valid-looking start, then no end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // the tool gets only the reading end
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([fd = fds[1]] {
        static const char zeros[1 << 16] = {};
        while (write(fd, zeros, sizeof zeros) > 0) {
        }
        close(fd);
    });
    ToolRun endless = tarn("info - <&" + std::to_string(fds[0]));
    close(fds[0]);
    writer.join();
    EXPECT_EQ(endless.status, 2);
    EXPECT_EQ(endless.err, "tarn: standard input: more than 2147483647 bytes: longer than any song image can be\n");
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

    ToolRun r = tarn("ticks " + quoted(write_song("ticks.song", image)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "# frame song-time stream (status bytes 9n Bn Cn En: channel n+1, n in hex)\n" + want);

    ToolRun limited = tarn("ticks --limit=2");
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(lines(limited.out), 3);
    const size_t first = limited.out.find('\n') + 1;  // after the header line
    EXPECT_EQ(limited.out.compare(first, 21, "0 0 C0 00 C1 01 C2 02"), 0) << limited.out;
}

TEST(TarnTool, ImageWritesTheEmbeddedBytes) {
    const std::string want(reinterpret_cast<const char*>(song_image), song_image_size);
    const std::string path = temp_path("embedded.song");
    ToolRun r = tarn("image -o " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path), want);
    ToolRun out = tarn("image -o -");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, want);
    // The file is a song like any other: info on it says what info on the embedded song says.
    ToolRun from_file = tarn("info " + quoted(path));
    ToolRun embedded = tarn("info");
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out.substr(from_file.out.find('\n')), embedded.out.substr(embedded.out.find('\n')));
}

}  // namespace
