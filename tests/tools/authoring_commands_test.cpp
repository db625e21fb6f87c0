// tarn build, dump and import, run as a program: MIDI files play where their own
// timing puts them, the import reports what it leaves out, dumps build back to
// their bytes, and output goes where render's would (nothing half-written).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "authoring/midi_drums.h"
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

// The channel each drum group went to, from the import's report line "drums:
// channel 10 split into a kit: kick on 10, snare on 2; hats and toms share 3, ...".
std::map<DrumGroup, int> kit_channels(const std::string& report) {
    std::map<DrumGroup, int> channels;
    const size_t at = report.find("drums: channel 10 split into a kit: ");
    if (at == std::string::npos) return channels;
    std::istringstream line(report.substr(at, report.find('\n', at) - at));
    std::string word, previous;
    std::vector<DrumGroup> waiting;
    while (line >> word) {
        while (!word.empty() && (word.back() == ',' || word.back() == ';')) word.pop_back();
        for (int g = 0; g < drum_group_count; ++g)
            if (word == drum_group_names[size_t(g)]) waiting.push_back(DrumGroup(g));
        if ((previous == "on" || previous == "share") && !waiting.empty()) {
            for (DrumGroup g : waiting) channels[g] = std::stoi(word);
            waiting.clear();
        }
        previous = word;
    }
    return channels;
}

TEST(TarnAuthoring, ImportedMidiPlaysEveryNoteWhereMidoTimesIt) {
    const struct {
        const char* name;
        double tick_frames;  // one tick at the file's slowest tempo
    } files[] = {{"two_tracks", 0.5 / 96 * 44100}, {"format0", 0.6 / 480 * 44100}};
    for (const auto& file : files) {
        const std::string source = temp_path(std::string(file.name) + ".song.toml");
        const std::string image = temp_path(std::string(file.name) + ".song");
        const ToolRun imported =
            tarn("import " + quoted(fixtures + file.name + ".mid") + " --no-level -o " + quoted(source));
        ASSERT_EQ(imported.status, 0) << imported.err;
        const ToolRun built = tarn("build " + quoted(source) + " -o " + quoted(image));
        ASSERT_EQ(built.status, 0) << built.err;
        const ToolRun ticks = tarn("ticks " + quoted(image));
        ASSERT_EQ(ticks.status, 0) << ticks.err;
        std::vector<NoteStart> got = ticked_starts(ticks.out);

        // Drum notes play on the channel of their group.
        const std::map<DrumGroup, int> kit = kit_channels(imported.err);
        std::istringstream expected(read_file(fixtures + file.name + ".starts"));
        std::vector<NoteStart> want;
        double seconds;
        int channel, key;
        while (expected >> seconds >> channel >> key) {
            if (channel == 10) {
                ASSERT_TRUE(kit.count(drum_group(key))) << file.name << ": key " << key << "\n" << imported.err;
                channel = kit.at(drum_group(key));
            }
            want.push_back({seconds * 44100, channel, key + 12});  // sounds at the MIDI pitch
        }
        // At one time the song sends channels in order, mido its tracks: compare
        // each channel and key's notes in time order.
        auto order = [](const NoteStart& a, const NoteStart& b) {
            return std::tie(a.channel, a.key, a.frame) < std::tie(b.channel, b.key, b.frame);
        };
        std::sort(got.begin(), got.end(), order);
        std::sort(want.begin(), want.end(), order);
        ASSERT_EQ(got.size(), want.size()) << file.name;
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].channel, want[i].channel) << file.name << " note " << i;
            EXPECT_EQ(got[i].key, want[i].key) << file.name << " note " << i;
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
    for (const char* line : {"tarn: import: folded: 1 sustain pedal events (controller 64)", "tarn: import: skipped: 1 SysEx events",
                             "tarn: import: drums: channel 10 split into a kit: kick on 10, snare on 2",
                             "tarn: import: level: the song peaks at "})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(read_file(source).find("[channel.10]"), std::string::npos);

    const ToolRun bad = tarn("import " + quoted(TARN_SOURCE_DIR "/tests/fixtures/speech_demo.song") + " -o " +
                             quoted(temp_path("never.song.toml")));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("speech_demo.song: not a MIDI file"), std::string::npos) << bad.err;
    EXPECT_FALSE(exists(temp_path("never.song.toml")));
}

// A ten-part General MIDI arrangement, imported with the default sounds, built and
// rendered: the import's render finds it clipping and sets the master compressor as
// a limiter, and the song's render then peaks below -1 dBFS with nothing clipped.
// Without the level step (--no-level) the master compressor stays off.
TEST(TarnAuthoring, ImportedGeneralMidiSongPeaksBelowOneDecibelUnderFullScale) {
    const std::string source = temp_path("gm.song.toml"), image = temp_path("gm.song"), wav = temp_path("gm.wav");
    const ToolRun imported = tarn("import " + quoted(fixtures + "general_midi.mid") + " -o " + quoted(source));
    ASSERT_EQ(imported.status, 0) << imported.err;
    std::printf("%s", imported.err.c_str());
    EXPECT_NE(imported.err.find("the master compressor is set as a limiter"), std::string::npos) << imported.err;
    ASSERT_EQ(tarn("build " + quoted(source) + " -o " + quoted(image)).status, 0);
    const ToolRun rendered = tarn("render " + quoted(image) + " -o " + quoted(wav));
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    std::printf("render: %s", rendered.err.c_str());
    double peak = 0, lufs = 0;
    unsigned long long clipped = 1;
    const size_t at = rendered.err.find("peak ");
    ASSERT_NE(at, std::string::npos) << rendered.err;
    ASSERT_EQ(std::sscanf(rendered.err.c_str() + at, "peak %lf dBFS, %lf LUFS, %llu samples clipped", &peak, &lufs, &clipped),
              3)
        << rendered.err;
    EXPECT_LT(peak, -1.0);
    EXPECT_EQ(clipped, 0u);
    EXPECT_NEAR(lufs, -14.0, 1.5);

    const ToolRun plain = tarn("import " + quoted(fixtures + "general_midi.mid") + " --no-level -o -");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("level:"), std::string::npos) << plain.err;
    EXPECT_NE(plain.out.find("compressor = { mode = \"off\""), std::string::npos);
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

    // With the units beside the values.
    const ToolRun with_units = tarn("dump --units -o " + quoted(source));
    ASSERT_EQ(with_units.status, 0) << with_units.err;
    const std::string units_text = read_file(source);
    for (const char* line : {"\ncutoff = 78             # -3 dB at 1.38 kHz\n", "\ntime = 42               # -60 dB in 2.71 s\n",
                             "\nattack = 78             # 461 ms\n"})
        EXPECT_NE(units_text.find(line), std::string::npos) << line;
    ASSERT_EQ(tarn("build " + quoted(source) + " -o " + quoted(image)).status, 0);
    EXPECT_EQ(read_file(image), embedded);

    std::vector<uint8_t> tailed = song_build(small_song());
    for (uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF}) tailed.push_back(b);
    const std::string tailed_path = write_song("tailed.song", tailed);
    const ToolRun piped = tarn("dump -", "cat " + quoted(tailed_path) + " | ");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(tarn("dump " + quoted(tailed_path)).out, piped.out);  // a file is read twice: without, then with its tail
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

    // dump takes a source as it takes an image, and a broken one fails as its build does.
    const ToolRun dump_bad = tarn("dump " + quoted(source) + " -o " + quoted(image));
    EXPECT_EQ(dump_bad.status, 2);
    EXPECT_EQ(dump_bad.err, r.err.substr(0, r.err.rfind("; nothing written")) + "\n");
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

// Input past the bounds of a song source or a MIDI file is refused before it is
// read (a sparse file of 100 MB costs no disc), and a dump is written only where
// tarn build reads it back.
TEST(TarnAuthoring, InputsPastTheBoundsAreRefused) {
    const std::string big_source = temp_path("big.song.toml"), big_midi = temp_path("big.mid");
    for (const std::string& path : {big_source, big_midi}) {
        std::ofstream created(path);
        std::filesystem::resize_file(path, 100000000);
    }
    const ToolRun build = tarn("build " + quoted(big_source) + " -o " + quoted(temp_path("never.song")));
    EXPECT_EQ(build.status, 2);
    EXPECT_NE(build.err.find(big_source + ": more than 33554432 bytes (100000000), the most a song source may hold"),
              std::string::npos)
        << build.err;
    const ToolRun import = tarn("import " + quoted(big_midi));
    EXPECT_EQ(import.status, 2);
    EXPECT_NE(import.err.find(big_midi + ": more than 16777216 bytes (100000000), the most a MIDI file may hold"),
              std::string::npos)
        << import.err;

    // The embedded song and 17 MB after it: twice that in hex is more than a source holds.
    const std::string tailed = temp_path("tailed.song");
    std::ofstream(tailed, std::ios::binary).write(reinterpret_cast<const char*>(song_image), std::streamsize(song_image_size));
    std::filesystem::resize_file(tailed, song_image_size + 17000000);
    const ToolRun dump = tarn("dump " + quoted(tailed) + " -o " + quoted(temp_path("never.song.toml")));
    EXPECT_EQ(dump.status, 2);
    EXPECT_NE(dump.err.find("17000000 bytes follow the image, which take twice as many in the source, more than the "
                            "33554432 bytes a song source may hold; tarn build would not read its dump"),
              std::string::npos)
        << dump.err;
    EXPECT_FALSE(exists(temp_path("never.song")) || exists(temp_path("never.song.toml")));
}

// An image whose tempo the player's arithmetic wraps dumps as it is, with a
// warning; its source does not build until the tempo is changed.
TEST(TarnAuthoring, UnplayableImagesDumpWithAWarning) {
    SongModel desc = small_song();
    desc.tempos = {{0, 10000000}};
    const std::string image = write_song("slow.song", song_build(desc)), source = temp_path("slow.song.toml");
    const ToolRun dump = tarn("dump " + quoted(image) + " -o " + quoted(source));
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "tarn: " + image + ": warning: tempo record 1: 10000000 us per quarter note is slower than the "
                        "player can time (at most 9739154); tarn build refuses the dump until that is changed\n");
    const ToolRun build = tarn("build " + quoted(source) + " -o " + quoted(temp_path("slow2.song")));
    EXPECT_EQ(build.status, 2);
    EXPECT_NE(build.err.find("usec is 10000000, out of range 0 to 9739154"), std::string::npos) << build.err;
}

// The C++ form of an image names its source in comments: a line end in the path
// must not end the comment.
TEST(TarnAuthoring, CppOutputKeepsThePathInsideItsComments) {
    const std::string source = temp_path("odd\nname.song.toml"), out = temp_path("odd.cpp");
    ASSERT_EQ(tarn("dump -o " + quoted(source)).status, 0);
    ASSERT_EQ(tarn("build " + quoted(source) + " --format cpp -o " + quoted(out)).status, 0);
    std::istringstream text(read_file(out));
    std::string line;
    for (int i = 0; i < 3 && std::getline(text, line); ++i) EXPECT_EQ(line.rfind("//", 0), 0u) << line;
    EXPECT_NE(read_file(out).find("odd\\x0aname.song.toml"), std::string::npos);
    EXPECT_NE(tarn("import --help").out.find("format 0, 1 or 2"), std::string::npos);
}

// --check-levels renders the song: a song that clips gets a warning with where the
// first clip falls, and is written all the same; the levels agree with tarn render's.
TEST(TarnAuthoring, CheckLevelsWarnsOfClippingAndStillBuilds) {
    const std::string source = temp_path("loud.song.toml"), image = temp_path("loud.song");
    std::ofstream(source) << "[[tempo]]\nat = 0\nbpm = 120\n"
                             "[[patch]]\nosc1 = { mode = \"tri_saw\", volume = 128 }\nchannel = { volume = 128, bass_boost = 127 }\n"
                             "[channel.1]\nprogram = 0\n"
                             "notes = [[\"2:1\", \"C3\", 100, 512], [\"2:1\", \"E3\", 100, 512], [\"2:1\", \"G3\", 100, 512]]\n";
    const ToolRun quiet = tarn("build " + quoted(source) + " -o " + quoted(image));
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");  // without the flag nothing is rendered
    const ToolRun r = tarn("build " + quoted(source) + " -o " + quoted(image) + " --check-levels");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(image));
    EXPECT_NE(r.err.find(source + ":1:1: warning: the song clips: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the first at 00:02."), std::string::npos) << r.err;  // bar 2 starts at 2 s
    EXPECT_NE(r.err.find("(bar 2)"), std::string::npos) << r.err;
    const ToolRun rendered = tarn("render " + quoted(image) + " -o " + quoted(temp_path("loud.wav")));
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    // "peak 3.1 dBFS, ... 1045 samples clipped" in both: the same render.
    const size_t peak = rendered.err.find("peak ");
    ASSERT_NE(peak, std::string::npos) << rendered.err;
    const std::string facts = rendered.err.substr(peak, rendered.err.find('\n', peak) - peak);
    std::string levels = r.err.substr(r.err.find("rendered, ") + 10);
    levels = levels.substr(0, levels.find('\n'));
    EXPECT_EQ(levels, facts) << r.err << rendered.err;
}

// tarn new writes the starter song, never over a file that is there, and it builds
// without a warning and renders below -1 dBFS.
TEST(TarnAuthoring, NewWritesAStarterThatBuildsWithoutWarnings) {
    const std::string source = temp_path("new.song.toml"), image = temp_path("new.song");
    const std::string starter = read_file(TARN_SOURCE_DIR "/authoring/starter.song.toml");
    ASSERT_FALSE(starter.empty());
    const ToolRun made = tarn("new -o " + quoted(source));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(read_file(source), starter);
    EXPECT_EQ(tarn("new").out, starter);

    std::ofstream(source, std::ios::trunc) << "# my song\n";
    const ToolRun again = tarn("new -o " + quoted(source));
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("is there already"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(source), "# my song\n");

    std::ofstream(source, std::ios::trunc) << starter;
    const ToolRun built = tarn("build " + quoted(source) + " -o " + quoted(image) + " --check-levels");
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err.find("warning"), std::string::npos) << built.err;
    const size_t peak = built.err.find("rendered, peak ");
    ASSERT_NE(peak, std::string::npos) << built.err;
    EXPECT_LT(std::stod(built.err.substr(peak + 15)), -1.0) << built.err;
    EXPECT_NE(built.err.find(", 0 samples clipped"), std::string::npos) << built.err;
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
