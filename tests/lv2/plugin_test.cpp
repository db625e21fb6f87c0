// The LV2 instrument in a host: what it plays equals the engine rendering the same
// events at the same frames with the same sounds, at any block size and rate, for
// several instances at once; the sounds file is watched and rebuilt without
// allocation on the audio thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "authoring/image_codec.h"
#include "authoring/midi_import.h"
#include "authoring/song_source.h"
#include "counting_allocator.h"
#include "lv2_host.h"
#include "player/song_player.h"
#include "speech/speech.h"
#include "synth/engine/synth.h"

namespace {

namespace fs = std::filesystem;

const std::string fixture = TARN_SOURCE_DIR "/tests/fixtures/lv2/sounds.song.toml";

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Replaces a file as an editor does: a new file moved over the old one.
void write_file(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".new";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, path);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char pattern[] = "/tmp/tarn_lv2_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
};

// ---- the reference: the engine driven directly ----

// The patches and globals of a source (or the default set) as a song image, the
// way the import lays out a song made with them.
struct ReferenceSounds {
    std::vector<uint8_t> image;
    SongView view{};
    bool general_midi = false;
};

ReferenceSounds reference_sounds(const std::string& source_text) {
    SongModel source;
    std::string error;
    if (source_text.empty()) {
        EXPECT_TRUE(default_patch_set(source, error)) << error;
    } else {
        Diagnostics diag;
        EXPECT_TRUE(source_read(source_text, "sounds", source, diag));
    }
    SongModel song;
    song.globals = source.globals;
    song.patches = source.patches;
    ReferenceSounds r;
    r.general_midi = source_text.empty();
    EXPECT_TRUE(image_encode(song, r.image, error)) << error;
    EXPECT_EQ(song_view_read(r.view, r.image.data()), 1);
    return r;
}

// An engine event at a frame: the stream the engine must receive, or none.
struct Step {
    uint32_t frame;
    std::vector<uint8_t> midi;    // what the host sends
    std::vector<uint8_t> engine;  // the engine stream it must become (empty: nothing)
};

void reference_render(const ReferenceSounds& sounds, int32_t rate, const std::vector<Step>& steps, uint32_t frames,
                      std::vector<float>& left, std::vector<float>& right) {
    auto s = std::make_unique<SynthState>();
    synth_init(*s, sounds.view.patch_bank, rate);
    synth_set_globals(*s, sounds.view.global_params);
    speech_set_texts(*s, sounds.view.speech_texts);
    if (sounds.general_midi) {
        const uint8_t drums[] = {0xC9, 16, 0xFD};  // MIDI channel 10 starts on "drums"
        synth_process_events(*s, drums);
    }
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
    uint32_t done = 0;
    for (const Step& step : steps) {
        if (step.frame > done) {
            synth_render(*s, left.data() + done, int32_t(step.frame - done), right.data() + done, 0);
            done = step.frame;
        }
        if (step.engine.empty()) continue;
        std::vector<uint8_t> stream = step.engine;
        stream.push_back(0xFD);
        synth_process_events(*s, stream.data());
    }
    synth_render(*s, left.data() + done, int32_t(frames - done), right.data() + done, 0);
}

// ---- the plugin ----

// Block sizes a host might use, odd ones among them, taken in turn.
const uint32_t block_sizes[] = {1, 37, 128, 255, 1000, 13, 509, 64, 2048, 3};

void plugin_render(HostInstance& h, const std::vector<Step>& steps, uint32_t frames, std::vector<float>& left,
                   std::vector<float>& right, int first_block = 0) {
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
    size_t next = 0;
    int b = first_block;
    for (uint32_t done = 0; done < frames;) {
        uint32_t n = block_sizes[b++ % std::size(block_sizes)];
        if (n > frames - done) n = frames - done;
        std::vector<HostEvent> events;
        for (; next < steps.size() && steps[next].frame < done + n; ++next)
            events.push_back({steps[next].frame - done, steps[next].midi, {}});
        host_run(h, n, events, left.data() + done, right.data() + done);
        done += n;
    }
}

// Runs silent blocks until the plugin tells that it plays `path`, then starts its
// engine afresh, so that it and a reference start from the same point.
bool load_sounds(HostInstance& h, const std::string& path) {
    std::vector<float> left(512);
    std::vector<float> right(512);
    host_run(h, 512, {{0, {}, path}}, left.data(), right.data());
    for (int i = 0; i < 5000 && h.announced != path; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host_run(h, 512, {}, left.data(), right.data());
    }
    if (h.announced != path) return false;
    host_reset(h);
    return true;
}

// The first frame where two renders differ, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0) {
    for (size_t i = from; i < a.size() && i < b.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return long(i);
    }
    return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

bool all_finite(const std::vector<float>& v) {
    for (float x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

double peak(const std::vector<float>& v, size_t from, size_t to) {
    double p = 0;
    for (size_t i = from; i < to && i < v.size(); ++i) p = std::max(p, double(std::fabs(v[i])));
    return p;
}

// Frequency from the upward zero crossings between two frames, interpolated.
double frequency(const std::vector<float>& v, size_t from, size_t to, double rate) {
    double first = -1;
    double last = -1;
    int cycles = -1;
    for (size_t i = from + 1; i < to; ++i) {
        if (v[i - 1] < 0 && v[i] >= 0) {
            const double t = double(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
            if (first < 0) first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * rate / (last - first) : 0;
}

#define REQUIRE_PLUGIN()                                                 \
    do {                                                                 \
        std::string reason;                                              \
        if (host_plugin(reason) == nullptr) GTEST_FAIL() << reason;      \
    } while (0)

// Events of the file sounds' test: notes on several channels, controllers and
// program changes inside blocks and on their edges, and messages that must not
// reach the engine. MIDI note n is engine key n + 12; programs wrap at the three
// patches of the file.
const std::vector<Step> file_steps = {
    {0, {0xC1, 1}, {0xC1, 1}},                 // channel 2: "pad"
    {0, {0xB1, 7, 100}, {0xB1, 7, 100}},
    {0, {0x91, 57, 90}, {0x91, 69, 90}},
    {0, {0x91, 64, 80}, {0x91, 76, 80}},
    {37, {0x90, 60, 100}, {0x90, 72, 100}},    // channel 1: "sine"
    {300, {0xC2, 5}, {0xC2, 2}},               // program 5 of 3 patches: "lead"
    {300, {0x92, 72, 110}, {0x92, 84, 110}},
    {1000, {0xB1, 1, 64}, {0xB1, 1, 64}},
    {1001, {0xE1, 0, 0x50}, {}},               // pitch bend: no effect here
    {1500, {0xB1, 64, 127}, {}},               // sustain pedal: not a controller of this synthesizer
    {1662, {0xFF}, {}},                        // a MIDI reset must not re-initialise the engine
    {2047, {0x80, 60, 64}, {0x90, 72, 0}},     // note-off: a velocity-0 note
    {2048, {0x92, 120, 100}, {}},              // MIDI 120 has no engine key
    {3000, {0x9F, 69, 100}, {0x9F, 81, 100}},  // channel 16, the speech channel
    {3001, {0xB1, 7, 40}, {0xB1, 7, 40}},
    {5000, {0x92, 72, 0}, {0x92, 84, 0}},
    {6000, {0xC0, 2}, {0xC0, 2}},
    {6000, {0x90, 48, 127}, {0x90, 60, 127}},
    {9000, {0xB1, 123, 0}, {0xB1, 123, 0}},    // all notes off passes
    {15000, {0x9F, 69, 0}, {0x9F, 81, 0}},
};

// The allocation checks below rest on this: the host's count sees an allocation
// made on the audio thread, and only there.
TEST(Lv2Host, CountsAllocationsOnTheAudioThreadOnly) {
    // Through volatile pointers, so that the compiler cannot drop the pairs.
    const long before = audio_allocations();
    int* volatile outside = new int(1);
    delete outside;
    EXPECT_EQ(audio_allocations(), before);
    audio_thread_enter();
    int* volatile object = new int(2);
    delete object;
    void* volatile block = std::malloc(16);
    std::free(block);
    audio_thread_leave();
    EXPECT_EQ(audio_allocations(), before + 4);
}

TEST(Lv2Plugin, PlaysTheFileSoundsAsTheEngineDoesAtAnyBlockSize) {
    REQUIRE_PLUGIN();
    const long allocations = audio_allocations();
    for (const int32_t rate : {44100, 48000}) {
        auto h = host_instantiate(rate);
        ASSERT_TRUE(h);
        ASSERT_TRUE(load_sounds(*h, fixture));
        constexpr uint32_t frames = 30000;
        std::vector<float> left, right, ref_left, ref_right;
        plugin_render(*h, file_steps, frames, left, right);
        reference_render(reference_sounds(read_text(fixture)), rate, file_steps, frames, ref_left, ref_right);
        EXPECT_EQ(first_difference(left, ref_left), -1) << rate << " Hz, left";
        EXPECT_EQ(first_difference(right, ref_right), -1) << rate << " Hz, right";
        EXPECT_GT(peak(left, 0, frames), 0.05) << "the test plays something";
        host_close(*h);
    }
    EXPECT_EQ(audio_allocations(), allocations);
}

TEST(Lv2Plugin, PlaysTheBuiltInSetWithTheImportsProgramMapping) {
    REQUIRE_PLUGIN();
    // General MIDI programs select their family (33 is a bass, family 4); MIDI
    // channel 10 plays the drums from the start.
    const std::vector<Step> steps = {
        {0, {0xC0, 33}, {0xC0, 4}},
        {5, {0x90, 40, 100}, {0x90, 52, 100}},
        {5, {0x99, 36, 120}, {0x99, 48, 120}},
        {700, {0x99, 42, 90}, {0x99, 54, 90}},
        {2000, {0xC3, 0}, {0xC3, 0}},
        {2000, {0x93, 72, 80}, {0x93, 84, 80}},
        {4000, {0x90, 40, 0}, {0x90, 52, 0}},
    };
    auto h = host_instantiate(44100);
    ASSERT_TRUE(h);
    constexpr uint32_t frames = 8000;
    std::vector<float> left, right, ref_left, ref_right;
    plugin_render(*h, steps, frames, left, right, 3);
    reference_render(reference_sounds(""), 44100, steps, frames, ref_left, ref_right);
    EXPECT_EQ(first_difference(left, ref_left), -1);
    EXPECT_EQ(first_difference(right, ref_right), -1);
    EXPECT_GT(peak(left, 0, frames), 0.01);
    host_close(*h);
}

TEST(Lv2Plugin, SoundsAtTheMidiPitchAt48000Hz) {
    REQUIRE_PLUGIN();
    // A4 (MIDI 69) on the sine patch: 440 Hz at 48000 Hz as at 44100 Hz.
    for (const int32_t rate : {48000, 44100}) {
        auto h = host_instantiate(rate);
        ASSERT_TRUE(h);
        ASSERT_TRUE(load_sounds(*h, fixture));
        const uint32_t frames = uint32_t(rate);
        std::vector<float> left, right;
        plugin_render(*h, {{0, {0x90, 69, 100}, {}}}, frames, left, right);
        EXPECT_TRUE(all_finite(left) && all_finite(right)) << rate;
        EXPECT_GT(peak(left, 0, frames), 0.1) << rate;
        EXPECT_NEAR(frequency(left, frames / 4, frames, rate), 440.0, 0.5) << rate;
        host_close(*h);
    }
}

TEST(Lv2Plugin, AnUnsupportedRateIsLoggedAndSilent) {
    REQUIRE_PLUGIN();
    host_log_clear();
    auto h = host_instantiate(192000);
    ASSERT_TRUE(h);
    bool logged = false;
    for (const std::string& line : host_log()) {
        if (line.rfind("error: ", 0) == 0 && line.find("192000 Hz is not supported") != std::string::npos)
            logged = true;
    }
    EXPECT_TRUE(logged);
    std::vector<float> left(777, 1.0f), right(777, 1.0f);
    host_run(*h, 777, {{0, {0x90, 60, 100}, {}}}, left.data(), right.data());
    EXPECT_EQ(peak(left, 0, 777) + peak(right, 0, 777), 0.0);
    host_close(*h);
}

// Each engine keeps its own rate constants, speech tables and lane buffers: two
// instances at different rates give their own references, whether a host runs
// them block by block on one thread or at the same time on two.
TEST(Lv2Plugin, InstancesAtDifferentRatesRunSideBySide) {
    REQUIRE_PLUGIN();
    const ReferenceSounds sounds = reference_sounds(read_text(fixture));
    constexpr uint32_t frames = 20000;
    const int32_t rates[2] = {44100, 48000};
    std::vector<float> ref[2][2];
    for (int i = 0; i < 2; ++i) reference_render(sounds, rates[i], file_steps, frames, ref[i][0], ref[i][1]);

    for (const bool threads : {false, true}) {
        std::unique_ptr<HostInstance> h[2] = {host_instantiate(rates[0]), host_instantiate(rates[1])};
        ASSERT_TRUE(h[0] && h[1]);
        ASSERT_TRUE(load_sounds(*h[0], fixture) && load_sounds(*h[1], fixture));
        std::vector<float> out[2][2];
        if (threads) {
            std::thread a([&] { plugin_render(*h[0], file_steps, frames, out[0][0], out[0][1]); });
            std::thread b([&] { plugin_render(*h[1], file_steps, frames, out[1][0], out[1][1], 5); });
            a.join();
            b.join();
        } else {
            // Alternate blocks of the two instances on this thread.
            for (int i = 0; i < 2; ++i) {
                out[i][0].assign(frames, 0.0f);
                out[i][1].assign(frames, 0.0f);
            }
            size_t next[2] = {0, 0};
            for (uint32_t done = 0; done < frames; done += 100) {
                for (int i = 0; i < 2; ++i) {
                    std::vector<HostEvent> events;
                    for (; next[i] < file_steps.size() && file_steps[next[i]].frame < done + 100; ++next[i])
                        events.push_back({file_steps[next[i]].frame - done, file_steps[next[i]].midi, {}});
                    host_run(*h[i], 100, events, out[i][0].data() + done, out[i][1].data() + done);
                }
            }
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(first_difference(out[i][0], ref[i][0]), -1) << rates[i] << " Hz, threads " << threads;
            EXPECT_EQ(first_difference(out[i][1], ref[i][1]), -1) << rates[i] << " Hz, threads " << threads;
            host_close(*h[i]);
        }
    }
}

// Runs the instance in real time for `seconds`, in blocks of 256 frames, while
// `action` runs once at `at_seconds`; appends to left and right.
template <class Action>
void run_paced(HostInstance& h, double rate, double seconds, double at_seconds, Action action,
               std::vector<float>& left, std::vector<float>& right, const std::vector<HostEvent>& first = {}) {
    constexpr uint32_t block = 256;
    const auto start = std::chrono::steady_clock::now();
    bool acted = false;
    const size_t total = size_t(seconds * rate) / block * block;
    for (size_t done = 0; done < total; done += block) {
        if (!acted && double(done) >= at_seconds * rate) {
            action(left.size());
            acted = true;
        }
        const size_t at = left.size();
        left.resize(at + block);
        right.resize(at + block);
        host_run(h, block, done == 0 ? first : std::vector<HostEvent>{}, left.data() + at, right.data() + at);
        std::this_thread::sleep_until(start + std::chrono::duration<double>(double(done + block) / rate));
    }
}

TEST(Lv2Plugin, AChangedSourceFileIsHeardWithinASecondWithoutAllocating) {
    REQUIRE_PLUGIN();
    TempDir dir;
    const fs::path sounds = dir.path / "sounds.song.toml";
    const std::string original = read_text(fixture);
    write_file(sounds, original);
    const double rate = 44100;
    auto h = host_instantiate(rate);
    ASSERT_TRUE(h);
    ASSERT_TRUE(load_sounds(*h, sounds.string()));

    // A held A4 on the sine; half a second in, the sine becomes a pulse.
    const long allocations = audio_allocations();
    std::vector<float> left, right;
    size_t written_at = 0;
    run_paced(*h, rate, 2.0, 0.5, [&](size_t frame) {
        written_at = frame;
        write_file(sounds, replaced(original, R"(osc1 = { mode = "sine", volume = 100 })",
                                    R"(osc1 = { mode = "pulse", volume = 100 })"));
    }, left, right, {{0, {0x90, 69, 100}, {}}});
    EXPECT_EQ(audio_allocations(), allocations) << "allocations on the audio thread";

    std::vector<float> ref_left, ref_right;
    reference_render(reference_sounds(original), int32_t(rate), {{0, {}, {0x90, 81, 100}}}, uint32_t(left.size()),
                     ref_left, ref_right);
    const long changed = first_difference(left, ref_left);
    ASSERT_GE(changed, long(written_at)) << "the old sounds play until the file changes";
    EXPECT_LE(changed - long(written_at), long(rate)) << "heard " << (changed - long(written_at)) / rate << " s after";
    std::printf("the change was heard %.3f s after the file was written\n", (changed - long(written_at)) / rate);
    host_close(*h);
}

TEST(Lv2Plugin, ABuildErrorIsLoggedAndTheLastGoodSoundsPlayOn) {
    REQUIRE_PLUGIN();
    TempDir dir;
    const fs::path sounds = dir.path / "sounds.song.toml";
    const std::string original = read_text(fixture);
    write_file(sounds, original);
    const double rate = 44100;
    auto h = host_instantiate(rate);
    ASSERT_TRUE(h);
    ASSERT_TRUE(load_sounds(*h, sounds.string()));
    host_log_clear();

    std::vector<float> left, right;
    run_paced(*h, rate, 1.5, 0.25, [&](size_t) {
        write_file(sounds, replaced(original, R"(mode = "sine")", R"(mode = "sinus")"));
    }, left, right, {{0, {0x90, 69, 100}, {}}});
    std::vector<float> ref_left, ref_right;
    reference_render(reference_sounds(original), int32_t(rate), {{0, {}, {0x90, 81, 100}}}, uint32_t(left.size()),
                     ref_left, ref_right);
    EXPECT_EQ(first_difference(left, ref_left), -1) << "the last good sounds play on";
    bool reported = false;
    for (const std::string& line : host_log()) {
        if (line.rfind("error: tarn: " + sounds.string() + ":", 0) == 0 && line.find("sinus") != std::string::npos)
            reported = true;
    }
    EXPECT_TRUE(reported) << "the build error is in the host's log";

    // The session keeps the chosen file, and a new instance restored from it plays it.
    auto restored = host_instantiate(rate);
    ASSERT_TRUE(restored);
    write_file(sounds, original);
    host_copy_state(*h, *restored);
    std::vector<float> l(64), r(64);
    host_run(*restored, 64, {}, l.data(), r.data());
    EXPECT_EQ(restored->announced, sounds.string());
    host_close(*restored);
    host_close(*h);
}

}  // namespace
