// tarn play: the status line from the engine's meters, the keys through a
// pseudo-terminal, the song's end and its loop, and a missing sound device. The
// sound device is the tests' fake, whose play position a clock thread advances.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "play_session.h"
#include "play_watch.h"
#include "song_facts.h"
#include "song_file.h"
#include "support/fake_sound_device.h"
#include "synth/units/lfo.h"
#include "terminal.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t step_bytes = 4096;  // 1024 frames: eight engine frames of 128

void advance_device(uint32_t bytes) {
    FakeSoundDevice& fake = fake_device();
    const uint32_t now = __atomic_load_n(&fake.play_position, __ATOMIC_ACQUIRE);
    __atomic_store_n(&fake.play_position, (now + bytes) % 65536, __ATOMIC_RELEASE);
}

// Waits (at most 20 s) until done() holds.
template <class F>
bool wait_for(F done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// A device that plays faster than real time, about 5.8 times: 1024 frames every
// 4 ms, well within the looping buffer between two passes of the output thread.
struct DeviceClock {
    std::atomic<bool> running{true};
    std::thread thread{[this] {
        while (running) {
            advance_device(step_bytes);
            std::this_thread::sleep_for(4ms);
        }
    }};
    ~DeviceClock() {
        running = false;
        thread.join();
    }
};

struct Session {
    SongFile song;
    SongFacts facts;
    std::unique_ptr<SongPlayer> player;
    AudioOutput output;
    PlaySession s;

    explicit Session(const std::string& path = "") {
        lfo_fix_seed(true, 7);
        fake_device_reset();
        std::string error;
        EXPECT_TRUE(song_load(path, song, error)) << error;
        song_facts(song, facts);
        player = song_open_player(song);
        synth_set_meter_mode(player->synth, 1);
        player_play(*player, 0);
        s.player = player.get();
        s.output = &output;
        s.end_frame = std::max(facts.length_frames, facts.last_event_frame);
        s.facts = &facts;
    }
};

int db_of(float mean_square) { return int(std::lround(10 * std::log10(mean_square))); }

// The status line shows the position, the song's length, the tempo, the voices and
// the mean-square meter of every sounding channel and of the master in dB, as an
// offline render of the same frames gives them.
TEST(TarnPlay, StatusLineFromTheEngineMeters) {
    Session session;
    PlaySession& s = session.s;
    ASSERT_EQ(output_open_on(session.output, fake_sound_device(), play_render_callback, reinterpret_cast<uintptr_t>(&s),
                             nullptr),
              -1);
    const uint32_t steps = 3 * 44100 / 1024 + 1;  // a little over 3 s
    for (uint32_t i = 0; i < steps; ++i) {
        advance_device(step_bytes);
        ASSERT_TRUE(wait_for([&] { return s.position.load() == (i + 1) * 1024; })) << i;
    }
    output_close_on(session.output);  // nothing renders any more
    const std::string line = play_status_line(play_take_status(s, s.end_frame));

    // The same frames offline, the meters read after every engine frame.
    Session offline;
    SongPlayer& p = *offline.player;
    float loudest[song_channels + 1] = {};
    std::vector<float> buf(256);
    for (uint32_t f = 0; f < steps * 1024; f += 128) {
        player_render(p, buf.data(), 128, 0);
        float l, r;
        for (int c = 0; c < song_channels; ++c) {
            synth_get_channel_meter(p.synth, c, &l, &r);
            loudest[c] = std::max(loudest[c], std::max(l, r));
        }
        synth_get_main_meter(p.synth, &l, &r);
        loudest[song_channels] = std::max(loudest[song_channels], std::max(l, r));
    }
    int32_t voices[17];
    synth_get_voice_counts(p.synth, voices);

    std::string want = "00:03 / 03:14  " + song_bar_beat(session.facts, steps * 1024) + "  161.5 bpm  voices " + std::string(voices[16] < 10 ? " " : "") +
                       std::to_string(voices[16]) + "/64  dB";
    for (int c = 0; c < song_channels; ++c)
        if (loudest[c] > 0) want += "  " + std::to_string(c + 1) + ":" + std::to_string(db_of(loudest[c]));
    want += "  master " + std::to_string(db_of(loudest[song_channels]));
    EXPECT_EQ(line, want);
    EXPECT_GT(voices[16], 0);
    EXPECT_NE(line.find("  7:"), std::string::npos) << "channel 7 plays from the start";
    EXPECT_EQ(line.find("  5:"), std::string::npos) << "channel 5 is absent";
}

// Underruns of the device show on every status line once there are any, the
// levels or a note after them.
TEST(TarnPlay, StatusLineCountsUnderruns) {
    PlayStatus st;
    st.position = 44100 * 61;
    st.length = 44100 * 120;
    st.bpm = 120;
    st.voices = 3;
    for (float& db : st.channel_db) db = -INFINITY;
    st.channel_db[0] = -12.4f;
    st.master_db = -10.0f;
    EXPECT_EQ(play_status_line(st), "01:01 / 02:00  120.0 bpm  voices  3/64  dB  1:-12  master -10");
    st.underruns = 2;
    EXPECT_EQ(play_status_line(st), "01:01 / 02:00  120.0 bpm  voices  3/64  underruns 2  dB  1:-12  master -10");
    st.note = "reloaded";
    EXPECT_EQ(play_status_line(st), "01:01 / 02:00  120.0 bpm  voices  3/64  underruns 2  reloaded");
}

struct Pty {
    int master = -1, slave = -1;
    termios original{};
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        tcgetattr(slave, &original);
    }
    ~Pty() {
        close(slave);
        close(master);
    }
    void type(const std::string& keys) const { ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
    bool restored() const {
        termios now{};
        tcgetattr(slave, &now);
        return now.c_lflag == original.c_lflag && now.c_iflag == original.c_iflag;
    }
};

// Reads what the program shows on the pseudo-terminal.
struct Screen {
    const Pty& pty;
    std::mutex lock;
    std::string text;
    std::atomic<bool> running{true};
    std::thread thread{[this] {
        char buf[4096];
        while (running) {
            pollfd p{pty.master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = read(pty.master, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> g(lock);
            text.append(buf, size_t(n));
        }
    }};
    explicit Screen(const Pty& p) : pty(p) {}
    ~Screen() {
        running = false;
        thread.join();
    }
    // The status lines drawn so far.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        std::string current;
        for (char c : text) {
            if (c == '\r' || c == '\n') {
                if (!current.empty()) out.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        if (!current.empty()) out.push_back(current);
        return out;
    }
    std::string last() {
        std::vector<std::string> l = lines();
        return l.empty() ? "" : l.back();
    }
};

struct RunningPlay {
    Session& session;
    FILE* status;
    std::atomic<int> result{-1};
    std::thread thread;
    RunningPlay(Session& s, const Pty& pty) : session(s), status(fdopen(dup(pty.slave), "w")) {
        thread = std::thread([this, &pty] {
            result = play_session_run(session.s, fake_sound_device(), nullptr, pty.slave, status, session.s.end_frame);
        });
    }
    ~RunningPlay() {
        if (thread.joinable()) thread.join();
        std::fclose(status);
    }
};

uint32_t seconds(double s) { return uint32_t(s * 44100); }

TEST(TarnPlay, KeysPauseSeekAndStopWithAFade) {
    Session session;
    PlaySession& s = session.s;
    Pty pty;
    Screen screen(pty);
    DeviceClock clock;
    RunningPlay play(session, pty);

    ASSERT_TRUE(wait_for([&] { return s.position.load() > seconds(1); }));
    // The status line as a terminal shows it, redrawn in place.
    const std::regex status(
        "\\d\\d:\\d\\d / 03:14  bar \\d+:[1-4]  161\\.5 bpm  voices [ \\d]\\d/64  dB(  \\d+:-?\\d+)+  master -?\\d+");
    ASSERT_TRUE(wait_for([&] { return std::regex_match(screen.last(), status); })) << screen.last();

    pty.type(" ");  // pause: the position stands still
    ASSERT_TRUE(wait_for([&] { return s.paused.load(); }));
    std::this_thread::sleep_for(50ms);
    const uint32_t paused_at = s.position.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.position.load(), paused_at);
    ASSERT_TRUE(wait_for([&] { return screen.last().rfind("paused 00:0", 0) == 0; })) << screen.last();
    pty.type(" ");
    ASSERT_TRUE(wait_for([&] { return s.position.load() > paused_at; }));

    pty.type("\x1b[C");  // right: 10 s on
    ASSERT_TRUE(wait_for([&] { return s.position.load() >= paused_at + seconds(10); }));
    const uint32_t after_seek = s.position.load();
    // The seek rewound the engine; the meters it reads are still mean squares.
    EXPECT_EQ(session.player->synth.meter_mode, 1);
    EXPECT_LT(after_seek, paused_at + seconds(12));
    pty.type("\x1b[D");  // left: 10 s back
    ASSERT_TRUE(wait_for([&] { return s.position.load() < after_seek - seconds(5); }));

    pty.type("q");  // a fade over the player's 1000 ms, then the end
    play.thread.join();
    EXPECT_EQ(play.result, 0);
    EXPECT_EQ(session.player->play_state.load(), play_stopped);
    EXPECT_EQ(session.player->fade_gain.load(), 0.0f) << "stopped by the fade, not at once";
    EXPECT_TRUE(pty.restored());
    EXPECT_NE(screen.text.rfind('\n'), std::string::npos) << "the last status line stays";
}

TEST(TarnPlay, CtrlCAndEnterStopLikeQ) {
    for (const char* key : {"\x03", "\n"}) {
        Session session;
        Pty pty;
        Screen screen(pty);
        DeviceClock clock;
        RunningPlay play(session, pty);
        ASSERT_TRUE(wait_for([&] { return session.s.position.load() > seconds(0.5); }));
        pty.type(key);
        play.thread.join();
        EXPECT_EQ(play.result, 0);
        EXPECT_EQ(session.player->fade_gain.load(), 0.0f);
        EXPECT_TRUE(pty.restored());
    }
}

TEST(TarnPlay, EndsAtTheSongsEndOrLoops) {
    const std::string song = write_song("short.song", song_build(small_song()));
    {
        Session session(song);
        Pty pty;
        Screen screen(pty);
        DeviceClock clock;
        RunningPlay play(session, pty);
        play.thread.join();  // no key: the song ends by itself
        EXPECT_EQ(play.result, 0);
        EXPECT_TRUE(session.s.ended.load());
        EXPECT_LT(session.s.position.load(), seconds(10));
    }
    {
        Session session(song);
        session.s.loop = true;
        std::atomic<int> starts{0};
        session.player->observer_context = &starts;
        session.player->tick_observer = [](void* c, const SongPlayer& p, const uint8_t*, uint32_t) {
            if (p.current_time == 0) ++*static_cast<std::atomic<int>*>(c);
        };
        Pty pty;
        Screen screen(pty);
        DeviceClock clock;
        RunningPlay play(session, pty);
        ASSERT_TRUE(wait_for([&] { return starts.load() >= 3; })) << "the song starts again";
        EXPECT_FALSE(session.s.ended.load());
        EXPECT_LE(session.s.position.load(), session.s.end_frame);
        pty.type("q");
        play.thread.join();
        EXPECT_EQ(play.result, 0);
    }
}

// --from 3 --to 4 with --loop: bars 3 and 4 over and over, to the frame; without
// --loop the range plays once and the session ends at its end.
TEST(TarnPlay, LoopsOverARangeOfBars) {
    const std::string song = std::string(TARN_SOURCE_DIR) + "/tests/fixtures/bars.song.toml";
    for (const bool loop : {true, false}) {
        Session session(song);
        BarRange range;
        std::string error;
        ASSERT_TRUE(song_bar_range(session.facts, "3", "4", range, error)) << error;
        PlaySession& s = session.s;
        s.loop = loop;
        s.range_end = true;
        s.start_frame = range.start_frame;
        s.end_frame = range.end_frame;
        player_play(*session.player, int32_t(range.start_frame));
        s.position.store(uint32_t(range.start_frame));
        // The ticks rendered (not those a restart runs through without rendering).
        struct Seen {
            std::mutex lock;
            std::vector<uint32_t> times;
        } seen;
        session.player->observer_context = &seen;
        session.player->tick_observer = [](void* c, const SongPlayer& p, const uint8_t*, uint32_t) {
            if (p.is_open.load() != 1) return;
            auto& seen = *static_cast<Seen*>(c);
            std::lock_guard<std::mutex> g(seen.lock);
            seen.times.push_back(p.current_time);
        };
        Pty pty;
        Screen screen(pty);
        DeviceClock clock;
        RunningPlay play(session, pty);
        auto starts = [&] {
            std::lock_guard<std::mutex> g(seen.lock);
            return std::count(seen.times.begin(), seen.times.end(), 1024u);
        };
        if (loop) {
            ASSERT_TRUE(wait_for([&] { return starts() >= 3; })) << "bar 3 begins again";
            pty.type("q");
        }
        play.thread.join();
        EXPECT_EQ(play.result, 0);
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_FALSE(seen.times.empty());
        EXPECT_EQ(seen.times.front(), 1024u);
        for (uint32_t t : seen.times) {
            EXPECT_GE(t, 1024u);
            EXPECT_LE(t, 1792u);  // bar 5's first tick runs at the range's end, but is never heard
        }
        if (!loop) {
            EXPECT_TRUE(s.ended.load());
            EXPECT_EQ(s.position.load(), range.end_frame);
            EXPECT_EQ(std::count(seen.times.begin(), seen.times.end(), 1024u), 1);
        }
    }
}

// --watch on the fake device: a save with an error shows the error and leaves the
// last good version playing; a good save, in place or renamed over the file, takes
// over at the same tick of the song, however the new tempo map times it.
TEST(TarnPlay, WatchTakesOverAtTheSamePlaceAfterASave) {
    lfo_fix_seed(true, 7);
    fake_device_reset();
    const std::string path = temp_path("watched.song.toml");
    const std::string original = read_file(std::string(TARN_SOURCE_DIR) + "/tests/fixtures/bars.song.toml");
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = original;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    std::ofstream(path) << original;
    PlayWatch w;
    w.path = path;
    w.song = std::make_unique<SongFile>();
    w.facts = std::make_unique<SongFacts>();
    std::string error;
    ASSERT_TRUE(song_load(path, *w.song, error)) << error;
    ASSERT_TRUE(song_facts(*w.song, *w.facts));
    ASSERT_TRUE(play_watch_open(w, error)) << error;
    auto player = song_open_player(*w.song);
    player_play(*player, 0);
    AudioOutput output;
    PlaySession s;
    s.player = player.get();
    s.output = &output;
    s.facts = w.facts.get();
    s.loop = true;
    s.end_frame = std::max(w.facts->length_frames, w.facts->last_event_frame);
    s.idle = play_watch_idle;
    s.idle_context = &w;
    // The keys of the notes rendered since the last clear.
    struct Heard {
        std::mutex lock;
        std::set<int> keys;
    } heard;
    player->observer_context = &heard;
    player->tick_observer = [](void* c, const SongPlayer& p, const uint8_t* stream, uint32_t length) {
        if (p.is_open.load() != 1) return;
        auto& h = *static_cast<Heard*>(c);
        std::lock_guard<std::mutex> g(h.lock);
        for (uint32_t i = 0; i + 2 < length; ++i)
            if ((stream[i] & 0xF0) == 0x90 && stream[i + 2] > 0) h.keys.insert(stream[i + 1]);
    };
    auto heard_key = [&](int key) {
        std::lock_guard<std::mutex> g(heard.lock);
        return heard.keys.count(key) > 0;
    };
    auto forget_keys = [&] {
        std::lock_guard<std::mutex> g(heard.lock);
        heard.keys.clear();
    };
    Pty pty;
    Screen screen(pty);
    DeviceClock clock;
    FILE* status = fdopen(dup(pty.slave), "w");
    std::atomic<int> result{-1};
    std::thread play([&] { result = play_session_run(s, fake_sound_device(), nullptr, pty.slave, status, 0); });
    ASSERT_TRUE(wait_for([&] { return heard_key(63); })) << "bar 3 plays";

    // An error: shown with its place, and the song plays on.
    const std::string broken = edited("bpm = 90", "bpm = 0");
    const size_t line = size_t(std::count(broken.begin(), broken.begin() + long(broken.find("bpm = 0")), '\n')) + 1;
    std::ofstream(path + ".tmp") << broken;
    std::rename((path + ".tmp").c_str(), path.c_str());  // saved by rename, as many editors do
    const std::string note = path + ":" + std::to_string(line) +
                             ":7: error: bpm must be a number from 6.1607 to 60000000; playing the last good version";
    ASSERT_TRUE(wait_for([&] { return screen.last().find(note) != std::string::npos; })) << screen.last();
    const uint32_t position = s.position.load();
    ASSERT_TRUE(wait_for([&] { return s.position.load() > position + 44100; })) << "it plays on";
    EXPECT_EQ(w.takeovers, 0u);

    // Fixed, with bar 3's note changed, saved in place: the new note plays, from the
    // frame where the old version stopped being heard (the tempo map is the same).
    forget_keys();
    std::ofstream(path) << edited("63, 100", "75, 100");
    ASSERT_TRUE(wait_for([&] { return w.takeovers == 1; }));
    EXPECT_EQ(w.resumed_at, w.resumed_from);
    ASSERT_TRUE(wait_for([&] { return screen.last().find("reloaded ") != std::string::npos; })) << screen.last();
    ASSERT_TRUE(wait_for([&] { return heard_key(75); })) << "the new version plays";
    EXPECT_GT(w.save_to_sound_ms, w.save_to_takeover_ms);

    // Twice the tempo from bar 4 on: the take-over lands on the same tick, and the
    // same frames past it.
    SongFacts before = *w.facts;
    const std::string faster = edited("bpm = 90", "bpm = 180");
    std::ofstream(path) << faster;
    ASSERT_TRUE(wait_for([&] { return w.takeovers == 2; }));
    uint64_t past_before = 0, past_after = 0;
    EXPECT_EQ(song_tick_at_frame(before, w.resumed_from, &past_before),
              song_tick_at_frame(*w.facts, w.resumed_at, &past_after));
    EXPECT_EQ(past_before, past_after);
    EXPECT_LT(w.facts->length_frames, before.length_frames);

    pty.type("q");
    play.join();
    std::fclose(status);
    EXPECT_EQ(result, 0);
    watch_close(w.files);
}

// The real command on a terminal, playing into ALSA's null device (which takes
// sound faster than real time): a save with an error, then one without.
TEST(TarnPlay, WatchOnATerminal) {
    const std::string conf = temp_path("null_alsa.conf");
    std::ofstream(conf) << "pcm.!default {\n  type null\n}\n";
    const std::string path = temp_path("terminal.song.toml");
    const std::string original = read_file(std::string(TARN_SOURCE_DIR) + "/tests/fixtures/bars.song.toml");
    std::ofstream(path) << original;
    Pty pty;
    Screen screen(pty);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        ioctl(pty.slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) dup2(pty.slave, fd);
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        const std::string tarn = tarn_path();
        execl(tarn.c_str(), tarn.c_str(), "play", path.c_str(), "--watch", "--loop", static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Reaper {  // a failed check leaves no player behind
        pid_t child;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    } reaper{child};
    ASSERT_TRUE(wait_for([&] { return screen.last().find(" / 00:07  bar ") != std::string::npos; })) << screen.last();
    std::string broken = original;
    broken.replace(broken.find("[channel.2]"), 11, "[channel.20]");
    std::ofstream(path) << broken;
    ASSERT_TRUE(wait_for([&] {
        return screen.last().find(path + ":34:10: error: channels are numbered 1 to 16, not '20'; playing the last "
                                         "good version") != std::string::npos;
    })) << screen.last();
    std::ofstream(path) << original + "# fixed\n[channel.3]\nprogram = \"beep\"\nnotes = [[0, 70, 90, 64]]\n";
    ASSERT_TRUE(wait_for([&] { return screen.last().find("reloaded ") != std::string::npos; })) << screen.last();
    pty.type("q");
    int status = -1;
    ASSERT_TRUE(wait_for([&] { return waitpid(child, &status, WNOHANG) == child; }));
    reaper.reaped = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TarnPlay, NoSoundDevice) {
    Session session;
    fake_device().fail_step = "create_device";
    testing::internal::CaptureStderr();
    const int status = play_session_run(session.s, fake_sound_device(), nullptr, -1, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn: no sound device: fake device: create_device failed\n");
    EXPECT_EQ(status, 3);

    // The real program on a machine whose sound library knows no device: the
    // library's own reason.
    const std::string conf = temp_path("empty_alsa.conf");
    std::ofstream(conf) << "\n";
    ToolRun r = tarn("play", "ALSA_CONFIG_PATH=" + quoted(conf) + " ");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tarn: no sound device: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("tarn: no sound device: \n").size());

    // A start beyond the song's end is refused before any device is opened.
    ToolRun late = tarn("play --start-ms 400000", "ALSA_CONFIG_PATH=" + quoted(conf) + " ");
    EXPECT_EQ(late.status, 2);
    EXPECT_NE(late.err.find("lies beyond the end of the song"), std::string::npos) << late.err;
}

// The terminal's settings come back even when the program dies of a crash signal.
TEST(TarnPlay, TerminalRestoredAfterACrash) {
    Pty pty;
    const pid_t child = fork();
    if (child == 0) {
        KeyInput keys;
        if (!keys_open(keys, pty.slave)) _exit(10);
        raise(SIGSEGV);
        _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(pty.restored());
}

}  // namespace
