// Test harness for the player: a heap-allocated SongPlayer with a tick observer
// that records every stream, the song time and the frame at which it ran.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"

struct TickRecord {
    uint32_t song_time;
    uint64_t frame;  // frames rendered before the tick (fast-forward: skipped position)
    bool fast_forward;
    std::vector<uint8_t> stream;
};

struct PlayerHarness {
    std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();
    std::vector<uint8_t> image;
    std::vector<TickRecord> ticks;
    uint64_t rendered = 0;  // frames delivered by render() so far
    bool in_render = false;

    explicit PlayerHarness(std::vector<uint8_t> song, int32_t rate = 44100) : image(std::move(song)) {
        SongPlayer& p = *player;
        p.tick_observer = &PlayerHarness::observe;
        p.observer_context = this;
        player_init(p, 1000);
        open_result = player_open(p, image.data(), rate);
    }
    int32_t open_result = 0;

    SongPlayer& p() { return *player; }

    // Renders `frames` frames in calls of at most `block` frames.
    std::vector<float> render(uint64_t frames, uint32_t block = 944, int32_t add = 0) {
        std::vector<float> out(2 * frames);
        uint64_t done = 0;
        while (done < frames) {
            uint32_t n = uint32_t(frames - done < block ? frames - done : block);
            in_render = true;
            player_render(*player, out.data() + 2 * done, n, add);
            in_render = false;
            done += n;
            rendered += n;
        }
        return out;
    }

    static void observe(void* ctx, const SongPlayer& p, const uint8_t* stream, uint32_t length) {
        auto* h = static_cast<PlayerHarness*>(ctx);
        TickRecord r;
        r.song_time = p.current_time;
        r.fast_forward = !h->in_render;
        r.frame = h->in_render ? h->rendered + p.tick_frame : p.tick_frame;
        r.stream.assign(stream, stream + length);
        h->ticks.push_back(std::move(r));
    }
};

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}
