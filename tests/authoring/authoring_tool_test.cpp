// tarn build, dump and import, run as a program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "song/song_data.h"

namespace {

// Result of one tool run: status is the exit code, or -1 when the process did not exit normally
// (for example when a signal ended it); out and err hold what it wrote to stdout and stderr.
struct ToolRun {
    int status;
    std::string out, err;
};

// Every path handed out by temp_path is removed when this global object is destroyed at program
// exit, together with its ".part" sibling, so files a failed build might leave behind are cleared
// too; removing a path never written simply fails.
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
    // The process id keeps concurrent runs of the test binary apart; within one run the same name
    // gives the same path, so each tarn call overwrites the previous capture.
    const std::string path = ::testing::TempDir() + "tarn_authoring_" + std::to_string(getpid()) + "_" + name;
    temp_files.paths.push_back(path);
    return path;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

ToolRun tarn(const std::string& args) {
    const std::string out = temp_path("stdout"), err = temp_path("stderr");
    // The command goes through the shell with the binary and capture paths in single quotes; args
    // is pasted as given, so callers quote their own paths.
    const std::string cmd = std::string("'") + TARN_BINARY_DIR + "/tools/tarn' " + args + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

const std::string fixtures = TARN_SOURCE_DIR "/tests/fixtures/midi/";

struct NoteStart {
    double frame;
    int channel;  // 1 to 16
    int key;
};

// Note starts in `tarn ticks` output: "FRAME TIME BYTES..." with running status.
std::vector<NoteStart> ticked_starts(const std::string& ticks) {
    std::vector<NoteStart> starts;
    std::istringstream lines(ticks);
    std::string line;
    while (std::getline(lines, line)) {
        // Blank lines and '#' lines carry no events.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        double frame;
        unsigned long time;
        words >> frame >> time;
        std::vector<int> bytes;
        std::string hex;
        while (words >> hex) bytes.push_back(int(std::stoul(hex, nullptr, 16)));
        int status = 0;
        // A byte with the top bit set becomes the status; otherwise the previous status is reused
        // (running status), and 0xFD ends the line. Program change (0xC0) and channel pressure
        // (0xD0) take one data byte, the rest two. A note-on with velocity 0 is not a start: "90
        // 3C 40 3E 00" yields one start, key 0x3C, while the 3E pair under running status has
        // velocity 0.
        for (size_t i = 0; i < bytes.size() && bytes[i] != 0xFD;) {
            if (bytes[i] & 0x80) status = bytes[i++];
            const int type = status & 0xF0, length = type == 0xC0 || type == 0xD0 ? 1 : 2;
            if (type == 0x90 && bytes[i + 1] > 0) starts.push_back({frame, (status & 15) + 1, bytes[i]});
            i += size_t(length);
        }
    }
    return starts;
}

TEST(AuthoringTool, ImportedMidiPlaysEveryNoteWhereMidoTimesIt) {
    const struct {
        const char* name;
        // The tolerance is one tick: two_tracks gives 0.5 / 96 * 44100 = 229.6875 frames, format0
        // 0.6 / 480 * 44100 = 55.125 frames.
        double tick_frames;  // one tick at the file's slowest tempo
    } files[] = {{"two_tracks", 0.5 / 96 * 44100}, {"format0", 0.6 / 480 * 44100}};
    for (const auto& file : files) {
        const std::string source = temp_path(std::string(file.name) + ".song.toml"), image = temp_path(std::string(file.name) + ".bin");
        const ToolRun imported = tarn("import '" + fixtures + file.name + ".mid' -o '" + source + "'");
        ASSERT_EQ(imported.status, 0) << imported.err;
        const ToolRun built = tarn("build '" + source + "' -o '" + image + "'");
        ASSERT_EQ(built.status, 0) << built.err;
        const ToolRun ticks = tarn("ticks '" + image + "'");
        ASSERT_EQ(ticks.status, 0) << ticks.err;
        const std::vector<NoteStart> got = ticked_starts(ticks.out);

        std::istringstream expected(read_file(fixtures + file.name + ".starts"));
        std::vector<NoteStart> want;
        double seconds;
        int channel, key;
        while (expected >> seconds >> channel >> key) want.push_back({seconds * 44100, channel, key});
        // Equal counts let the two lists be paired note by note, in order.
        ASSERT_EQ(got.size(), want.size()) << file.name;
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].channel, want[i].channel) << file.name << " note " << i;
            EXPECT_EQ(got[i].key, want[i].key) << file.name << " note " << i;
            const double off = std::fabs(got[i].frame - want[i].frame);
            EXPECT_LT(off, file.tick_frames) << file.name << " note " << i << " at frame " << got[i].frame << ", mido times it at " << want[i].frame;
            worst = std::max(worst, off);
        }
        std::printf("%s: %zu note starts, largest distance from mido's time %.1f frames\n", file.name, got.size(), worst);
    }
}

TEST(AuthoringTool, ImportReportsWhatItLeavesOut) {
    const std::string source = temp_path("report.song.toml");
    const ToolRun r = tarn("import '" + fixtures + "two_tracks.mid' -o '" + source + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // Import succeeds but lists on stderr what it dropped: the sustain controller event and the
    // SysEx event of the fixture.
    EXPECT_NE(r.err.find("tarn: import: left out: 1 controller events of controllers 64"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarn: import: skipped: 1 SysEx events"), std::string::npos) << r.err;
    // A file that is not MIDI makes import exit with status 2.
    const ToolRun bad = tarn("import '" + std::string(TARN_SOURCE_DIR) + "/tests/fixtures/speech_demo.song' -o '" + source + "'");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("not a MIDI file"), std::string::npos) << bad.err;
}

TEST(AuthoringTool, DumpOfTheEmbeddedSongBuildsToItsBytes) {
    const std::string source = temp_path("embedded.song.toml"), image = temp_path("embedded.bin");
    // Without an input file, dump writes the source of the embedded song, which must build back to
    // song_image byte for byte.
    const ToolRun dumped = tarn("dump -o '" + source + "'");
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    const ToolRun built = tarn("build '" + source + "' -o '" + image + "'");
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(read_file(image), std::string(reinterpret_cast<const char*>(song_image), song_image_size));
}

TEST(AuthoringTool, FailedBuildNamesThePlaceAndWritesNothing) {
    const std::string source = temp_path("bad.song.toml"), image = temp_path("bad.bin");
    std::ofstream(source) << "[[patch]]\nname = \"a\"\nosc1 = { mode = \"sine\", volume = 300 }\n";
    const ToolRun r = tarn("build '" + source + "' -o '" + image + "'");
    EXPECT_EQ(r.status, 2);
    // Column 34 is where 300 starts in the osc1 line.
    EXPECT_NE(r.err.find(source + ":3:34: error: osc1.volume is 300, out of range 0 to 128"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(image));
    EXPECT_FALSE(exists(image + ".part"));
    // Given a source instead of an image, dump also exits with 2 and writes no image.
    const ToolRun dump_bad = tarn("dump '" + source + "' -o '" + image + "'");  // a source is no image
    EXPECT_EQ(dump_bad.status, 2);
    EXPECT_FALSE(exists(image));
}

}  // namespace
