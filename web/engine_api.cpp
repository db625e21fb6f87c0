// The page's engine: one player and its song behind a flat C interface that the
// audio worklet calls. Everything lives in static storage except the song image,
// whose room is taken when a song is loaded, never while it plays.
//
// A new song is checked before the one playing is let go, so a bad file leaves the
// player as it was. The player counts time in frames, so a start or a loop can
// fall on any frame (a bar's first), as `tarn render --from` starts there.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "authoring/song_model.h"
#include "format/song_check.h"
#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/units/lfo.h"

namespace {

constexpr int32_t rate = 44100;
constexpr uint32_t max_block_frames = 4096;

SongPlayer g_player;
uint8_t* g_song = nullptr;     // the open song's image (a copy of the embedded one)
uint32_t g_song_size = 0;
uint8_t* g_pending = nullptr;  // a loaded file waiting for web_open_song
uint32_t g_pending_size = 0;
uint32_t g_song_frames = 0;    // frame of the song's last tick
double g_position = 0;         // frames from the song's start to the next rendered frame
uint32_t g_mute = 0;
uint32_t g_loop_start = 0, g_loop_end = 0;  // a loop over [start, end) while end > start
// Notes played live (the page's keyboard, MIDI inputs): messages waiting for the
// next render, and whether the engine runs for them while the song is stopped.
constexpr uint32_t live_bytes = 256;
uint8_t g_live[live_bytes + 1];
uint32_t g_live_length = 0;
bool g_live_engine = false;
uint32_t g_live_waiting = 0;   // messages in g_live
uint32_t g_live_messages = 0;  // handed to the engine since the song was opened
float g_block[2 * max_block_frames];
float g_meters[2 * song_channels + 2];
int32_t g_voices[song_channels + 1];
char g_reason[256];

constexpr uint8_t live_end_mark = 0xFD;  // ends an event stream for the engine

uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void note_last_tick(void* context, const SongPlayer& p, const uint8_t*, uint32_t) {
    *static_cast<uint32_t*>(context) = p.tick_frame;
}

// Opens an image that passed the bounded check and finds the frame of its last
// tick: a fast-forward to the largest target runs every tick without rendering.
bool open_image(const uint8_t* image) {
    g_live_engine = false;
    g_live_length = 0;
    g_live_waiting = 0;
    g_live_messages = 0;
    player_init(g_player, rate);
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
    g_song_size = g_pending_size;
    g_pending = nullptr;
    if (!open_image(g_song)) return "the song reader refused the image";
    return nullptr;
}

// The embedded song plays from a copy of its own, so that its patches can be edited.
const char* web_open_embedded() {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(song_image_size));
    if (!copy) return "the song does not fit in memory";
    std::memcpy(copy, song_image, song_image_size);
    player_close(g_player);
    std::free(g_song);
    g_song = copy;
    g_song_size = uint32_t(song_image_size);
    if (!open_image(g_song)) return "the song reader refused the image";
    return nullptr;
}

// The open song's image (web_song_size bytes), edits included.
const uint8_t* web_song_image() { return g_song; }
uint32_t web_song_size() { return g_song_size; }

// Where the 88 parameter bytes of patch `program` lie in the image, or -1 when the
// bank has no such patch (its offset table holds the patch count, as the engine reads it).
int32_t web_patch_offset(uint32_t program) {
    if (!g_song || g_player.is_open.load() != 1) return -1;
    const uint8_t* bank = g_player.view.patch_bank;
    const uint32_t patches = load_u32(bank) / 4;
    if (program >= patches) return -1;
    return int32_t(bank + load_u32(bank + 4 * program) - g_song);
}

// Where the global parameter bytes lie in the image.
int32_t web_globals_offset() {
    if (!g_song || g_player.is_open.load() != 1) return -1;
    return int32_t(g_player.view.global_params - g_song);
}

// Writes one byte of the open song's image: a patch parameter is heard from the
// next engine frame on, as the engine rebuilds voice and channel parameters from
// the bank every frame; a global parameter is set again at once. Returns the frame
// of the song at which it takes effect, or -1 for a byte outside the image.
double web_set_song_byte(uint32_t offset, uint32_t value) {
    if (!g_song || offset >= g_song_size || value > 255) return -1;
    g_song[offset] = uint8_t(value);
    const int32_t globals = web_globals_offset();
    if (globals >= 0 && offset >= uint32_t(globals) && offset < uint32_t(globals) + engine_global_count)
        synth_set_globals(g_player.synth, g_player.view.global_params);
    return g_position;
}

// A fixed sample-and-hold seed makes what the page plays repeatable; call it
// before web_play.
void web_fix_seed(int32_t enabled, uint32_t seed) { lfo_fix_seed(enabled != 0, seed); }

// Plays from a frame of the song (below 2^31). The player starts the engine afresh.
void web_play(int32_t frame) {
    g_live_engine = false;
    player_play(g_player, frame);
    g_position = frame;
}

void web_stop(int32_t fade_ms) { player_stop(g_player, int32_t(int64_t(fade_ms) * rate / 1000)); }

// While playing, reaching frame end starts the song again at frame start, as a
// fresh play there: every pass sounds as `tarn render --from --to` renders the
// range. end <= start ends the loop.
void web_set_loop(uint32_t start, uint32_t end) {
    g_loop_start = start;
    g_loop_end = end;
}

// Bit c silences channel c from the next engine frame on.
void web_set_mute(uint32_t mask) { g_mute = mask; }

// A channel message played live (status, then one or two data bytes): the engine
// gets it before the next rendered block, beside the song when it plays. False
// when a block's worth is already waiting.
int32_t web_live(uint32_t status, uint32_t data1, uint32_t data2) {
    const uint32_t length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    if (status < 0x80 || status > 0xEF || data1 > 127 || data2 > 127 || g_live_length + length > live_bytes)
        return 0;
    g_live[g_live_length++] = uint8_t(status);
    g_live[g_live_length++] = uint8_t(data1);
    if (length == 3) g_live[g_live_length++] = uint8_t(data2);
    ++g_live_waiting;
    return 1;
}

uint32_t web_live_messages() { return g_live_messages; }

// Renders frames (at most 4096) and returns them interleaved, left then right.
float* web_render(uint32_t frames) {
    if (frames > max_block_frames) frames = max_block_frames;
    const bool sounding = g_player.is_open.load() == 1 && g_player.play_state.load() != play_stopped;
    if (g_live_length && g_player.is_open.load() == 1) {
        // With the song stopped the engine starts afresh, with the song's patches
        // and global parameters, and runs for the live notes alone.
        if (!sounding && !g_live_engine) {
            synth_init(g_player.synth, g_player.view.patch_bank, rate);
            synth_set_globals(g_player.synth, g_player.view.global_params);
            g_live_engine = true;
        }
        g_live[g_live_length] = live_end_mark;
        synth_process_events(g_player.synth, g_live);
        g_live_length = 0;
        g_live_messages += g_live_waiting;
        g_live_waiting = 0;
    }
    if (!sounding && g_live_engine && g_player.play_state.load() == play_stopped) {
        synth_set_channel_mute(g_player.synth, g_mute);
        synth_render(g_player.synth, g_block, int32_t(frames), nullptr, 0);
        return g_block;
    }
    synth_set_channel_mute(g_player.synth, g_mute);  // synth_init clears it at every rewind
    uint32_t done = 0;
    if (sounding && g_loop_end > g_loop_start && g_player.play_state.load() == play_playing &&
        g_player.fade_step.load() == 0.0f && g_position < g_loop_end) {
        while (g_position + (frames - done) >= g_loop_end) {
            const auto part = uint32_t(g_loop_end - g_position);
            player_render(g_player, g_block + 2 * done, part, 0);
            done += part;
            web_play(int32_t(g_loop_start));
            synth_set_channel_mute(g_player.synth, g_mute);
        }
    }
    player_render(g_player, g_block + 2 * done, frames - done, 0);
    if (sounding) g_position += frames - done;
    return g_block;
}

// 0 stopped, 1 finished (the engine still sounds), 2 playing; -1 with no song.
int32_t web_state() { return g_player.is_open.load() == 1 ? g_player.play_state.load() : -1; }
int32_t web_fading() { return g_player.fade_step.load() != 0.0f; }
double web_position_frames() { return g_position; }
uint32_t web_song_frames() { return g_song_frames; }

// The engine's meters: 16 channel pairs then the master pair (mean square). A
// stopped player renders nothing, so its meters would hold their last values: they
// read as silence then, as do the voice counts, unless notes are played live.
float* web_meters() {
    if (web_state() == play_stopped && !g_live_engine) {
        std::memset(g_meters, 0, sizeof g_meters);
        return g_meters;
    }
    for (int c = 0; c < song_channels; ++c)
        synth_get_channel_meter(g_player.synth, c, &g_meters[2 * c], &g_meters[2 * c + 1]);
    synth_get_main_meter(g_player.synth, &g_meters[2 * song_channels], &g_meters[2 * song_channels + 1]);
    return g_meters;
}

// Voices owned by each channel, then the total.
int32_t* web_voice_counts() {
    if (web_state() == play_stopped && !g_live_engine) {
        std::memset(g_voices, 0, sizeof g_voices);
        return g_voices;
    }
    synth_get_voice_counts(g_player.synth, g_voices);
    return g_voices;
}

}  // extern "C"
