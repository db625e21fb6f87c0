// tarn build, dump and import, run as a program: MIDI files play where their own
// timing puts them, the import reports what it leaves out, dumps build back to
// their bytes, and output goes where render's would (nothing half-written).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "song/song_data.h"
#include "tool_run.h"

namespace {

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
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        double frame;
        unsigned long time;
        words >> frame >> time;
        std::vector<int> bytes;
        std::string hex;
        while (words >> hex && hex != "|") bytes.push_back(int(std::stoul(hex, nullptr, 16)));
        int status = 0;
        for (size_t i = 0; i < bytes.size() && bytes[i] != 0xFD;) {
            if (bytes[i] & 0x80) status = bytes[i++];
            const int type = status & 0xF0, length = type == 0xC0 || type == 0xD0 ? 1 : 2;
            if (type == 0x90 && bytes[i + 1] > 0) starts.push_back({frame, (status & 15) + 1, bytes[i]});
            i += size_t(length);
        }
    }
    return starts;
}

TEST(TarnAuthoring, ImportedMidiPlaysEveryNoteWhereMidoTimesIt) {
    const struct {
        const char* name;
        double tick_frames;  // one tick at the file's slowest tempo
    } files[] = {{"two_tracks", 0.5 / 96 * 44100}, {"format0", 0.6 / 480 * 44100}};
    for (const auto& file : files) {
        const std::string source = temp_path(std::string(file.name) + ".song.toml");
        const std::string image = temp_path(std::string(file.name) + ".song");
        const ToolRun imported = tarn("import " + quoted(fixtures + file.name + ".mid") + " -o " + quoted(source));
        ASSERT_EQ(imported.status, 0) << imported.err;
        const ToolRun built = tarn("build " + quoted(source) + " -o " + quoted(image));
        ASSERT_EQ(built.status, 0) << built.err;
        const ToolRun ticks = tarn("ticks " + quoted(image));
        ASSERT_EQ(ticks.status, 0) << ticks.err;
        const std::vector<NoteStart> got = ticked_starts(ticks.out);

        std::istringstream expected(read_file(fixtures + file.name + ".starts"));
        std::vector<NoteStart> want;
        double seconds;
        int channel, key;
        while (expected >> seconds >> channel >> key) want.push_back({seconds * 44100, channel, key});
        ASSERT_EQ(got.size(), want.size()) << file.name;
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].channel, want[i].channel) << file.name << " note " << i;
            EXPECT_EQ(got[i].key, want[i].key + 12) << file.name << " note " << i;  // sounds at the MIDI pitch
            const double off = std::fabs(got[i].frame - want[i].frame);
            EXPECT_LT(off, file.tick_frames) << file.name << " note " << i << " at frame " << got[i].frame
                                             << ", mido times it at " << want[i].frame;
            worst = std::max(worst, off);
        }
        std::printf("%s: %zu note starts, largest distance from mido's time %.1f frames\n", file.name, got.size(),
                    worst);
    }
}

TEST(TarnAuthoring, ImportReportsWhatItLeavesOut) {
    const std::string source = temp_path("report.song.toml");
    // The MIDI file from standard input, the source to a file.
    const ToolRun r = tarn("import - -o " + quoted(source), "cat " + quoted(fixtures + "two_tracks.mid") + " | ");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tarn: import: left out: 1 controller events of controllers 64"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarn: import: skipped: 1 SysEx events"), std::string::npos) << r.err;
    EXPECT_NE(read_file(source).find("[channel.10]"), std::string::npos);

    const ToolRun bad = tarn("import " + quoted(TARN_SOURCE_DIR "/tests/fixtures/speech_demo.song") + " -o " +
                             quoted(temp_path("never.song.toml")));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("speech_demo.song: not a MIDI file"), std::string::npos) << bad.err;
    EXPECT_FALSE(exists(temp_path("never.song.toml")));
}

// Every image the check accepts comes back from its dump, also from standard input
// and with bytes after its last section, which the dump carries.
TEST(TarnAuthoring, DumpsBuildBackToTheirBytes) {
    const std::string embedded(reinterpret_cast<const char*>(song_image), song_image_size);
    const std::string source = temp_path("embedded.song.toml"), image = temp_path("embedded.song");
    const ToolRun dumped = tarn("dump -o " + quoted(source));
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    const ToolRun built = tarn("build " + quoted(source) + " -o " + quoted(image));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(read_file(image), embedded);

    std::vector<uint8_t> tailed = song_build(small_song());
    for (uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF}) tailed.push_back(b);
    const std::string tailed_path = write_song("tailed.song", tailed);
    const ToolRun piped = tarn("dump -", "cat " + quoted(tailed_path) + " | ");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::string dump = temp_path("tailed.song.toml");
    std::ofstream(dump, std::ios::binary) << piped.out;
    const ToolRun rebuilt = tarn("build - -o -", "cat " + quoted(dump) + " | ");
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, read_file(tailed_path));
}

TEST(TarnAuthoring, FailuresNameThePlaceAndWriteNothing) {
    const std::string source = temp_path("bad.song.toml"), image = temp_path("bad.song");
    std::ofstream(source) << "[[patch]]\nname = \"a\"\nosc1 = { mode = \"sine\", volume = 300 }\n";
    const ToolRun r = tarn("build " + quoted(source) + " -o " + quoted(image));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(source + ":3:34: error: osc1.volume is 300, out of range 0 to 128"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarn: " + source + ": 1 error; nothing written"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(image));

    const ToolRun dump_bad = tarn("dump " + quoted(source) + " -o " + quoted(image));  // a source is no image
    EXPECT_EQ(dump_bad.status, 2);
    EXPECT_NE(dump_bad.err.find("not a song image"), std::string::npos) << dump_bad.err;
    EXPECT_FALSE(exists(image));

    const struct {
        std::string args, message;
        int status;
    } cases[] = {
        {"build " + quoted(tool_temp_dir()) + " -o " + quoted(image), ": is a directory", 2},
        {"build " + quoted(temp_path("missing.toml")) + " -o " + quoted(image), "No such file or directory", 2},
        {"build " + quoted(source), "--output is required", 2},
        {"build " + quoted(source) + " -o x -o y", "--output is given more than once", 2},
        {"build " + quoted(source) + " -o " + quoted(image) + " --format=hex", "bin or cpp, not 'hex'", 2},
        {"import " + quoted(fixtures + "format0.mid") + " --with " + quoted(source) + " -o " + quoted(image),
         "osc1.volume is 300", 2},
        {"import - --with -", "not both", 2},
        {"dump -o " + quoted(temp_path("no_such_folder/x.toml")), "cannot write", 1},
    };
    for (const auto& c : cases) {
        const ToolRun failed = tarn(c.args);
        EXPECT_EQ(failed.status, c.status) << c.args << ": " << failed.err;
        EXPECT_NE(failed.err.find(c.message), std::string::npos) << c.args << ": " << failed.err;
        EXPECT_FALSE(exists(image)) << c.args;
    }
    for (const auto& entry : std::filesystem::directory_iterator(tool_temp_dir()))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << "left behind: " << entry.path();
}

// Output goes through the same destination as render's: an existing file is
// replaced whole (keeping its permissions), a named pipe is written in place.
TEST(TarnAuthoring, OutputReplacesFilesAndWritesIntoPipes) {
    const std::string embedded(reinterpret_cast<const char*>(song_image), song_image_size);
    const std::string source = temp_path("pipe.song.toml");
    ASSERT_EQ(tarn("dump -o " + quoted(source)).status, 0);

    const std::string existing = temp_path("existing.song");
    std::ofstream(existing) << "old contents, longer than nothing";
    chmod(existing.c_str(), 0640);
    ASSERT_EQ(tarn("build " + quoted(source) + " -o " + quoted(existing)).status, 0);
    EXPECT_EQ(read_file(existing), embedded);
    struct stat st {};
    stat(existing.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const std::string fifo = temp_path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] { piped = read_file(fifo); });
    const ToolRun to_fifo = tarn("build " + quoted(source) + " -o " + quoted(fifo));
    reader.join();
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(piped, embedded);
}

// One numbering for users: the channel a source calls [channel.3] is the one
// `tarn info` lists as channel 3 and the one --solo 3 and --mute 3 select.
TEST(TarnAuthoring, ChannelNumbersAgreeAcrossSourceInfoAndSelection) {
    auto build = [](const std::string& name, const std::string& channels) {
        const std::string source = temp_path(name + ".song.toml"), image = temp_path(name + ".song");
        std::ofstream(source, std::ios::binary) << "[[patch]]\n" << channels;
        const ToolRun built = tarn("build " + quoted(source) + " -o " + quoted(image));
        EXPECT_EQ(built.status, 0) << name << ": " << built.err;
        return image;
    };
    const std::string three = "[channel.3]\nnotes = [[0, \"C4\", 100, 4000]]\n";
    const std::string five = "[channel.5]\nnotes = [[0, \"E5\", 100, 4000]]\n";
    const std::string both = build("both", three + five), only3 = build("only3", three), only5 = build("only5", five);

    const ToolRun info = tarn("info " + quoted(both));
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char* part : {"channel  3:     1   72-72", "channel  5:     1   88-88",
                             "absent: 1 2 4 6 7 8 9 10 11 12 13 14 15 16"})
        EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;

    auto render = [](const std::string& args) {
        const std::string out = temp_path("numbering.wav");
        const ToolRun r = tarn("render " + args + " -o " + quoted(out) + " --format f32 --frames 8192");
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return read_file(out);
    };
    const std::string alone3 = render(quoted(only3)), alone5 = render(quoted(only5));
    ASSERT_NE(alone3, alone5);
    ASSERT_NE(render(quoted(both)), alone3);
    EXPECT_EQ(render(quoted(both) + " --solo 3"), alone3);
    EXPECT_EQ(render(quoted(both) + " --mute 3"), alone5);
    EXPECT_EQ(render(quoted(both) + " --mute 5"), alone3);
}

}  // namespace
