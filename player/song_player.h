// The song player: reads a song image in place, runs the sequencer that turns its
// event lists into one event stream per tick, renders the engine at sample
// accuracy between ticks, and starts, seeks, stops and fades.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "format/song_image.h"
#include "synth/engine/synth.h"

constexpr int event_buffer_size = 4096;
constexpr uint32_t no_time = 0xFFFFFFFF;  // next_time / samples_to_tick: nothing pending

// Counts and positions into a song image, built by player_read_song.
struct ChannelView {
    uint32_t note_count;
    const uint8_t* notes;
    uint32_t program_count;
    const uint8_t* programs;
    uint32_t bend_count;
    const uint8_t* bends;
    uint32_t controller_count[song_controllers];
    const uint8_t* controllers[song_controllers];
};

struct SongView {
    uint32_t time_division;
    uint32_t division_x10000;
    uint32_t song_length;
    uint32_t global_count;
    const uint8_t* global_records;
    ChannelView channels[song_channels];
    const uint8_t* global_params;
    const uint8_t* patch_bank;
    const uint8_t* speech_block;
    const char* speech_texts[speech_text_slots];  // the SpeechTextTable
};

// Cursor over one byte-plane event list.
struct ListCursor {
    const uint8_t* position;  // time-low byte of the pending event
    uint32_t count;           // events in the list
    uint32_t index;           // events consumed
    uint32_t time;            // time of the pending event, ticks
    uint8_t last_values[2];   // delta-coding base of each value plane
};

// The 11 cursors of a channel, in the order a tick visits them.
enum ListSlot : int {
    list_program = 0,
    list_controller1 = 1,  // controllers 1 to 7 are slots 1 to 7
    list_bend = 8,
    list_notes = 9,
    lists_per_channel = 10,
};

enum PlayState : int32_t { play_stopped = 0, play_finished = 1, play_playing = 2 };

struct SongPlayer;
// Observation hook for tests and the tool: called by every tick with its complete
// stream, just before the engine receives it.
using TickObserver = void (*)(void* context, const SongPlayer& p, const uint8_t* stream, uint32_t length);

struct SongPlayer {
    SongView view;
    // sequencer
    uint32_t current_time;
    uint32_t next_time;
    const uint8_t* global_cursor;  // time-low byte of the pending global record
    uint32_t global_index;
    uint32_t next_global_time;
    uint32_t quarter_len;
    ListCursor cursors[song_channels][lists_per_channel];
    // A tick whose stream filled the buffer leaves the rest of its events pending at
    // the same time; the channel whose notes were cut resumes with them first.
    int32_t resume_channel;
    uint8_t event_buffer[event_buffer_size];
    // control; the fields the render thread and the control operations share are
    // 32-bit atomics, each written and read whole.
    int32_t time_unit;
    int32_t sample_rate;
    std::atomic<int32_t> is_open;
    std::atomic<int32_t> play_state;
    std::atomic<float> fade_gain;
    std::atomic<float> fade_step;
    uint32_t samples_to_tick;
    uint32_t tick_remainder;
    // Channels whose note-ons are dropped before the engine sees them (bit c for
    // channel c; 0 in the player program). Their other events still pass, so
    // programs, controllers and the tails of the other channels stay as they are.
    // Not touched by open, reset or play.
    uint32_t silenced_channels;
    // observation (not touched by open, reset or play)
    TickObserver tick_observer;
    void* observer_context;
    uint32_t tick_frame;  // frames the current render call had delivered when the tick ran;
                          // in a fast-forward, the skipped sample position
    SynthState synth;
};

// Reads the image at data (trusted, as embedded in the program). 1 accepted, 0 refused.
int32_t player_read_song(SongPlayer& p, const uint8_t* image);
// The same into a view of its own, for callers that drive an engine without a player.
int32_t song_view_read(SongView& v, const uint8_t* image);

// Removes from a complete event stream (end mark included) the note-ons, notes
// with a velocity above 0, of the channels whose bit is set in channels, and
// writes status bytes where running status no longer covers a message. Returns
// the new length, end mark included; the stream never grows.
uint32_t stream_drop_note_ons(uint8_t* stream, uint32_t length, uint32_t channels);

void player_reset(SongPlayer& p);
void player_tick(SongPlayer& p);

// Control beside a render on another thread: player_stop is always safe, and so is
// player_play on a player that has not played since it was created with every
// field zero (the player program's start), because a render then touches nothing
// player_play writes. A fade that has ended keeps running on the stopped player,
// through player_init, player_close and player_open, and writes the gain at every
// render; a render beside a later player_play can store a gain of 0 over the full
// gain it sets, or stop the new playback. So any other player_play, and
// player_open and player_close, which do not wait for a render that is already
// running, are called between output_enter and output_leave while an output
// renders the player.
void player_init(SongPlayer& p, int32_t time_unit);
int32_t player_open(SongPlayer& p, const uint8_t* image, int32_t sample_rate);
void player_close(SongPlayer& p);
void player_play(SongPlayer& p, int32_t time);
void player_stop(SongPlayer& p, int32_t fade_time);
void player_render(SongPlayer& p, float* buffer, uint32_t frames, int32_t add);
int32_t player_is_playing(const SongPlayer& p);

// The program's one player.
SongPlayer& the_player();

// The output's sample source: renders the program's player, never adding.
using RenderCallback = void (*)(uintptr_t param, float* buffer, uint32_t frames);
void player_render_callback(uintptr_t param, float* buffer, uint32_t frames);
