// tarn keys: the built tarn runs on a pseudo-terminal, without a sound device
// (--device none renders in real time against the clock), and --log writes every
// event stream the engine receives; the tests type keys and read the notes, the
// releases and the channel set-ups that reached the engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "midi_input.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;

// tarn keys on a pseudo-terminal of its own: what it shows is collected, keys are
// typed into it, and the terminal's settings are compared after it ends.
struct KeysRun {
    int master = -1, slave = -1;
    pid_t pid = -1;
    termios original{};
    std::string screen;

    explicit KeysRun(const std::vector<std::string>& args, const std::string& env = "") {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        const std::string name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY);
        tcgetattr(slave, &original);
        std::vector<std::string> argv = {tarn_path(), "keys"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            setsid();
            const int tty = open(name.c_str(), O_RDWR);
            ioctl(tty, TIOCSCTTY, 0);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
            std::vector<char*> raw;
            for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
    }
    ~KeysRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(slave);
        close(master);
    }
    // Collects what the program shows for a while.
    void pump(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        char buf[4096];
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            pollfd p{master, POLLIN, 0};
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
            if (poll(&p, 1, left) <= 0) continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, size_t(n));
        }
    }
    // Waits until the screen shows text (at most 20 s).
    bool shows(const std::string& text) {
        for (int i = 0; i < 400 && screen.find(text) == std::string::npos; ++i) pump(50ms);
        return screen.find(text) != std::string::npos;
    }
    void type(const std::string& keys, std::chrono::milliseconds then = 0ms) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
        pump(then);
    }
    // Waits for the end (at most 20 s); the exit status, or -1.
    int finish() {
        for (int i = 0; i < 400; ++i) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                pid = -1;
                pump(20ms);
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            pump(50ms);
        }
        return -1;
    }
    bool terminal_restored() const {
        termios now{};
        tcgetattr(slave, &now);
        return now.c_lflag == original.c_lflag && now.c_iflag == original.c_iflag;
    }
};

// One stream of the log: the engine frame it came before, when it was sent (ms
// from the start), and its messages.
struct Message {
    uint8_t status, a, b;
};
struct Stream {
    uint64_t frame;
    double ms;
    std::vector<Message> messages;
    bool from_key;  // carries the milliseconds from a key to its sound
};

std::vector<Stream> read_log(const std::string& path) {
    std::vector<Stream> streams;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comment = line.find(" # ");
        std::istringstream fields(line.substr(0, comment));
        Stream s{0, 0, {}, comment != std::string::npos};
        fields >> s.frame >> s.ms;
        std::vector<uint8_t> bytes;
        for (std::string hex; fields >> hex;) bytes.push_back(uint8_t(std::stoul(hex, nullptr, 16)));
        EXPECT_FALSE(bytes.empty()) << line;
        EXPECT_EQ(bytes.back(), 0xFD) << "a stream ends with its end mark: " << line;
        uint8_t status = 0;
        for (size_t i = 0; i + 1 < bytes.size();) {
            if (bytes[i] & 0x80) status = bytes[i++];
            const bool one = (status & 0xF0) == 0xC0;
            s.messages.push_back({status, bytes[i], one ? uint8_t(0) : bytes[i + 1]});
            i += one ? 1 : 2;
        }
        streams.push_back(s);
    }
    return streams;
}

// The note messages in order: channel (1 to 16), key, velocity (0 releases).
struct Note {
    int channel, key, velocity;
    double ms;  // when it was sent
    bool operator==(const Note& o) const { return channel == o.channel && key == o.key && velocity == o.velocity; }
};
std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "ch" << n.channel << " key " << n.key << " v" << n.velocity;
}

std::vector<Note> notes_of(const std::vector<Stream>& streams) {
    std::vector<Note> notes;
    for (const Stream& s : streams)
        for (const Message& m : s.messages)
            if ((m.status & 0xF0) == 0x90) notes.push_back({(m.status & 0x0F) + 1, m.a, m.b, s.ms});
    return notes;
}

std::vector<Note> strikes(const std::vector<Note>& notes) {
    std::vector<Note> out;
    for (const Note& n : notes)
        if (n.velocity > 0) out.push_back(n);
    return out;
}

// A channel set-up as the engine receives it: program, then controllers 1 to 7.
std::vector<uint8_t> setup_of(const Stream& s, int channel) {
    std::vector<uint8_t> values;
    for (const Message& m : s.messages) {
        if (m.status == 0xC0 + channel - 1) values = {m.a};
        if (m.status == 0xB0 + channel - 1 && !values.empty()) values.push_back(m.b);
    }
    return values;
}

// The program and controllers of the channel of the first note the song plays
// that passes `take` (given the channel, 1 to 16, and its program), read from
// `tarn ticks`: the streams the player hands the engine. Returns the channel and,
// in values, its program and controllers 1 to 7.
template <class Take>
int song_setup(Take take, std::vector<uint8_t>& values) {
    const ToolRun r = tarn("ticks --limit 2000");  // the song's first bars
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<uint8_t>> state(16, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 127});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line[0] == '#') continue;
        std::istringstream fields(line);
        uint64_t frame, time;
        fields >> frame >> time;
        std::vector<uint8_t> bytes;
        for (std::string hex; fields >> hex;) bytes.push_back(uint8_t(std::stoul(hex, nullptr, 16)));
        uint8_t status = 0;
        for (size_t i = 0; i + 1 < bytes.size();) {
            if (bytes[i] & 0x80) status = bytes[i++];
            const int type = status & 0xF0, c = status & 0x0F;
            if (type == 0xC0) {
                state[size_t(c)][0] = bytes[i];
                for (size_t m = 1; m <= 6; ++m) state[size_t(c)][m] = 0;  // a program change clears them
            }
            if (type == 0xB0) state[size_t(c)][bytes[i]] = bytes[i + 1];
            if (type == 0x90 && bytes[i + 1] > 0 && take(c + 1, state[size_t(c)][0])) {
                values = state[size_t(c)];
                return c + 1;
            }
            i += type == 0xC0 ? 1 : 2;
        }
    }
    ADD_FAILURE() << "no note of the first 2000 ticks passes";
    return 0;
}

constexpr int hold_ms = 150;

std::vector<std::string> quiet_args(const std::string& log, std::vector<std::string> more = {}, int hold = hold_ms) {
    std::vector<std::string> args = {"--device", "none", "--hold", std::to_string(hold), "--log", log};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(TarnKeys, KeysOctavesAndVelocitiesReachTheEngine) {
    const std::string log = temp_path("keys.log");
    KeysRun run(quiet_args(log));
    ASSERT_TRUE(run.shows("Esc quits")) << run.screen;
    // Each row: what is typed, the engine key and the velocity of the note it plays.
    // The key a is C4 (engine key 72) at velocity 100 until z/x and c/v move them.
    const struct {
        const char* keys;
        int key, velocity;
    } cases[] = {
        {"a", 72, 100},  {"w", 73, 100},  {"'", 89, 100},  {"z", -1, 0},     {"a", 60, 100},
        {"x", -1, 0},    {"x", -1, 0},    {"k", 96, 100},  {"c", -1, 0},     {"S", 86, 80},
        {"zzzzzzzzzz", -1, 0},            {"a", 0, 80},    {"xxxxxxxxxxxx", -1, 0},            {"'", 125, 80},
        {"vvvvvvvvv", -1, 0},             {";", 124, 127}, {"cccccccccccc", -1, 0},            {"d", 112, 16},
        {"q1", -1, 0},  // keys without a meaning
    };
    std::vector<Note> want;
    for (const auto& c : cases) {
        run.type(c.keys, 30ms);
        if (c.key >= 0) want.push_back({1, c.key, c.velocity, 0});
    }
    run.pump(std::chrono::milliseconds(2 * hold_ms));
    run.type("\x1b");
    EXPECT_EQ(run.finish(), 0) << run.screen;
    EXPECT_TRUE(run.terminal_restored());

    const std::vector<Stream> streams = read_log(log);
    const std::vector<Note> notes = notes_of(streams);
    EXPECT_EQ(strikes(notes), want);
    // Every note is released, once, and no sooner than the hold time after it began.
    for (const Note& on : strikes(notes)) {
        int releases = 0;
        for (const Note& off : notes) {
            if (off.velocity != 0 || off.key != on.key) continue;
            ++releases;
            EXPECT_GE(off.ms + 0.1, on.ms + hold_ms) << on;  // the log's times have one decimal
        }
        EXPECT_EQ(releases, 1) << on;
    }
    for (const Stream& s : streams) {
        if (!s.messages.empty() && (s.messages[0].status & 0xF0) == 0x90 && s.messages[0].b > 0) {
            EXPECT_TRUE(s.from_key) << "a key's stream tells the time from the key to its sound";
        }
    }
    // The status line names the last note and the velocity.
    EXPECT_NE(run.screen.find("vel 16"), std::string::npos);
    EXPECT_TRUE(std::regex_search(run.screen, std::regex("voices +[1-9][0-9]*/64"))) << "the notes reached the engine";
}

TEST(TarnKeys, RepeatsHoldANoteAndSustainKeepsIt) {
    // The hold time leaves room for a test process that runs late under load.
    const int hold = 400;
    const std::string log = temp_path("repeat.log");
    KeysRun run(quiet_args(log, {}, hold));
    ASSERT_TRUE(run.shows("Esc quits"));
    // A key held down: the terminal repeats it, first after a delay, then quickly.
    // One note sounds until the repeats stop.
    run.type("g", 100ms);
    for (int i = 0; i < 15; ++i) run.type("g", 30ms);
    run.pump(std::chrono::milliseconds(hold + 300));
    // Sustain: a note outlives its hold time until sustain goes off; a key struck
    // again meanwhile is released and struck anew.
    run.type(" ", 20ms);
    run.type("h", std::chrono::milliseconds(hold + 200));
    run.type("h", std::chrono::milliseconds(hold + 200));
    run.type(" ", 100ms);
    run.type("\x03");  // Ctrl-C quits like Esc
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(run.terminal_restored());

    const std::vector<Note> notes = notes_of(read_log(log));
    const int g = 72 + 7, h = 72 + 9;
    const std::vector<Note> want = {{1, g, 100, 0}, {1, g, 0, 0}, {1, h, 100, 0},
                                    {1, h, 0, 0},   {1, h, 100, 0}, {1, h, 0, 0}};
    EXPECT_EQ(notes, want);
    ASSERT_EQ(notes.size(), want.size());
    // The held key sounded for the whole run of repeats (about 550 ms), well past
    // its hold time.
    EXPECT_GT(notes[1].ms - notes[0].ms, 500);
}

TEST(TarnKeys, ChannelsAreSetUpAsTheSongSetsThem) {
    // The built-in song: each patch plays on the channel of the first note the song
    // plays with it, with that channel's program and controllers.
    {
        const std::string log = temp_path("setup.log");
        KeysRun run(quiet_args(log, {"--channel", "7"}));
        ASSERT_TRUE(run.shows("ch 7"));
        run.type("a", 50ms);
        run.type("]", 50ms);  // under --channel, the next program on the same channel
        run.type("\x1b");
        EXPECT_EQ(run.finish(), 0);
        // The note and the program change usually reach the engine in streams of
        // their own; on a busy machine both keys may be read at once and share one.
        const std::vector<Stream> streams = read_log(log);
        ASSERT_GE(streams.size(), 2u);
        std::vector<uint8_t> song;
        ASSERT_EQ(song_setup([](int channel, int) { return channel == 7; }, song), 7);
        EXPECT_EQ(setup_of(streams[0], 7), song);
        EXPECT_EQ(notes_of({streams[1]}), (std::vector<Note>{{7, 72, 100, 0}}));
        std::vector<uint8_t> next = song;
        next[0] = uint8_t(song[0] + 1);
        EXPECT_EQ(setup_of(streams.back(), 7), next);
    }
    // A source of its own: patches by name; one the song plays on channel 3 comes
    // with that channel's controllers, one it never plays with the engine's own.
    const std::string source = temp_path("two.song.toml");
    std::ofstream(source) << "[[patch]]\nname = \"soft\"\n[[patch]]\nname = \"bright\"\n"
                             "osc1 = { mode = \"pulse\" }\n"
                             "[channel.3]\nprogram = \"bright\"\ncc2 = [[0, 90]]\ncc7 = [[0, 100]]\n"
                             "notes = [[0, \"C4\", 100, 96]]\n";
    for (const bool image : {false, true}) {
        std::string song = source;
        if (image) {
            song = temp_path("two.song");
            ASSERT_EQ(tarn("build " + source + " -o " + song).status, 0);
        }
        const std::string log = temp_path("named.log");
        KeysRun run(quiet_args(log, {song, "--patch", image ? "patch1" : "bright"}));
        ASSERT_TRUE(run.shows("Esc quits")) << run.screen;
        run.type("[", 50ms);
        run.type("\x1b");
        EXPECT_EQ(run.finish(), 0) << run.screen;
        const std::vector<Stream> streams = read_log(log);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(setup_of(streams[0], 3), (std::vector<uint8_t>{1, 0, 90, 0, 0, 0, 0, 100}));
        EXPECT_EQ(setup_of(streams[1], 1), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 127}));
        EXPECT_NE(run.screen.find(image ? "patch 0 patch0" : "patch 0 soft"), std::string::npos);
    }
}

TEST(TarnKeys, MidiKeyboardBytes) {
    // A raw MIDI input (here a named pipe): notes move up an octave to sound at
    // their pitch, velocity and controllers 1 to 7 pass through, controller 64 is
    // sustain, a program change chooses the patch, and a note without an engine
    // key is left out and reported.
    const std::string fifo = temp_path("midi.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string log = temp_path("midi.log");
    KeysRun run(quiet_args(log, {"--midi-port", fifo}));
    ASSERT_TRUE(run.shows("Esc quits")) << run.screen;
    const int pipe = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    auto send = [&](std::vector<uint8_t> bytes) {
        ASSERT_EQ(write(pipe, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        run.pump(60ms);
    };
    send({0x90, 60, 90, 64, 70});              // two notes, the second by running status
    send({0xB3, 1, 33, 0xF8, 7, 99});          // controllers 1 and 7, a clock byte between
    send({0xF0, 0x7E, 0x01, 0xF7, 0x80, 60, 0});  // system exclusive, then a release
    send({0xB0, 64, 127, 0x90, 64, 0});        // sustain on: the release waits
    send({0xB0, 64, 0});                       // sustain off: now
    send({0x90, 116, 100});                    // above the highest key
    send({0xC0, 6, 0x90, 62, 50});             // patch 6, one note
    send({0x80, 62, 64});
    ASSERT_TRUE(run.shows("MIDI note 116 is above the highest key"));
    close(pipe);
    run.type("\x1b");
    EXPECT_EQ(run.finish(), 0);

    const std::vector<Stream> streams = read_log(log);
    std::vector<Message> sent;
    for (size_t i = 1; i < streams.size(); ++i)
        for (const Message& m : streams[i].messages) sent.push_back(m);
    std::vector<uint8_t> next;
    const int channel = song_setup([](int, int program) { return program == 6; }, next);
    ASSERT_GT(channel, 0);
    const uint8_t ch = uint8_t(channel - 1);
    std::vector<std::vector<uint8_t>> got, want = {
        {0x90, 72, 90}, {0x90, 76, 70}, {0xB0, 1, 33}, {0xB0, 7, 99}, {0x90, 72, 0}, {0x90, 76, 0},
        {uint8_t(0xC0 + ch), next[0]}};
    for (uint8_t m = 1; m <= 7; ++m) want.push_back({uint8_t(0xB0 + ch), m, next[m]});
    want.push_back({uint8_t(0x90 + ch), 74, 50});
    want.push_back({uint8_t(0x90 + ch), 74, 0});
    for (const Message& m : sent)
        got.push_back((m.status & 0xF0) == 0xC0 ? std::vector<uint8_t>{m.status, m.a}
                                                : std::vector<uint8_t>{m.status, m.a, m.b});
    EXPECT_EQ(got, want);
}

TEST(TarnKeys, MidiInputThatEndsIsToldAndKeysPlayOn) {
    // A raw MIDI input that reaches its end (a device unplugged; here a file): what
    // it held is played, the status line says it ended, and the computer keyboard
    // still plays.
    const std::string bytes = temp_path("two_notes.mid-bytes");
    std::ofstream(bytes, std::ios::binary) << std::string("\x90\x3c\x40\x3e\x41", 5);
    const std::string log = temp_path("ended.log");
    KeysRun run(quiet_args(log, {"--midi-port", bytes}));
    ASSERT_TRUE(run.shows("MIDI input ended")) << run.screen;
    run.type("a", 50ms);
    run.type("\x1b");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(strikes(notes_of(read_log(log))),
              (std::vector<Note>{{1, 72, 64, 0}, {1, 74, 65, 0}, {1, 72, 100, 0}}));
}

TEST(TarnKeys, MidiParserFindsChannelMessagesInAByteStream) {
    // Each row: the bytes a keyboard or cable delivers, and the channel messages
    // that come out of them, in order.
    using Messages = std::vector<std::vector<uint8_t>>;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        Messages messages;
    } cases[] = {
        {"data before any status", {60, 100, 0x90, 60, 100}, {{0x90, 60, 100}}},
        {"running status, one and two data bytes",
         {0x91, 60, 1, 62, 2, 0xC4, 5, 6, 0xD0, 9},
         {{0x91, 60, 1}, {0x91, 62, 2}, {0xC4, 5}, {0xC4, 6}, {0xD0, 9}}},
        {"real-time bytes inside a message change nothing",
         {0xB2, 0xF8, 7, 0xFE, 99, 0xFA, 8, 0xFC, 98},
         {{0xB2, 7, 99}, {0xB2, 8, 98}}},
        {"system exclusive ends the running status",
         {0x90, 60, 1, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 61, 2, 0x80, 60, 0},
         {{0x90, 60, 1}, {0x80, 60, 0}}},
        {"system common messages and their data are passed over",
         {0x90, 60, 1, 0xF2, 0x10, 0x20, 0xF3, 4, 0xF6, 0xF1, 0x33, 0x90, 61, 2},
         {{0x90, 60, 1}, {0x90, 61, 2}}},
        {"a status byte cuts a message short", {0x90, 60, 0xB0, 7, 100, 0xE0, 0}, {{0xB0, 7, 100}}},
        {"pitch bend and pressure are parsed like the rest",
         {0xE5, 0x00, 0x40, 0xA1, 60, 30},
         {{0xE5, 0x00, 0x40}, {0xA1, 60, 30}}},
    };
    for (const auto& c : cases) {
        MidiParser parser;
        Messages got;
        for (const uint8_t byte : c.bytes) {
            uint8_t message[3] = {0xAA, 0xAA, 0xAA};
            int length = 0;
            if (midi_parse(parser, byte, message, length)) got.emplace_back(message, message + length);
        }
        EXPECT_EQ(got, c.messages) << c.what;
    }
}

TEST(TarnKeys, RefusalsSayWhy) {
    const std::string empty_config = temp_path("no_alsa.conf");
    std::ofstream(empty_config).close();
    const std::string no_alsa = "ALSA_CONFIG_PATH=" + empty_config;
    // Without a terminal, and before any terminal is needed.
    const struct {
        std::string args, env;
        int status;
        std::string message;
    } cases[] = {
        {"", "", 2, "the computer keyboard is read from a terminal"},
        {"--patch nothing", "", 2, "has no patch 'nothing'; its patches: lead, kick, hats"},
        {"--patch 14", "", 2, "has no patch '14'"},
        {"--channel 5", "", 2, "channel 5 plays no notes"},
        {"--channel 17", "", 2, "--channel"},
        {"--patch lead --channel 1", "", 2, "excludes"},
        {"--buffer 2", "", 2, "--buffer"},
        {"--midi", no_alsa + " ", 3, "tarn: no MIDI input: "},
        {"--midi-port " + temp_path("absent/pipe"), "", 3, "cannot open MIDI input"},
        {temp_path("nothing.song.toml"), "", 2, "nothing.song.toml"},
    };
    for (const auto& c : cases) {
        const ToolRun r = tarn("keys --device none " + c.args + " </dev/null", c.env);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    // A sound device that cannot be opened: nothing plays, and the terminal is left
    // as it was.
    KeysRun run({}, no_alsa);
    EXPECT_EQ(run.finish(), 3);
    EXPECT_NE(run.screen.find("tarn: no sound device: "), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("--device none plays without sound"), std::string::npos);
    EXPECT_TRUE(run.terminal_restored());
}

}  // namespace
