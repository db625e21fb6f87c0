// tarn render, run as a program: what it renders, where it writes (files,
// standard output, named pipes, links), what it refuses, and its summary line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "output/audio_output.h"
#include "synth/units/math_primitives.h"
#include "tool_run.h"

namespace {

std::vector<float> f32_samples(const std::string& wav) {
    std::vector<float> x((wav.size() - 58) / 4);
    std::memcpy(x.data(), wav.data() + 58, x.size() * 4);
    return x;
}

TEST(TarnRender, RepeatableAndConvertedLikeTheOutput) {
    const std::string a = temp_path("a.wav"), b = temp_path("b.wav"), c = temp_path("c.wav");
    ASSERT_EQ(tarn("render -o " + quoted(a) + " --seconds 3 --start-ms 2000 --format f32 --seed 5").status, 0);
    ASSERT_EQ(tarn("render -o " + quoted(b) + " --seconds=3 --start-ms=2000 --format=f32 --seed=5").status, 0);
    ASSERT_EQ(tarn("render -o " + quoted(c) + " --frames 132300 --start-ms 2000 --seed 5").status, 0);
    const std::string fa = read_file(a), fb = read_file(b), fc = read_file(c);
    EXPECT_EQ(fa, fb);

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
    std::vector<float> f = f32_samples(fa);
    std::vector<int16_t> want(f.size());
    convert_to_pcm(f.data(), want.data(), uint32_t(f.size()));
    EXPECT_EQ(0, std::memcmp(want.data(), fc.data() + 44, want.size() * 2));
    double sum = 0;
    for (float x : f) sum += double(x) * x;
    EXPECT_GT(sum, 1.0);  // two seconds into the song something sounds
}

TEST(TarnRender, UntilTheTailIsQuiet) {
    // Two short notes: the render ends after their release and one second below -90 dBFS.
    const std::string song = write_song("short.song", song_build(small_song()));
    const std::string out = temp_path("short.wav");
    ToolRun r = tarn("render " + quoted(song) + " -o " + quoted(out) + " --format f32");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> x = f32_samples(read_file(out));
    const size_t frames = x.size() / 2;
    EXPECT_GT(frames, 44100u);
    EXPECT_LT(frames, 10u * 44100);
    for (size_t i = frames - 44100; i < frames; ++i) ASSERT_LT(std::fabs(x[2 * i]), 3.17e-5f) << i;
    float loudest = 0;
    for (size_t i = 0; i < 44100 && i < frames; ++i) loudest = std::max(loudest, std::fabs(x[2 * i]));
    EXPECT_GT(loudest, 0.01f);
}

TEST(TarnRender, RefusesBadOptionsBeforeWritingAnything) {
    const std::string out = temp_path("opt.wav");
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"render", "--output is required"},
        {"render -o OUT --format mp3", "s16 or f32, not 'mp3'"},
        {"render -o OUT --seconds -1", "decimal seconds"},
        {"render -o OUT --seconds 0x10", "not '0x10'"},
        {"render -o OUT --frames 1e3", "not '1e3'"},
        {"render -o OUT --frames 12x", "not '12x'"},
        {"render -o OUT --seconds 1 --frames 5", "not both"},
        {"render -o OUT --seed 99999999999", "from 0 to 4294967295"},
        {"render -o OUT --start-ms", "--start-ms"},
        {"render -o OUT -o OUT", "--output is given more than once"},
        {"render -o OUT --seconds 1 --seconds 2", "--seconds is given more than once"},
        {"render -o OUT --limit 3", "--limit"},
        {"render -o OUT --mute 17", "channels 1 to 16"},
        {"render -o OUT --mute 0", "channels 1 to 16"},
        {"render -o OUT --solo 0-3", "channels 1 to 16"},
        {"render -o OUT.txt", "ends in .wav"},
        // Longer than a WAV file's 32-bit sizes allow: refused before rendering.
        {"render -o OUT --seconds 36000", "--seconds 36000: 1587600000 frames of s16 do not fit a WAV file"},
        {"render -o OUT --seconds 20000 --format f32", "4 GiB: 536870905 frames (12173.9 s)"},
        {"render -o OUT --start-ms 400000", "--start-ms 400000 lies beyond the end of the song: its last event is at"},
        {"render -o OUT --rate 44099", "--rate: a sample rate in Hz from 44100 to 96468, not '44099'"},
        {"render -o OUT --rate 96469", "from 44100 to 96468, not '96469'"},
        {"render -o OUT --rate 48k", "not '48k'"},
        // The player's positions are signed 32-bit frame counts: fewer milliseconds at higher rates.
        {"render -o OUT --rate 96468 --start-ms 40000000", "at 96468 Hz the player starts at most 22261098 ms"},
        {"info --seed 1", "--seed"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        for (size_t at; (at = args.find("OUT")) != std::string::npos;) args.replace(at, 3, out);
        ToolRun r = tarn(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(lines(r.err), 1) << args << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << args << ": " << r.err;
        EXPECT_FALSE(exists(out)) << args;
        EXPECT_FALSE(exists(out + ".txt")) << args;
    }
    for (const auto& entry : std::filesystem::directory_iterator(tool_temp_dir()))
        EXPECT_NE(entry.path().filename().string().rfind("opt.wav", 0), 0u) << "left behind: " << entry.path();
}

// Output paths: a regular file is replaced through a temporary file, anything else
// is written in place, "-" is standard output; a failed render leaves nothing.
TEST(TarnRender, OutputPaths) {
    const std::string args = " --seconds 0.5 --seed 1";
    const std::string reference = temp_path("reference.wav");
    ASSERT_EQ(tarn("render -o " + quoted(reference) + args).status, 0);
    const std::string want = read_file(reference);
    ASSERT_EQ(want.size(), 44u + 22050 * 4);

    // An existing file is replaced, keeps its permissions, and no temporary file stays.
    const std::string existing = temp_path("existing.wav");
    std::ofstream(existing) << "old contents";
    chmod(existing.c_str(), 0640);
    ASSERT_EQ(tarn("render -o " + quoted(existing) + args).status, 0);
    EXPECT_EQ(read_file(existing), want);
    struct stat st {};
    stat(existing.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A symbolic link: its target is written, the link stays a link.
    const std::string target = temp_path("target.wav"), link = temp_path("link.wav");
    std::ofstream(target) << "old";
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(tarn("render -o " + quoted(link) + args).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), want);

    // The target of a chain of relative links in another folder is replaced there
    // through a temporary file: a write that fails (here: past a file size
    // limit) leaves the old file whole. A link to nothing makes its target.
    const std::string folder = temp_path("elsewhere");
    std::filesystem::create_directory(folder);
    const std::string far = folder + "/far.wav", hop = folder + "/hop.wav", chain = temp_path("chain.wav");
    std::ofstream(far) << "old";
    std::filesystem::create_symlink("far.wav", hop);
    std::filesystem::create_symlink("elsewhere/hop.wav", chain);
    const ToolRun full = tarn("render -o " + quoted(chain) + args, "ulimit -f 64; trap '' XFSZ; ");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find(chain + ": write failed: File too large"), std::string::npos) << full.err;
    EXPECT_EQ(read_file(far), "old");
    ASSERT_EQ(tarn("render -o " + quoted(chain) + args).status, 0);
    EXPECT_EQ(read_file(far), want);
    EXPECT_TRUE(std::filesystem::is_symlink(chain) && std::filesystem::is_symlink(hop));
    const std::string dangling = temp_path("dangling.wav");
    std::filesystem::create_symlink("elsewhere/new.wav", dangling);
    ASSERT_EQ(tarn("render -o " + quoted(dangling) + args).status, 0);
    EXPECT_EQ(read_file(folder + "/new.wav"), want);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << "left behind: " << entry.path();

    // A named pipe: its reader gets the file, the pipe stays a pipe. Its name need
    // not end in .wav (nor need a device node's).
    const std::string fifo = temp_path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] { piped = read_file(fifo); });
    ToolRun to_fifo = tarn("render -o " + quoted(fifo) + args);
    reader.join();
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(piped, want);

    // Standard output, with the length known: the same bytes.
    ToolRun to_stdout = tarn("render -o -" + args);
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, want);
    EXPECT_FALSE(exists(temp_path("-")));

    // Without a length the sizes are unknown until the end: a stream says so with
    // 0xFFFFFFFF, a file gets its real sizes.
    const std::string song = write_song("short.song", song_build(small_song()));
    const std::string file = temp_path("short.wav");
    ASSERT_EQ(tarn("render " + quoted(song) + " -o " + quoted(file)).status, 0);
    ToolRun stream = tarn("render " + quoted(song) + " -o -");
    ASSERT_EQ(stream.status, 0) << stream.err;
    const std::string whole = read_file(file);
    ASSERT_EQ(stream.out.size(), whole.size());
    EXPECT_EQ(le32(whole, 4), whole.size() - 8);
    EXPECT_EQ(le32(whole, 40), whole.size() - 44);
    EXPECT_EQ(le32(stream.out, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(stream.out, 40), 0xFFFFFFFFu);
    EXPECT_EQ(stream.out.substr(44), whole.substr(44));

    // Failures: nothing is left behind.
    const std::string dir = temp_path("folder.wav");
    std::filesystem::create_directory(dir);
    ToolRun into_dir = tarn("render -o " + quoted(dir) + args);
    EXPECT_EQ(into_dir.status, 1);
    EXPECT_NE(into_dir.err.find("folder.wav: is a directory"), std::string::npos) << into_dir.err;
    const std::string nowhere = temp_path("no_such_dir/out.wav");
    ToolRun missing = tarn("render -o " + quoted(nowhere) + args);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot write"), std::string::npos) << missing.err;
    for (const auto& entry : std::filesystem::directory_iterator(tool_temp_dir()))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

// Several channels of loud chords: enough to clip the 16-bit conversion.
SongModel loud_song() {
    SongModel s;
    s.tempos = {{0, 500000}};
    s.globals = global_params_neutral();
    s.patches = {patch_basic()};
    channel_params(s.patches[0])[chan_volume] = 127;
    for (int ch = 0; ch < 8; ++ch) {
        s.channels[ch].programs = {{0, 0}};
        s.channels[ch].controllers[6] = {{0, 127}};
        for (uint8_t key : {48, 52, 55, 60}) {
            s.channels[ch].notes.push_back({0, uint8_t(key + ch), 127});
            s.channels[ch].notes.push_back({256, uint8_t(key + ch), 0});
        }
    }
    return s;
}

// The closing line: length, wall time, realtime factor, peak, loudness, clipping,
// the peak and the clipped count as the float samples give them.
TEST(TarnRender, SummaryLine) {
    const std::string song = write_song("loud.song", song_build(loud_song()));
    const std::string out = temp_path("loud.wav");
    ToolRun r = tarn("render " + quoted(song) + " -o " + quoted(out) + " --format f32 --seconds 2");
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::regex line(
        "00:02\\.000 of audio in [0-9.]+ s \\([0-9.]+x realtime\\), peak (-?[0-9.]+) dBFS, "
        "(-?[0-9.]+ LUFS|loudness not measured \\(built without libebur128\\)), ([0-9]+) samples clipped\n");
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    const std::vector<float> x = f32_samples(read_file(out));
    float peak = 0;
    uint64_t clipped = 0;
    for (float v : x) {
        peak = std::max(peak, std::fabs(v));
        const int32_t pcm = float_to_int(v * 32768.0f);
        if (pcm > 32600 || pcm < -32600) ++clipped;
    }
    EXPECT_GT(clipped, 0u) << "the fixture should clip";
    EXPECT_EQ(std::stoull(m[3].str()), clipped);
    EXPECT_NEAR(std::stod(m[1].str()), 20 * std::log10(peak), 0.051);

    // Silence: no peak, no loudness.
    ToolRun quiet = tarn("render " + quoted(song) + " -o " + quoted(out) + " --frames 0");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_NE(quiet.err.find("peak -inf dBFS"), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find(", 0 samples clipped"), std::string::npos) << quiet.err;
}

// --mute and --solo: a muted channel contributes nothing; the rest renders as before.
// Channels are named 1 to 16: engine channels 3 and 7 are channels 4 and 8.
TEST(TarnRender, MuteAndSolo) {
    SongModel s = small_song();
    s.channels[7] = s.channels[3];
    s.channels[7].notes = {{0, 48, 100}, {2, 48, 0}};
    const std::string both = write_song("both.song", song_build(s));
    SongModel only3 = s;
    only3.channels[7] = ChannelModel{};
    const std::string three = write_song("three.song", song_build(only3));
    auto render = [](const std::string& args) {
        const std::string out = temp_path("mute.wav");
        ToolRun r = tarn("render " + args + " -o " + quoted(out) + " --format f32 --seconds 1");
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return read_file(out);
    };
    const std::string alone = render(quoted(three));
    EXPECT_EQ(render(quoted(both) + " --mute 8"), alone);
    EXPECT_EQ(render(quoted(both) + " --solo 4"), alone);
    EXPECT_EQ(render(quoted(both) + " --solo=1-6,10"), alone);
    EXPECT_EQ(render(quoted(both) + " --mute=8,16 --solo 4,8"), alone);
    EXPECT_NE(render(quoted(both)), alone);
}

// One sine voice, key 69 (220 Hz in the engine) for 0.75 s, then again from 1 s:
// two beats at 120 quarter notes per minute.
constexpr char two_sines[] = R"(
[[tempo]]
at = 0
usec = 500000
[globals.reverb]
input = 0
[[patch]]
name = "sine"
osc1 = { mode = "sine", volume = 100 }
env1 = { attack = 0, release = 0 }
[channel.1]
program = "sine"
notes = [[0, 69, 100, 192], [256, 69, 100, 64]]
)";

std::string song_from_source(const std::string& name, const char* text) {
    SongModel model;
    Diagnostics diag;
    EXPECT_TRUE(source_read(text, name, model, diag)) << (diag.errors.empty() ? "" : diag.errors[0]);
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_TRUE(image_encode(model, image, error)) << error;
    return write_song(name, image);
}

// --rate: the WAV header carries the rate, lengths are counted at it, and the song
// keeps its pitch and its tempo, timed as the player times it: rate / 100 (rounded
// down) x microseconds per quarter note, so 96468 Hz runs 68 frames a second fast.
TEST(TarnRender, AtOtherRatesPitchAndTempoStay) {
    const std::string song = song_from_source("sines.song", two_sines);
    for (const uint32_t rate : {48000u, 96468u}) {
        SCOPED_TRACE(rate);
        const std::string out = temp_path("rate.wav");
        ToolRun r = tarn("render " + quoted(song) + " -o " + quoted(out) + " --format f32 --seconds 1.5 --rate " +
                         std::to_string(rate));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string wav = read_file(out);
        ASSERT_EQ(wav.size(), 58u + size_t(rate) * 3 / 2 * 8);
        EXPECT_EQ(le32(wav, 24), rate);
        EXPECT_EQ(le32(wav, 28), rate * 8);  // bytes per second
        EXPECT_EQ(le32(wav, 46), rate * 3 / 2);
        const std::vector<float> x = f32_samples(wav);

        // 220 Hz: rising zero crossings of the left side from 0.2 s to 0.7 s.
        int crossings = 0;
        size_t first = 0, last = 0;
        for (size_t i = rate / 5; i < rate * 7 / 10; ++i) {
            if (x[2 * i] < 0 && x[2 * i + 2] >= 0) {
                if (crossings++ == 0) first = i;
                last = i;
            }
        }
        ASSERT_GT(crossings, 100);
        EXPECT_NEAR(double(crossings - 1) * rate / double(last - first), 220.0, 0.5);

        // The second note: silence from 0.8 s, then sound within two engine frames
        // of the frame its tick falls on.
        const size_t tick_frame = rate / 100 * 100;
        const size_t engine_frame = (size_t(rate) * 128 + 44099) / 44100;
        size_t onset = rate * 8 / 10;
        while (onset < rate * 3 / 2 && std::fabs(x[2 * onset]) < 0.01f) ++onset;
        EXPECT_GE(onset, tick_frame);
        EXPECT_LE(onset, tick_frame + 2 * engine_frame);
    }
}

}  // namespace
