// The page's engine: one player and its song behind a flat C interface that the
// audio worklet calls. Everything lives in static storage except the song image,
// whose room is taken when a song is loaded, never while it plays.
//
// A new song is checked before the one playing is let go, so a bad file leaves the
// player as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/song_check.h"
#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/units/lfo.h"

namespace {

constexpr int32_t rate = 44100;
constexpr uint32_t max_block_frames = 4096;

SongPlayer g_player;
uint8_t* g_song = nullptr;     // the open song's image when it came from a file
uint8_t* g_pending = nullptr;  // a loaded file waiting for web_open_song
uint32_t g_pending_size = 0;
uint32_t g_song_frames = 0;    // frame of the song's last tick
double g_position = 0;         // frames from the song's start to the next rendered frame
uint32_t g_mute = 0;
float g_block[2 * max_block_frames];
float g_meters[2 * song_channels + 2];
int32_t g_voices[song_channels + 1];
char g_reason[256];

void note_last_tick(void* context, const SongPlayer& p, const uint8_t*, uint32_t) {
    *static_cast<uint32_t*>(context) = p.tick_frame;
}

// Opens an image that passed the bounded check and finds the frame of its last
// tick: a fast-forward to the largest target runs every tick without rendering.
bool open_image(const uint8_t* image) {
    player_init(g_player, 1000);
    if (!player_open(g_player, image, rate)) return false;
    uint32_t last = 0;
    g_player.tick_observer = note_last_tick;
    g_player.observer_context = &last;
    player_play(g_player, -1);  // negative: a target beyond every song's end
    g_player.tick_observer = nullptr;
    g_player.observer_context = nullptr;
    player_stop(g_player, 0);
    g_song_frames = last;
    g_position = 0;
    return true;
}

}  // namespace

extern "C" {

// Room for a song file of size bytes, to be filled by the caller and then opened
// with web_open_song. Null when there is no memory for it.
uint8_t* web_song_buffer(uint32_t size) {
    std::free(g_pending);
    g_pending = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    g_pending_size = g_pending ? size : 0;
    return g_pending;
}

// Opens the file placed in the song buffer. Null on success; otherwise the reason
// the image was refused, and the song that was open stays open.
const char* web_open_song() {
    if (!g_pending) return "no song was loaded";
    if (const char* why = song_check(g_pending, g_pending_size)) {
        std::strncpy(g_reason, why, sizeof g_reason - 1);
        std::free(g_pending);
        g_pending = nullptr;
        return g_reason;
    }
    player_close(g_player);
    std::free(g_song);
    g_song = g_pending;
    g_pending = nullptr;
    if (!open_image(g_song)) return "the song reader refused the image";
    return nullptr;
}

const char* web_open_embedded() {
    player_close(g_player);
    std::free(g_song);
    g_song = nullptr;
    if (!open_image(song_image)) return "the song reader refused the image";
    return nullptr;
}

// A fixed sample-and-hold seed makes what the page plays repeatable; call it
// before web_play.
void web_fix_seed(int32_t enabled, uint32_t seed) { lfo_fix_seed(enabled != 0, seed); }

void web_play(int32_t ms) {
    player_play(g_player, ms);
    g_position = double(int64_t(ms) * rate / 1000);
}

void web_stop(int32_t fade_ms) { player_stop(g_player, fade_ms); }

// Bit c silences channel c from the next engine frame on.
void web_set_mute(uint32_t mask) { g_mute = mask; }

// Renders frames (at most 4096) and returns them interleaved, left then right.
float* web_render(uint32_t frames) {
    if (frames > max_block_frames) frames = max_block_frames;
    const bool sounding = g_player.is_open.load() == 1 && g_player.play_state.load() != play_stopped;
    synth_set_channel_mute(g_player.synth, g_mute);  // synth_init clears it at every rewind
    player_render(g_player, g_block, frames, 0);
    if (sounding) g_position += frames;
    return g_block;
}

// 0 stopped, 1 finished (the engine still sounds), 2 playing; -1 with no song.
int32_t web_state() { return g_player.is_open.load() == 1 ? g_player.play_state.load() : -1; }
int32_t web_fading() { return g_player.fade_step.load() != 0.0f; }
double web_position_frames() { return g_position; }
uint32_t web_song_frames() { return g_song_frames; }

// The engine's meters: 16 channel pairs then the master pair (mean square).
float* web_meters() {
    for (int c = 0; c < song_channels; ++c)
        synth_get_channel_meter(g_player.synth, c, &g_meters[2 * c], &g_meters[2 * c + 1]);
    synth_get_main_meter(g_player.synth, &g_meters[2 * song_channels], &g_meters[2 * song_channels + 1]);
    return g_meters;
}

// Voices owned by each channel, then the total.
int32_t* web_voice_counts() {
    synth_get_voice_counts(g_player.synth, g_voices);
    return g_voices;
}

}  // extern "C"
