// tarn ticks: every tick from the start of the song, with the frame it falls on,
// its song time and the event stream the engine receives. The stream's bytes are
// printed as they are, so a status byte carries engine channel n (0x90 + n, ...),
// which users call channel n + 1; the header line says so.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "command.h"
#include "song_file.h"

namespace {

constexpr uint32_t block_frames = 944;  // about one pass of the output thread

struct TicksOptions {
    std::string song;
    std::string limit;
};

struct TickPrinter {
    uint64_t rendered = 0;  // frames delivered before the current render call
    uint64_t printed = 0;
    uint64_t limit = 0;     // 0: no limit
};

void print_tick(void* ctx, const SongPlayer& p, const uint8_t* stream, uint32_t length) {
    auto* t = static_cast<TickPrinter*>(ctx);
    if (t->limit && t->printed >= t->limit) return;
    std::printf("%llu %u", (unsigned long long)(t->rendered + p.tick_frame), p.current_time);
    for (uint32_t i = 0; i < length; ++i) std::printf(" %02X", stream[i]);
    std::printf("\n");
    ++t->printed;
}

int ticks_run(const TicksOptions& o) {
    SongFile song;
    auto p = song_open(o.song, song);
    if (!p) return exit_usage;
    TickPrinter t;
    if (!o.limit.empty()) parse_decimal(o.limit, UINT64_MAX, t.limit);
    p->tick_observer = print_tick;
    p->observer_context = &t;
    player_play(*p, 0);
    std::vector<float> buf(2 * block_frames);
    std::printf("# frame song-time stream (status bytes 9n Bn Cn En: channel n+1, n in hex)\n");
    while (p->play_state.load() == play_playing && !(t.limit && t.printed >= t.limit)) {
        player_render(*p, buf.data(), block_frames, 0);
        t.rendered += block_frames;
    }
    return std::fflush(stdout) == 0 ? exit_ok : exit_write;
}

}  // namespace

CommandAction ticks_command(CLI::App& app) {
    auto o = std::make_shared<TicksOptions>();
    CLI::App* c = app.add_subcommand("ticks", "one line per tick from the start of the song: frame, song time "
                                              "in ticks, stream bytes in hex (a status byte 9n, Bn, Cn or En "
                                              "belongs to channel n+1)");
    c->add_option("SONG", o->song, "song image or song source file, - for standard input (default: the built-in song)");
    c->add_option("--limit", o->limit, "stop after N ticks")->type_name("N")->check(decimal_whole(1, UINT64_MAX));
    return [o] { return ticks_run(*o); };
}
