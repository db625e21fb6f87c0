// Playing one patch live, as `tarn keys` does: the computer keyboard's two rows as
// a piano octave and a half, or a MIDI keyboard, turned into the engine's event
// messages (main thread); the render callback that hands them to the engine before
// each short block (stream thread); and the log of every stream the engine got.
//
// A terminal reports key presses but no releases. A note therefore sounds while its
// key repeats (the terminal repeats a key held down) and for the hold time after a
// single press; with sustain on, notes sound on until sustain goes off. MIDI
// keyboards send their releases, which end notes as played.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "level_meters.h"
#include "output/live_stream.h"
#include "player/song_player.h"

// ---- patches, and the channel set-up each is played with ----

struct KeysPatch {
    std::string name;
    int program = 0;
    int channel = 0;             // engine channel, 0 to 15
    uint8_t controls[8] = {};    // [1] to [7]: controllers 1 to 7 ([0] unused)
};

// ---- messages between the threads ----

struct KeysMessage {
    uint8_t bytes[3];
    uint8_t length;
    bool by_key;     // a key (or a MIDI message) caused it, not a note's time running out
    int64_t sent_ns;  // when the main thread sent it: when the key came, or the time ran out
};

// One stream the engine received, the messages of one event: the engine frame it
// came before, its bytes (end mark included), when the event was handled, and for
// an event a key caused, that time again and when the block the stream starts is
// heard.
struct KeysLogRecord {
    uint64_t frame;
    int64_t sent_ns;
    int64_t key_ns;  // 0: no key
    int64_t heard_ns;
    uint8_t length;
    uint8_t bytes[64];
};

// A queue between one writing and one reading thread, without locks.
template <class T, uint32_t capacity>
struct SpscQueue {
    static_assert((capacity & (capacity - 1)) == 0, "a power of two");
    T items[capacity];
    std::atomic<uint32_t> head{0};  // next to read
    std::atomic<uint32_t> tail{0};  // next to write

    bool push(const T& item) { return push_all(&item, 1) == 1; }
    // Pushes as many of the n items as there is room for, all made visible to the
    // reader at once; returns how many.
    uint32_t push_all(const T* from, uint32_t n) {
        const uint32_t t = tail.load(std::memory_order_relaxed);
        const uint32_t room = capacity - (t - head.load(std::memory_order_acquire));
        if (n > room) n = room;
        for (uint32_t i = 0; i < n; ++i) items[(t + i) & (capacity - 1)] = from[i];
        tail.store(t + n, std::memory_order_release);
        return n;
    }
    const T* front() const {
        const uint32_t h = head.load(std::memory_order_relaxed);
        return h == tail.load(std::memory_order_acquire) ? nullptr : &items[h & (capacity - 1)];
    }
    void pop() { head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};

// ---- the stream thread's side ----

struct KeysEngine {
    SynthState* synth = nullptr;
    SpscQueue<KeysMessage, 1024> input;
    SpscQueue<KeysLogRecord, 256> log;
    // Published for the status line: voices, and the meters.
    std::atomic<int32_t> voices{0};
    LevelMeters meters;
    std::atomic<uint32_t> lost_log_records{0};
    int64_t start_ns = 0;  // the log's times count from here
    // The stream thread's own.
    uint64_t frame = 0;
    // The streams handed to the engine before the current block, whose write is not
    // yet reported: one per event (a key, a MIDI message, a note's time running out).
    static constexpr uint32_t streams_per_block = 8;
    KeysLogRecord records[streams_per_block]{};
    uint32_t pending = 0;
};

// The stream's render callback and write report; param is the KeysEngine.
void keys_render_callback(uintptr_t param, float* buffer, uint32_t frames);
void keys_written(uintptr_t param, int64_t written_ns, uint32_t queued_frames);

// ---- the main thread's side ----

enum class NoteState : uint8_t {
    off,
    struck,     // one press so far: sounds for the hold time
    repeating,  // the terminal repeats the key: sounds until the repeats stop
    held,       // a MIDI key is down
    sustained,  // the key is up and sustain keeps the note
};

struct KeysNote {
    NoteState state = NoteState::off;
    int64_t struck_ns = 0;
    int64_t last_ns = 0;  // the last press or repeat
};

constexpr int keys_default_base = 72;  // the key labelled C4 sounds at 261.6 Hz: engine key 72
constexpr int64_t keys_repeat_gap_ns = 200000000;  // the repeats of a key held down come closer than this

struct KeysPlayer {
    std::vector<KeysPatch> patches;
    int patch = 0;
    int base = keys_default_base;  // engine key of the lowest note key ('a')
    int velocity_level = 0;        // index into keys_velocities
    bool sustain = false;
    int64_t hold_ns = 700000000;
    std::array<KeysNote, 128> notes{};
    int last_key = -1;
    int last_velocity = 0;
    bool quit = false;
    // The event being handled: its time, and whether a key caused it.
    int64_t now_ns = 0;
    bool by_key = false;
    std::string notice;         // a passing message for the status line
    int64_t notice_until = 0;
    std::vector<KeysMessage> out;  // messages for the engine, in order
};

extern const uint8_t keys_velocities[8];
constexpr int keys_default_velocity_level = 5;  // 100
// The note keys, lowest first: the middle row plays the white keys from C to F, the
// row above the black keys between them.
constexpr char keys_note_row[] = "awsedftgyhujkolp;'";

// The channel the current patch plays on.
int keys_channel(const KeysPlayer& k);
// Releases what sounds and sets the patch's channel up: program, controllers 1 to 7.
void keys_select_patch(KeysPlayer& k, int index, int64_t now_ns, bool by_key);
// A code from keys_read_char. The keys that have come are taken before the notes'
// times are checked (keys_expire), so that a repeat read late, after a pause of
// this process, still counts as a repeat.
void keys_press(KeysPlayer& k, int code, int64_t now_ns);
// A channel message from a MIDI keyboard.
void keys_midi(KeysPlayer& k, const uint8_t* message, int length, int64_t now_ns);
// Ends the notes whose time is up.
void keys_expire(KeysPlayer& k, int64_t now_ns);
// When the next note's time is up; INT64_MAX when none waits.
int64_t keys_next_expiry(const KeysPlayer& k);
void keys_release_all(KeysPlayer& k, int64_t now_ns, bool by_key);

// What the status line shows besides the player's own state.
struct KeysStatus {
    int32_t voices = 0;
    float channel_db[song_channels];  // -inf for a silent channel
    float master_db = 0;
    double latency_ms = -1;  // of the last note; negative before the first
    uint32_t dropouts = 0;   // the device's buffer ran dry (--buffer too short for this machine)
};
KeysStatus keys_take_status(KeysEngine& e);
std::string keys_status_line(const KeysPlayer& k, const KeysStatus& status, int64_t now_ns);
std::string keys_help_line();

// A log line for a record: the engine frame, the milliseconds from start_ns to when
// the stream was sent, and the bytes in hex, as `tarn ticks` prints a tick's frame,
// time and stream; then for a stream a key caused, the milliseconds from the key to
// its sound.
std::string keys_log_line(const KeysLogRecord& r, int64_t start_ns);
