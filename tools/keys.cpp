// tarn keys: plays one patch of a song live, from the computer keyboard or from a
// MIDI keyboard, with the song's global effects and the patch's channel set up as
// the song sets it up. The sound goes through a stream of its own with a buffer of
// a few milliseconds, so that a key is heard within a few tens of milliseconds.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "format/song_check.h"
#include "builtin_source.h"
#include "cli.h"
#include "command.h"
#include "keys_session.h"
#include "midi_input.h"
#include "song_file.h"
#include "terminal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Device buffer in milliseconds; --buffer accepts 3 to 1000.
constexpr uint64_t default_buffer_ms = 15;
// How long a single press sounds, since a terminal reports no key releases; --hold accepts 50 to
// 60000.
constexpr uint64_t default_hold_ms = 700;
constexpr int64_t status_interval_ns = 200000000;  // five redraws a second
constexpr int64_t tail_wait_ns = 500000000;        // after quitting: the release tails, at most this long
// Also caps the patches offered, and it sizes the per-program arrays, which are indexed by program
// & 0x7F.
constexpr int max_programs = 128;                  // a program change carries 7 bits

// Option values are kept as text and parsed in keys_run. --midi-port sets midi as well, at run
// time.
struct KeysOptions {
    std::string source, patch, channel, midi_port, device, buffer_ms, hold_ms, log;
    bool midi = false;
};

// Prints "tarn: message" to standard error and passes the status back, so that a caller can write
// return fail(...).
int fail(int status, const std::string& message) {
    std::fprintf(stderr, "tarn: %s\n", message.c_str());
    return status;
}

// The window the sound device is bound to: the console's on Windows, none elsewhere.
void* sound_window() {
#if defined(_WIN32)
    // GetConsoleWindow gives null when the process has no console, and then the foreground window
    // is used.
    void* window = GetConsoleWindow();
    return window ? window : GetForegroundWindow();
#else
    return nullptr;
#endif
}

// SOURCE is a song image or a song source, told apart by content: an image passes
// the song check, and text holds no zero byte. Without SOURCE, the built-in song's
// source, whose patches have names.
bool load_song(const std::string& path, SongModel& song, std::string& name, std::string& error) {
    // An image that passes song_check is decoded directly. A file that fails the check but holds a
    // zero byte is reported with the check's reason. Anything else is parsed as source text.
    std::vector<uint8_t> bytes;
    Diagnostics diag;
    std::string_view text;
    if (path.empty()) {
        name = builtin_source_path;
        text = builtin_source_text;
    } else {
        // Reading stops at max_source_bytes.
        if (!input_load(path, max_source_bytes, name, bytes, error)) return false;
        const char* why = song_check(bytes.data(), bytes.size());
        if (!why) return image_decode(bytes.data(), bytes.size(), song, error);
        if (std::find(bytes.begin(), bytes.end(), uint8_t(0)) != bytes.end()) {
            error = name + ": " + why;
            return false;
        }
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    if (source_read(text, name, song, diag)) return true;
    for (const std::string& e : diag.errors) std::fprintf(stderr, "%s\n", e.c_str());
    // Each diagnostic has been printed above; the returned error only counts them, for example
    // "name: 2 errors".
    error = name + ": " + std::to_string(diag.errors.size()) + " error" + (diag.errors.size() == 1 ? "" : "s");
    return false;
}

// The channel set-ups the song makes: for each channel and for each patch, the
// program and controllers in force when its first note starts. The song's own
// sequencer and the engine find them: every tick runs, nothing is rendered, and
// after each tick that starts notes the engine's controllers are read.
struct SongSetups {
    bool channel_seen[song_channels] = {};
    // The eight controller bytes copied from the engine's channel_ctl. Byte 0 is read as the
    // program, and bytes 1 to 7 as controllers.
    uint8_t channel_controls[song_channels][8] = {};
    bool patch_seen[max_programs] = {};
    // The channel of the first note the song plays with each program.
    int patch_channel[max_programs] = {};
    uint8_t patch_controls[max_programs][8] = {};
};

// A tick observer that sets a bit in the uint32_t context for each channel with a note-on of
// nonzero velocity in the tick's stream. The bytes 0x91 0x3C 0x40 set bit 1, which is channel 2. A
// note-on with velocity 0 is not counted.
void note_on_channels(void* context, const SongPlayer&, const uint8_t* stream, uint32_t length) {
    uint32_t& channels = *static_cast<uint32_t*>(context);
    uint8_t status = 0;
    // Scanning stops at the end of the stream or at a 0xFD byte.
    for (uint32_t i = 0; i < length && stream[i] != 0xFD;) {
        // Running status: a data byte reuses the last status seen. Program change and channel
        // pressure carry one data byte, all other types two.
        if (stream[i] & 0x80) status = stream[i++];
        const uint8_t type = status & 0xF0;
        const uint32_t size = type == 0xC0 || type == 0xD0 ? 1 : 2;
        // A message that would run past the end of the stream ends the scan.
        if (i + size > length) break;
        if (type == 0x90 && stream[i + 1] > 0) channels |= 1u << (status & 0x0F);
        i += size;
    }
}

// The observer has to be installed before playing starts, so that the first tick is seen. The song
// is then ticked until it stops playing, with nothing rendered. For each channel and each program,
// the first tick that starts a note records the controllers. Afterwards the observer is removed
// and the player stopped.
void find_setups(SongPlayer& p, SongSetups& s) {
    uint32_t started = 0;
    p.tick_observer = note_on_channels;
    p.observer_context = &started;
    player_play(p, 0);
    while (p.play_state.load() == play_playing) {
        // Cleared before each tick so that the bits name only that tick's note starts.
        started = 0;
        player_tick(p);
        for (int c = 0; c < song_channels; ++c) {
            if (!(started >> c & 1)) continue;
            const uint8_t* controls = p.synth.channel_ctl[c];
            if (!s.channel_seen[c]) {
                s.channel_seen[c] = true;
                std::copy(controls, controls + 8, s.channel_controls[c]);
            }
            // The low 7 bits keep the program within the 128-entry arrays.
            const int program = controls[0] & 0x7F;
            if (!s.patch_seen[program]) {
                s.patch_seen[program] = true;
                s.patch_channel[program] = c;
                std::copy(controls, controls + 8, s.patch_controls[program]);
            }
        }
    }
    p.tick_observer = nullptr;
    player_stop(p, 0);
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Formats a port as "client:port", the same form --midi-port compares against.
std::string port_address(const MidiPort& port) { return std::to_string(port.client) + ":" + std::to_string(port.port); }

// --midi: connects the chosen port (client:port, or a part of its name), or all
// of them. False with a message and an exit status when that cannot be done.
bool open_midi(const KeysOptions& o, MidiInput& midi, int& status, std::string& error) {
    if (!o.midi_port.empty() && o.midi_port.find('/') != std::string::npos) {
        status = exit_no_sound;
        if (!midi_open_raw(midi, o.midi_port, error)) return false;
        std::printf("MIDI: reading %s\n", o.midi_port.c_str());
        return true;
    }
    status = exit_no_sound;
    if (!midi_open(midi, error)) {
        error = "no MIDI input: " + error;
        return false;
    }
    const std::vector<MidiPort> ports = midi_ports(midi);
    std::vector<const MidiPort*> chosen;
    for (const MidiPort& port : ports) {
        const std::string label = lower(port.client_name + " " + port.port_name);
        // An empty --midi-port takes every port. Otherwise a port is taken on an exact client:port
        // match or when the value is a case-insensitive part of "client port".
        if (o.midi_port.empty() || o.midi_port == port_address(port) || label.find(lower(o.midi_port)) != std::string::npos)
            chosen.push_back(&port);
    }
    // Every port is listed, with the chosen ones marked, so that a failed match can point to the
    // list.
    for (const MidiPort& port : ports) {
        const bool take = std::find(chosen.begin(), chosen.end(), &port) != chosen.end();
        std::printf("MIDI port %s  %s / %s%s\n", port_address(port).c_str(), port.client_name.c_str(),
                    port.port_name.c_str(), take ? "  (connected)" : "");
    }
    if (!o.midi_port.empty() && chosen.empty()) {
        status = exit_usage;
        error = "no MIDI port matches '" + o.midi_port + "'" +
                (ports.empty() ? std::string(": there are none") : "; the ports are listed above");
        return false;
    }
    // Stops at the first port that fails to connect, keeping exit_no_sound as the status.
    for (const MidiPort* port : chosen)
        if (!midi_connect(midi, *port, error)) return false;
    // Having no ports is not a failure: the own port is printed so that another program can
    // connect to it.
    if (ports.empty())
        std::printf("MIDI: no keyboard to connect yet; other programs can connect to port %d:%d (tarn keys)\n",
                    midi.own_client, midi.own_port);
    return true;
}

// The messages of one key go to the engine together: the stream thread sees them
// all or none, so they reach the engine in one stream.
void send_waiting(KeysPlayer& k, KeysEngine& e) {
    if (k.out.empty()) return;
    // push_all returns how many bytes it took. Only those are erased, and the rest stay in k.out
    // for the next call.
    const uint32_t sent = e.input.push_all(k.out.data(), uint32_t(k.out.size()));
    k.out.erase(k.out.begin(), k.out.begin() + std::ptrdiff_t(sent));
}

struct LatencyLog {
    // Stays null without --log, and then records are only timed.
    std::FILE* file = nullptr;
    // Each entry is a key-to-sound time in milliseconds.
    std::vector<double> ms;  // of every stream a key caused
};

void take_log(KeysEngine& e, LatencyLog& log) {
    // Drains the engine's log queue. A record with a zero key_ns was not caused by a key, so it is
    // written but not timed. A key_ns-to-heard_ns gap of 23,400,000 ns adds 23.4 ms.
    while (const KeysLogRecord* r = e.log.front()) {
        if (r->key_ns) log.ms.push_back(double(r->heard_ns - r->key_ns) / 1e6);
        if (log.file) std::fprintf(log.file, "%s\n", keys_log_line(*r, e.start_ns).c_str());
        e.log.pop();
    }
}

// Takes ms by value and sorts its own copy. The median is element size/2, the upper middle one for
// an even count. ms must not be empty, which both callers check.
std::string latency_summary(std::vector<double> ms, uint32_t buffer_frames, uint32_t dropouts) {
    std::sort(ms.begin(), ms.end());
    char line[240];
    std::snprintf(line, sizeof line,
                  "from key to sound: %.1f ms median, %.1f to %.1f ms over %zu key events (device buffer %.1f ms, %u "
                  "dropout%s)",
                  ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), double(buffer_frames) * 1000.0 / live_rate,
                  dropouts, dropouts == 1 ? "" : "s");
    return line;
}

// The order matters. The song is loaded, encoded and scanned for set-ups before the player is
// reset for live use. The engine gets the first patch's messages before the device opens. The
// device is closed before the final log drain and summary.
int keys_run(const KeysOptions& o) {
    // ---- the song, its patches and their set-ups ----
    SongModel song;
    std::string name, error;
    if (!load_song(o.source, song, name, error)) return fail(exit_usage, error);
    // A song with more than 128 patches offers only the first 128.
    const int count = int(std::min<uint32_t>(model_patch_count(song), max_programs));
    if (count == 0) return fail(exit_usage, name + ": the song has no patch to play");
    std::vector<uint8_t> image;
    // Source and decoded images alike are encoded again, because the player reads only an image.
    if (!image_encode(song, image, error)) return fail(exit_usage, name + ": " + error);
    auto player = std::make_unique<SongPlayer>();
    SongPlayer& p = *player;
    player_init(p, 1000);
    if (!player_open(p, image.data(), tool_rate)) return fail(exit_usage, name + ": refused by the reader");
    auto setups = std::make_unique<SongSetups>();
    // Allocated on the heap because of its per-program arrays.
    find_setups(p, *setups);

    KeysPlayer k;
    int lock_channel = -1;
    if (!o.channel.empty()) {
        uint64_t n = 0;
        // The CLI check already limits --channel to 1 to song_channels, so lock_channel is a valid
        // 0-based index.
        parse_decimal(o.channel, song_channels, n);
        lock_channel = int(n) - 1;
        // A channel where no note starts has no recorded controllers to play with.
        if (!setups->channel_seen[lock_channel])
            return fail(exit_usage, name + ": channel " + o.channel +
                                        " plays no notes, so nothing sets it up; --patch plays a patch by itself");
    }
    for (int i = 0; i < count; ++i) {
        KeysPatch kp;
        // A decoded image may carry no patch names, and then the patch is called "patch" plus its
        // number.
        kp.name = size_t(i) < song.patches.size() && !song.patches[size_t(i)].name.empty()
                      ? song.patches[size_t(i)].name
                      : "patch" + std::to_string(i);
        kp.program = i;
        // Under --channel every patch plays with that channel's controllers; else a
        // patch plays with those of the first note the song plays with it, or with
        // the engine's own (controller 7 at 127, the others 0) if it plays none.
        const uint8_t* controls = nullptr;
        if (lock_channel >= 0) {
            kp.channel = lock_channel;
            controls = setups->channel_controls[lock_channel];
        } else if (setups->patch_seen[i]) {
            kp.channel = setups->patch_channel[i];
            controls = setups->patch_controls[i];
        }
        // Only controllers 1 to 7 are copied; byte 0 is left out.
        if (controls) std::copy(controls + 1, controls + 8, kp.controls + 1);
        else kp.controls[7] = 127;
        k.patches.push_back(kp);
    }
    // Under --channel, playing starts with the program that channel had at its first note;
    // otherwise with patch 0.
    int first = lock_channel >= 0 ? (setups->channel_controls[lock_channel][0] & 0x7F) : 0;
    if (!o.patch.empty()) {
        first = -1;
        // Names are matched first, and with duplicate names the last one wins. Only when no name
        // matches is the value read as a number from 0 to count-1.
        for (int i = 0; i < count; ++i)
            if (k.patches[size_t(i)].name == o.patch) first = i;
        uint64_t number = 0;
        if (first < 0 && parse_decimal(o.patch, uint64_t(count - 1), number)) first = int(number);
        if (first < 0) {
            std::string names;
            for (const KeysPatch& kp : k.patches) names += (names.empty() ? "" : ", ") + kp.name;
            return fail(exit_usage, name + " has no patch '" + o.patch + "'; its patches: " + names);
        }
    }
    // The locked channel's program can be a patch the song does not have, and then patch 0 is
    // used.
    if (first >= count) first = 0;

    uint64_t buffer_ms = default_buffer_ms, hold_ms = default_hold_ms;
    // The CLI checks already bound both values, so the parse results are not tested again.
    if (!o.buffer_ms.empty()) parse_decimal(o.buffer_ms, 1000, buffer_ms);
    if (!o.hold_ms.empty()) parse_decimal(o.hold_ms, 60000, hold_ms);
    // Milliseconds to nanoseconds: 700 becomes 700,000,000.
    k.hold_ns = int64_t(hold_ms) * 1000000;
    k.velocity_level = keys_default_velocity_level;

    // ---- where keys come from ----
#if defined(_WIN32)
    const int key_fd = 0;
#else
    const int key_fd = STDIN_FILENO;
#endif
    // Without a terminal only MIDI can play, so the command refuses to run unless --midi is given.
    const bool terminal = term_is_terminal_fd(key_fd);
    if (!terminal && !o.midi)
        return fail(exit_usage, "keys: the computer keyboard is read from a terminal, and standard input is not "
                                "one; --midi plays from a MIDI keyboard");
    MidiInput midi;
    if (o.midi) {
        int status = exit_ok;
        if (!open_midi(o, midi, status, error)) {
            // Closing is done even when opening stopped partway.
            midi_close(midi);
            return fail(status, error);
        }
    }
    LatencyLog log;
    if (!o.log.empty()) {
        log.file = std::fopen(o.log.c_str(), "w");
        if (!log.file) {
            midi_close(midi);
            return fail(exit_write, o.log + ": cannot be written");
        }
        std::fprintf(log.file, "# frame ms stream (the engine frame it came before, when it was sent, its bytes: status "
                               "9n Bn Cn for channel n+1); # ms from the key to its sound\n");
    }

    // ---- the engine, fresh, with the song's globals and the patch's channel set up ----
    player_reset(p);
    // The engine shares the player's synth, which was reset after find_setups had ticked through
    // the song.
    synth_set_meter_mode(p.synth, 1);  // mean-square meters, as tarn play shows them
    auto engine = std::make_unique<KeysEngine>();
    KeysEngine& e = *engine;
    e.synth = &p.synth;
    e.start_ns = live_clock_ns();
    // Any messages that selecting the first patch leaves in k.out are sent before the device
    // opens, so the first rendered frames already have the set-up.
    keys_select_patch(k, first, e.start_ns, false);
    send_waiting(k, e);

    // With "none", a clock device drives the engine in real time without sound.
    const bool none = o.device == "none";
    const LiveDevice& device = none ? clock_live_device() : platform_live_device();
    // The buffer in frames, with integer division: buffer_ms * live_rate / 1000.
    const uint32_t buffer_frames = uint32_t(buffer_ms * live_rate / 1000);
    auto out = std::make_unique<LiveOutput>();
    // The engine's address is the callbacks' context, so e must outlive the output; live_close
    // runs before it goes out of scope.
    if (!live_open(*out, device, none ? "" : o.device.c_str(), buffer_frames, sound_window(), keys_render_callback,
                   keys_written, reinterpret_cast<uintptr_t>(&e))) {
        midi_close(midi);
        if (log.file) std::fclose(log.file);
        // An empty failure text is replaced by a generic reason.
        const char* why = device.failure_text();
        return fail(exit_no_sound, std::string("no sound device: ") + (*why ? why : "it could not be opened") +
                                       " (--device none plays without sound)");
    }

    // Ctrl-C is caught and turned into a quit inside the loop, so that releases and tails still
    // play out.
    interrupt_catch();
    KeyInput keys;
    keys_open(keys, key_fd);
    StatusLine line;
    line.out = stdout;
    const bool show = term_is_terminal(stdout);
    // The help line is printed only when standard output is a terminal and the keys are read raw.
    if (show && keys.raw) std::printf("%s\n", keys_help_line().c_str());

    // ---- playing ----
    int status = exit_ok;
    double last_latency = -1;
    int64_t next_draw = live_clock_ns();
    // Zero until everything sent after quitting has reached the engine.
    int64_t quit_at = 0;  // when everything sent had reached the engine
    bool released = false;
    bool midi_end_told = false;
    MidiParser parser;
    for (;;) {
        int64_t now = live_clock_ns();
        // Reads every waiting character without blocking, with a timeout of 0.
        for (int code; (code = keys_read_char(keys, 0)) != key_code_none;) keys_press(k, code, now);
        uint8_t bytes[256];
        // The MIDI bytes go through the parser one at a time, and each complete message is passed
        // to keys_midi.
        for (size_t n; (n = midi_read(midi, bytes, sizeof bytes)) > 0;) {
            for (size_t i = 0; i < n; ++i) {
                uint8_t message[3];
                int length = 0;
                if (midi_parse(parser, bytes[i], message, length)) keys_midi(k, message, length, now);
            }
        }
        if (interrupt_requested()) k.quit = true;
        // Releases the notes whose hold time has run out.
        keys_expire(k, now);
        send_waiting(k, e);
        take_log(e, log);
        if (!log.ms.empty()) last_latency = log.ms.back();
        // A failed device ends the loop with exit_no_sound.
        if (live_failed(*out)) {
            status_keep(line);
            const char* why = device.failure_text();
            std::fprintf(stderr, "tarn: the sound device failed: %s\n", *why ? why : "no reason given");
            status = exit_no_sound;
            break;
        }
        if (k.quit) {
            // Everything sent reaches the engine (and the log), the releases too;
            // then the release tails sound out, for a while.
            if (!released) {
                released = true;
                // The released flag makes the release of every note happen only once.
                keys_release_all(k, now, true);
                send_waiting(k, e);
            }
            // Sent means nothing is left in k.out and the engine's input queue is empty.
            const bool sent = k.out.empty() && !e.input.front();
            if (sent && !quit_at) quit_at = now;
            // Quitting waits until no voice sounds, or at most tail_wait_ns after everything was
            // sent.
            if (sent && (e.voices.load() == 0 || now - quit_at >= tail_wait_ns)) break;
        }
        // The end of MIDI input is shown once, as a notice lasting 3 seconds.
        if (midi.ended && !midi_end_told) {
            midi_end_told = true;
            k.notice = "MIDI input ended";
            k.notice_until = now + 3000000000;
        }
        if (show && now >= next_draw) {
            KeysStatus st = keys_take_status(e);
            st.latency_ms = last_latency;
            st.dropouts = device.dropouts();
            status_show(line, keys_status_line(k, st, now));
            next_draw = now + status_interval_ns;
        }
        // Sleeps until the next redraw, or 200 ms when nothing is drawn, or the next hold expiry,
        // whichever comes first. While quitting it sleeps at most 10 ms so that the drain is
        // checked often.
        int64_t until = std::min(show ? next_draw : now + status_interval_ns, keys_next_expiry(k));
        if (k.quit) until = std::min(until, now + 10000000);
        const int64_t wait_ns = until > now ? until - now : 0;
        // Rounded up to whole milliseconds, so 1.2 ms waits 2 and a wait never ends before its
        // deadline.
        keys_wait(keys, midi.fds, midi.fd_count, int((wait_ns + 999999) / 1000000));
    }

    // Read before live_close, while the device is still open.
    const uint32_t dropouts = device.dropouts(), granted = device.buffer_frames();
    live_close(*out);
    keys_close(keys);
    if (show) {
        KeysStatus st = keys_take_status(e);
        st.latency_ms = last_latency;
        st.dropouts = dropouts;
        status_show(line, keys_status_line(k, st, live_clock_ns()));
        status_keep(line);
    }
    // Collects the records of the last callbacks before the device closed.
    take_log(e, log);
    midi_close(midi);
    if (!log.ms.empty()) std::printf("%s\n", latency_summary(log.ms, granted, dropouts).c_str());
    if (log.file) {
        if (!log.ms.empty()) std::fprintf(log.file, "# %s\n", latency_summary(log.ms, granted, dropouts).c_str());
        if (e.lost_log_records.load()) std::fprintf(log.file, "# %u streams not logged\n", e.lost_log_records.load());
        // A close failure is reported only when nothing failed before it.
        if (std::fclose(log.file) != 0 && status == exit_ok) status = fail(exit_write, o.log + ": write error");
    }
    return status;
}

}  // namespace

// --midi-port turns on --midi only when the action runs, after parsing.
CommandAction keys_command(CLI::App& app) {
    auto o = std::make_shared<KeysOptions>();
    CLI::App* c = app.add_subcommand("keys", "play one patch of a song live from the computer keyboard or a MIDI "
                                             "keyboard, with the song's effects; a status line shows levels");
    c->footer(
        "Keys: the middle row of letters plays the white keys, the row above the black keys between them, an "
        "octave and a half from C to F:\n"
        "     w e   t y u   o p\n"
        "    a s d f g h j k l ; '\n"
        "z and x shift the octave (the key a starts at C4, 261.6 Hz), c and v the velocity, [ and ] choose the "
        "patch, space switches sustain on and off, Esc or Ctrl-C quits.\n"
        "A terminal reports key presses but no releases: a note sounds while its key repeats (a key held down "
        "repeats) and --hold milliseconds after a single press; with sustain on, until sustain goes off.\n"
        "Each patch plays on the channel of the first note the song plays with it, with the program and "
        "controllers 1 to 7 the song gives that channel then.");
    c->add_option("SOURCE", o->source,
                  "song source or song image file (default: the source of the built-in song)");
    auto* patch = c->add_option("--patch", o->patch, "the patch to start with, by name or program number (default: 0)")
                      ->type_name("NAME");
    // --channel cannot be combined with --patch, because it chooses the starting patch itself.
    c->add_option("--channel", o->channel,
                  "play on channel N as the song sets it up at its first note, starting with its patch; [ and ] "
                  "then change the program on that channel")
        ->type_name("N")
        ->check(decimal_whole(1, song_channels))
        ->excludes(patch);
    c->add_flag("--midi", o->midi,
                "also play from MIDI keyboards: lists the ports of ALSA's sequencer and connects the readable ones "
                "(MIDI note n plays at its pitch; velocity and controllers 1 to 7 pass through; controller 64 "
                "is sustain, a program change chooses the patch)");
    c->add_option("--midi-port", o->midi_port,
                  "connect only this port (--midi is then implied): client:port as listed, a part of its name, "
                  "or a raw MIDI device or named pipe to read (a path, such as /dev/snd/midiC1D0)")
        ->type_name("PORT");
    c->add_option("--device", o->device,
                  "ALSA device to play through (default: default); none: no sound, the engine runs in real "
                  "time all the same (with --log, to see what a keyboard sends)")
        ->type_name("NAME");
    c->add_option("--buffer", o->buffer_ms, "the sound device's buffer in milliseconds (default: " +
                                                std::to_string(default_buffer_ms) + ")")
        ->type_name("MS")
        ->check(decimal_whole(3, 1000));
    c->add_option("--hold", o->hold_ms, "how long a single key press sounds, in milliseconds; above the terminal's "
                                        "key repeat delay (default: " + std::to_string(default_hold_ms) + ")")
        ->type_name("MS")
        ->check(decimal_whole(50, 60000));
    c->add_option("--log", o->log, "write every event stream the engine receives to FILE: the engine frame it "
                                   "came before, the milliseconds since the start, its bytes in hex as tarn ticks "
                                   "prints them, and for a key the milliseconds from the key to its sound")
        ->type_name("FILE");
    return [o] {
        if (!o->midi_port.empty()) o->midi = true;
        return keys_run(*o);
    };
}
