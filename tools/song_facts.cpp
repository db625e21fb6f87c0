#include "song_facts.h"

#include <cstdio>

namespace {

// The tick at or before the song's length that is nearest to it, as the
// fast-forward of player_play reaches it.
struct LengthWalk {
    uint32_t length_ticks;
    bool seen = false;
    uint64_t frame = 0;          // where that tick fell
    uint32_t time = 0;           // its song time
    uint32_t quarter_len = 0;    // the tempo in force from it on
    uint32_t remainder = 0;      // the tick-length remainder accumulated before it
    uint64_t last_frame = 0;     // the last tick of all
    uint32_t last_time = 0;
};

void observe_tick(void* context, const SongPlayer& p, const uint8_t*, uint32_t) {
    auto& w = *static_cast<LengthWalk*>(context);
    w.last_frame = p.tick_frame;
    w.last_time = p.current_time;
    if (p.current_time > w.length_ticks) return;
    w.seen = true;
    w.frame = p.tick_frame;
    w.time = p.current_time;
    w.quarter_len = p.quarter_len;
    w.remainder = p.tick_remainder;
}

}  // namespace

bool song_facts(const SongFile& song, SongFacts& facts, int32_t rate) {
    facts = SongFacts{};
    facts.rate = rate;
    auto p = song_open_player(song, rate);
    if (!p) return false;
    const SongView& v = p->view;
    facts.length_ticks = v.song_length;
    if (v.global_count > 0) facts.first_tempo = read_u32(v.global_records + 3 * size_t(v.global_count));

    LengthWalk w;
    w.length_ticks = v.song_length;
    w.quarter_len = uint32_t(rate) * 5000u;  // the player's tempo before any record
    p->tick_observer = observe_tick;
    p->observer_context = &w;
    player_play(*p, -1);  // a negative time fast-forwards through every tick of the song

    // From the last tick at or before the length to the length, with the player's
    // own tick-length arithmetic: quotient, and one more frame when the 32-bit
    // remainder accumulator wraps.
    const uint64_t product = uint64_t(v.song_length - w.time) * w.quarter_len;
    uint64_t frames = product / v.division_x10000;
    const uint32_t r = uint32_t(product % v.division_x10000);
    if (uint32_t(w.remainder + r) < w.remainder) ++frames;
    facts.length_frames = w.frame + frames;
    facts.last_event_time = w.last_time;
    facts.last_event_frame = w.last_frame;

    for (int c = 0; c < song_channels; ++c) {
        const ChannelView& ch = v.channels[c];
        ChannelFacts& f = facts.channels[c];
        uint8_t key = 0, velocity = 0;
        for (uint32_t i = 0; i < ch.note_count; ++i) {
            key = uint8_t(key + ch.notes[3 * size_t(ch.note_count) + i]);
            velocity = uint8_t(velocity + ch.notes[4 * size_t(ch.note_count) + i]);
            if (velocity == 0) continue;
            if (f.notes == 0 || key < f.lowest_key) f.lowest_key = key;
            if (f.notes == 0 || key > f.highest_key) f.highest_key = key;
            ++f.notes;
        }
    }
    return true;
}

uint64_t frames_to_ms(uint64_t frames, int32_t rate) { return frames * 1000 / uint64_t(rate); }

std::string format_time_ms(uint64_t frames, int32_t rate) {
    const uint64_t ms = frames_to_ms(frames, rate);
    char text[40];
    std::snprintf(text, sizeof text, "%02llu:%02llu.%03llu", (unsigned long long)(ms / 60000),
                  (unsigned long long)(ms / 1000 % 60), (unsigned long long)(ms % 1000));
    return text;
}

std::string format_time(uint64_t frames, int32_t rate) {
    const uint64_t s = frames / uint64_t(rate);
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
    return text;
}
