// tarn play: plays a song through the sound device, as the player does, with a
// status line and keys on a terminal.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "command.h"
#include "play_session.h"
#include "play_watch.h"
#include "song_facts.h"
#include "song_file.h"
#include "terminal.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

constexpr int32_t max_start_ms = 48695774;  // the player's positions are signed 32-bit frame counts

// Start and range values are kept as text: an empty string means the option was not given, and
// error messages quote the value as typed.
struct PlayOptions {
    std::string song, start_ms, from, to;
    bool loop = false, watch = false;
    ChannelSelection channels;
};

// Checks the options, opens the song, works out the start frame, starts the player, fills the
// PlaySession and, with --watch, the watch, then hands over to play_session_run.
int play_run(const PlayOptions& o) {
    if (!o.start_ms.empty() && !o.from.empty()) return fail(exit_usage, "give --start-ms or --from, not both");
    if (o.watch && (o.song.empty() || o.song == "-"))
        return fail(exit_usage, "--watch plays a song file and watches it: name one (not standard input, not the "
                                "built-in song)");
    // Kept by the watch while a later version plays: the player reads the image in place.
    auto song_ptr = std::make_unique<SongFile>();
    // Both the song and its facts live on the heap so that --watch can take ownership of them and
    // keep the image the player reads in place.
    auto facts_ptr = std::make_unique<SongFacts>();
    SongFile& song = *song_ptr;
    SongFacts& facts = *facts_ptr;
    auto player = song_open(o.song, song, {tool_rate, &facts});
    if (!player) return exit_usage;
    BarRange range;
    std::string error;
    // --from and --to become frames here; an unknown bar or a bad range is a usage error.
    if (!song_bar_range(facts, o.from, o.to, range, error)) return fail(exit_usage, error);
    uint64_t start = range.start_frame;
    if (!o.start_ms.empty()) {
        // The result is not checked because the option's CLI check has already held the value to
        // 0..max_start_ms. At a rate of 44100, 1500 ms becomes 1500 * 44100 / 1000 = 66150 frames.
        parse_decimal(o.start_ms, max_start_ms, start);
        start = start * uint64_t(tool_rate) / 1000;
    }
    // player_play takes an int32_t frame, so a bar far into a long song can lie beyond what it
    // accepts.
    if (start > uint64_t(INT32_MAX)) return fail(exit_usage, "--from " + o.from + " lies beyond the player's reach");
    SongPlayer& p = *player;
    p.silenced_channels = channel_selection_mask(o.channels);
    player_play(p, int32_t(start));
    // A start past the song's last event leaves the player not playing, which is reported with the
    // place of that event.
    if (start > 0 && !player_is_playing(p))
        return fail(exit_usage, (o.from.empty() ? "--start-ms " + o.start_ms : "--from " + o.from) +
                                    " lies beyond the end of the song: its last event is at " +
                                    song_place(facts, facts.last_event_frame));
    synth_set_meter_mode(p.synth, 1);  // mean-square meters, as the player program sets them

    auto output = std::make_unique<AudioOutput>();
    PlaySession s;
    s.player = &p;
    s.output = output.get();
    s.facts = &facts;
    s.loop = o.loop;
    // Looping restarts at the range's start, the beginning or --from, not at --start-ms.
    s.start_frame = range.start_frame;
    s.range_end = range.has_end;
    // The song ends at its length or at its last event, whichever is later.
    const uint64_t end = facts.length_frames > facts.last_event_frame ? facts.length_frames : facts.last_event_frame;
    s.end_frame = range.has_end ? range.end_frame : end;
    s.position.store(uint32_t(start));
    PlayWatch watch;
    if (o.watch) {
        watch.path = o.song;
        watch.from = o.from;
        watch.to = o.to;
        // The watch takes over the song and facts, so song and facts must not be used after this
        // point; the idle hook also keeps the session going past the song's end.
        watch.song = std::move(song_ptr);
        watch.facts = std::move(facts_ptr);
        if (!play_watch_open(watch, error)) return fail(exit_usage, error);
        s.idle = play_watch_idle;
        s.idle_context = &watch;
    }
#if defined(_WIN32)
    const int key_fd = 0;
#else
    const int key_fd = STDIN_FILENO;
#endif
    // A watch session answers a save soon, so it plays through the device's short buffer.
    const SoundDevice& device = o.watch ? platform_short_sound_device() : platform_sound_device();
    // end is passed as the length shown on the status line, even when --to ends the range earlier.
    return play_session_run(s, device, term_sound_window(), key_fd, stdout, end);
}

}  // namespace

// CLI11 writes the parsed values into the shared PlayOptions, and the returned action reads them
// only when the command runs.
CommandAction play_command(CLI::App& app) {
    auto o = std::make_shared<PlayOptions>();
    CLI::App* c = app.add_subcommand(
        "play", "play the song through the sound device; on a terminal a status line shows position, tempo, "
                "voices and levels, and keys control it: space pauses, left and right seek 10 s, q or Enter "
                "(or Ctrl-C) fades out and stops");
    c->add_option("SONG", o->song, "song image or song source file, - for standard input (default: the built-in song)");
    c->add_option("--start-ms", o->start_ms, "start T milliseconds into the song")
        ->type_name("T")
        ->check(decimal_whole(0, max_start_ms));
    add_bar_options(*c, o->from, o->to);
    c->add_flag("--loop", o->loop,
                "start again at the end of the song, or of bar --to, from the beginning or from --from");
    c->add_flag("--watch", o->watch,
                "load the song file again after every save (a source is built again) and go on with the new "
                "version from the same place in the song; a build error shows on the status line while the last "
                "good version plays on. Playing does not end with the song: q stops");
    add_channel_options(*c, o->channels);
    return [o] { return play_run(*o); };
}
