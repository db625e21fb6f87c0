/*
 * Turns computer key codes and MIDI channel messages into engine messages on the main thread, and
 * on the stream thread hands them to the synthesizer and logs them. Each public entry point first
 * stamps the event's time and cause with begin, then appends two- or three-byte messages to k.out,
 * each carrying that stamp. The render callback takes messages from the engine's input queue,
 * groups those with one stamp into a log record and gives the record's bytes to the synth before
 * rendering. keys_written then fills in when that block is heard and pushes the records to the log
 * queue. The state of each key in k.notes decides when a release, keys_expire or sustain sends its
 * note off.
 */
#include "keys_session.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "authoring/midi_import.h"
#include "authoring/song_source.h"
#include "terminal.h"

const uint8_t keys_velocities[8] = {16, 32, 48, 64, 80, 100, 112, 127};

namespace {

constexpr uint8_t status_note = 0x90;
constexpr uint8_t status_control = 0xB0;
constexpr uint8_t status_program = 0xC0;
constexpr uint8_t end_mark = 0xFD;
// keys_note_row holds 18 keys, so note_keys is 18 and highest_base works out to (127 - 17) / 12 *
// 12 = 108; from the default base 72 the octave keys reach 84, 96 and 108.
constexpr int note_keys = sizeof keys_note_row - 1;
// The octaves move the lowest note key by 12 from C: the highest keeps the top note
// key at or below key 127.
constexpr int highest_base = (127 - (note_keys - 1)) / 12 * 12;
constexpr int velocity_levels = sizeof keys_velocities;
constexpr int64_t notice_ns = 3000000000;  // how long a notice stays on the status line
constexpr int sustain_controller = 64;     // MIDI's damper pedal
constexpr int all_sound_off = 120;
constexpr int all_notes_off = 123;

// ---- main thread ----

void begin(KeysPlayer& k, int64_t now, bool by_key) {
    // Every message sent until the next begin carries this time and cause, and the render callback
    // puts messages with equal stamps into one log record, so each entry point calls begin before
    // it sends anything.
    k.now_ns = now;
    k.by_key = by_key;
}

void send(KeysPlayer& k, uint8_t status, uint8_t a, uint8_t b, int length) {
    // length is 3 for note and controller messages and 2 for a program change; only that many of
    // bytes are copied to the engine.
    k.out.push_back(KeysMessage{{status, a, b}, uint8_t(length), k.by_key, k.now_ns});
}

void note_on(KeysPlayer& k, int key, int velocity) {
    send(k, uint8_t(status_note + keys_channel(k)), uint8_t(key), uint8_t(velocity), 3);
    // last_key and last_velocity feed the status line's last-note field.
    k.last_key = key;
    k.last_velocity = velocity;
}

void note_off(KeysPlayer& k, int key) {
    // The release is sent as a note on with velocity 0, and the key's state goes back to off
    // whatever it was.
    send(k, uint8_t(status_note + keys_channel(k)), uint8_t(key), 0, 3);
    k.notes[size_t(key)].state = NoteState::off;
}

// The key is up: the note ends, or sustain keeps it.
void key_up(KeysPlayer& k, int key) {
    // With sustain on the note keeps sounding and is only marked, so that set_sustain(false) can
    // end it later.
    if (k.sustain) k.notes[size_t(key)].state = NoteState::sustained;
    else note_off(k, key);
}

void strike(KeysPlayer& k, int key, int velocity, NoteState state) {
    KeysNote& n = k.notes[size_t(key)];
    // A sounding key struck again is released first, as a note repeated back to back
    // in a song is.
    if (n.state != NoteState::off) note_off(k, key);
    note_on(k, key, velocity);
    // note_off set the state to off, so the new state is set after note_on; struck_ns starts the
    // hold time and last_ns the repeat gap.
    n.state = state;
    n.struck_ns = k.now_ns;
    n.last_ns = k.now_ns;
}

void set_notice(KeysPlayer& k, std::string text) {
    k.notice = std::move(text);
    // The notice shows for three seconds from the event that set it, and a newer notice replaces
    // it.
    k.notice_until = k.now_ns + notice_ns;
}

int note_offset(int code) {
    if (code >= 'A' && code <= 'Z') code += 'a' - 'A';
    // Codes above 0x7F are no note keys, and 0 is refused too, since strchr would find the
    // string's terminator and give offset 18. Example: 'A' folds to 'a', offset 0; ';' gives 16.
    if (code <= 0 || code > 0x7F) return -1;
    const char* at = std::strchr(keys_note_row, code);
    return at ? int(at - keys_note_row) : -1;
}

// A press of a key whose note sounds is the terminal's repeat of a key held down
// while it comes within the note's time: the first repeat within the hold time
// (after the terminal's repeat delay), the others within the repeat gap. Later, it
// is a new press.
void computer_key(KeysPlayer& k, int key) {
    const int64_t now = k.now_ns;
    KeysNote& n = k.notes[size_t(key)];
    // With hold_ns at 700 ms: a press at 0 strikes; a repeat at 500 ms makes the note repeating,
    // and repeats under 200 ms apart keep it so. When repeats stop, keys_expire ends the note 200
    // ms after the last one, and a press after that strikes anew.
    if ((n.state == NoteState::struck && now - n.struck_ns < k.hold_ns) ||
        (n.state == NoteState::repeating && now - n.last_ns < keys_repeat_gap_ns)) {
        n.state = NoteState::repeating;
        n.last_ns = now;
        return;
    }
    strike(k, key, keys_velocities[k.velocity_level], NoteState::struck);
}

void set_sustain(KeysPlayer& k, bool on) {
    k.sustain = on;
    if (on) return;
    // Turning sustain off ends only the sustained notes; struck, repeating and held notes go on.
    for (int key = 0; key < 128; ++key)
        if (k.notes[size_t(key)].state == NoteState::sustained) note_off(k, key);
}

void release_all(KeysPlayer& k) {
    // Every sounding state, sustained included, gets a note off.
    for (int key = 0; key < 128; ++key)
        if (k.notes[size_t(key)].state != NoteState::off) note_off(k, key);
}

void select_patch(KeysPlayer& k, int index) {
    // The release comes before k.patch changes, because note_off sends on keys_channel, which
    // reads k.patch: afterwards the offs would go to the new channel.
    release_all(k);
    k.patch = index;
    const KeysPatch& p = k.patches[size_t(index)];
    const uint8_t c = uint8_t(p.channel);
    // A program change sets controllers 1 to 6 to 0: the song's values follow it.
    send(k, uint8_t(status_program + c), uint8_t(p.program), 0, 2);
    // Sends controls[1] to controls[7] on the patch's channel; controls[0] is never sent.
    for (int m = 1; m <= 7; ++m) send(k, uint8_t(status_control + c), uint8_t(m), p.controls[m], 3);
}

}  // namespace

void keys_render_callback(uintptr_t param, float* buffer, uint32_t frames) {
    KeysEngine& e = *reinterpret_cast<KeysEngine*>(param);
    // The events waiting go to the engine before the block, each as a stream of its
    // own (so that the log tells each one's time); more than a block takes, or more
    // than a log record holds, wait for the next block.
    e.pending = 0;
    // At most 8 records per block. Each starts with the front message's stamp and takes messages
    // while the stamp matches and their bytes plus the end mark fit in 64. Example: a patch change
    // sends 3 bytes per released note, then 2 + 7 × 3 = 23, so with more than 13 notes sounding
    // the event goes on in a second record with the same stamp.
    while (e.pending < KeysEngine::streams_per_block && e.input.front()) {
        KeysLogRecord& r = e.records[e.pending++];
        const int64_t sent_ns = e.input.front()->sent_ns;
        const bool by_key = e.input.front()->by_key;
        uint32_t n = 0;
        while (const KeysMessage* m = e.input.front()) {
            // A first message always fits an empty record, so each pass takes at least one.
            if (m->sent_ns != sent_ns || m->by_key != by_key || n + m->length + 1 > sizeof r.bytes) break;
            std::memcpy(r.bytes + n, m->bytes, m->length);
            n += m->length;
            e.input.pop();
        }
        r.bytes[n++] = end_mark;
        r.length = uint8_t(n);
        r.frame = e.frame;
        r.sent_ns = sent_ns;
        // key_ns stays 0 for an expiry, which keys_log_line takes as no key latency.
        r.key_ns = by_key ? sent_ns : 0;
        r.heard_ns = 0;
        // The bytes reach the synth before synth_render, so every message acts from the start of
        // this block, at frame e.frame.
        synth_process_events(*e.synth, r.bytes);
    }
    synth_render(*e.synth, buffer, int32_t(frames), nullptr, 0);
    e.frame += frames;
    // Meters and voice count are published after each render for the status line; the last slot of
    // counts is what becomes voices.
    meters_take(e.meters, *e.synth);
    int32_t counts[synth_channels + 1];
    synth_get_voice_counts(*e.synth, counts);
    e.voices.store(counts[synth_channels], std::memory_order_relaxed);
}

void keys_written(uintptr_t param, int64_t written_ns, uint32_t queued_frames) {
    KeysEngine& e = *reinterpret_cast<KeysEngine*>(param);
    // The block's first frame is heard once the frames queued before it have played.
    const uint32_t ahead = queued_frames > live_block_frames ? queued_frames - live_block_frames : 0;
    const int64_t heard_ns = written_ns + int64_t(uint64_t(ahead) * 1000000000u / live_rate);
    // Relies on pending as the render callback left it for the block just written; a record the
    // log queue has no room for is dropped and counted in lost_log_records.
    for (uint32_t i = 0; i < e.pending; ++i) {
        e.records[i].heard_ns = heard_ns;
        if (!e.log.push(e.records[i])) e.lost_log_records.fetch_add(1, std::memory_order_relaxed);
    }
    e.pending = 0;
}

// k.patch must index patches; every message goes out on this channel.
int keys_channel(const KeysPlayer& k) { return k.patches[size_t(k.patch)].channel; }

void keys_release_all(KeysPlayer& k, int64_t now, bool by_key) {
    begin(k, now, by_key);
    release_all(k);
}

void keys_select_patch(KeysPlayer& k, int index, int64_t now, bool by_key) {
    begin(k, now, by_key);
    select_patch(k, index);
}

void keys_press(KeysPlayer& k, int code, int64_t now) {
    if (k.quit) return;
    begin(k, now, true);
    // After quit every press is ignored; note keys are tried first, and codes that are neither
    // note keys nor the controls below do nothing.
    const int offset = note_offset(code);
    if (offset >= 0) {
        computer_key(k, k.base + offset);
        return;
    }
    const int patches = int(k.patches.size());
    switch (code) {
        case 'z': case 'Z': case key_code_left:
            // Octave moves stop at 0 and at highest_base, so the note keys stay within keys 0 to
            // 127, at most 108 + 17 = 125.
            if (k.base >= 12) k.base -= 12;
            break;
        case 'x': case 'X': case key_code_right:
            if (k.base + 12 <= highest_base) k.base += 12;
            break;
        case 'c': case 'C': case key_code_down:
            if (k.velocity_level > 0) --k.velocity_level;
            break;
        case 'v': case 'V': case key_code_up:
            if (k.velocity_level + 1 < velocity_levels) ++k.velocity_level;
            break;
        case '[':
            // Patch steps wrap: with 5 patches, '[' from patch 0 gives (0 + 4) % 5 = 4, and ']'
            // from 4 gives 0.
            select_patch(k, (k.patch + patches - 1) % patches);
            break;
        case ']':
            select_patch(k, (k.patch + 1) % patches);
            break;
        case ' ':
            set_sustain(k, !k.sustain);
            break;
        case 0x1B: case 0x03: case key_code_hangup:
            k.quit = true;
            break;
        default:
            break;
    }
}

void keys_midi(KeysPlayer& k, const uint8_t* m, int length, int64_t now) {
    // Messages under two bytes are ignored; the channel nibble is masked off, so a keyboard on any
    // channel plays the current patch's channel.
    if (k.quit || length < 2) return;
    begin(k, now, true);
    const int type = m[0] & 0xF0;
    const int a = m[1];
    const int b = length > 2 ? m[2] : 0;
    if (type == 0x90 || type == 0x80) {
        // MIDI note n sounds at its pitch as engine key n + 12, as imports play it.
        const int key = midi_note_key(a);
        // midi_note_key gives a negative key for notes with no engine key; only a sounding note on
        // then sets a notice, and a note on with velocity 0 counts as a release.
        if (key < 0) {
            if (type == 0x90 && b > 0)
                set_notice(k, "MIDI note " + std::to_string(a) + " is above the highest key, " + note_name(127));
            return;
        }
        // A MIDI release ends only a held note, so it never cuts short a note struck from the
        // computer keyboard or kept by sustain.
        if (type == 0x90 && b > 0) strike(k, key, b, NoteState::held);
        else if (k.notes[size_t(key)].state == NoteState::held) key_up(k, key);
    } else if (type == 0xB0) {
        // Controllers 1 to 7 pass through to the patch's channel, 64 turns sustain on at values of
        // 64 or more, 120 and 123 release every note, and others are ignored.
        if (a >= 1 && a <= 7) send(k, uint8_t(status_control + keys_channel(k)), uint8_t(a), uint8_t(b), 3);
        else if (a == sustain_controller) set_sustain(k, b >= 64);
        else if (a == all_sound_off || a == all_notes_off) release_all(k);
    } else if (type == 0xC0) {
        // Program numbers index the song's patches directly; one beyond them keeps the current
        // patch and shows a notice.
        if (a < int(k.patches.size())) select_patch(k, a);
        else set_notice(k, "MIDI program " + std::to_string(a) + ": the song has " +
                               std::to_string(k.patches.size()) + " patches");
    }
    // Pitch bend and pressure change nothing in this synthesizer.
}

void keys_expire(KeysPlayer& k, int64_t now) {
    // Stamped by_key false, so these note offs are logged without a latency. Example: with hold
    // 700 ms, a note struck at 1000 ms ends on the first call at or after 1700 ms.
    begin(k, now, false);
    for (int key = 0; key < 128; ++key) {
        const KeysNote& n = k.notes[size_t(key)];
        if ((n.state == NoteState::struck && now - n.struck_ns >= k.hold_ns) ||
            (n.state == NoteState::repeating && now - n.last_ns >= keys_repeat_gap_ns))
            key_up(k, key);
    }
}

int64_t keys_next_expiry(const KeysPlayer& k) {
    // Uses the same tests as keys_expire: the earliest hold end of a struck note or repeat-gap end
    // of a repeating one.
    int64_t next = INT64_MAX;
    for (const KeysNote& n : k.notes) {
        int64_t at = INT64_MAX;
        if (n.state == NoteState::struck) at = n.struck_ns + k.hold_ns;
        if (n.state == NoteState::repeating) at = n.last_ns + keys_repeat_gap_ns;
        if (at < next) next = at;
    }
    return next;
}

KeysStatus keys_take_status(KeysEngine& e) {
    KeysStatus st;
    st.voices = e.voices.load(std::memory_order_relaxed);
    // meters_read also starts a new metering period, so each call reports the loudest levels since
    // the one before.
    meters_read(e.meters, st.channel_db, st.master_db);
    return st;
}

std::string keys_status_line(const KeysPlayer& k, const KeysStatus& st, int64_t now) {
    const KeysPatch& p = k.patches[size_t(k.patch)];
    std::string line;
    // The notice leads the line only until notice_until.
    if (!k.notice.empty() && now < k.notice_until) line = k.notice + "  ";
    line += "patch " + std::to_string(p.program) + " " + p.name + "  ch " + std::to_string(p.channel + 1) + "  keys " +
            note_name(k.base) + "-" + note_name(k.base + note_keys - 1) + "  vel " +
            std::to_string(keys_velocities[k.velocity_level]) + (k.sustain ? "  sustain" : "");
    char voices[32];
    std::snprintf(voices, sizeof voices, "  voices %2d/64", int(st.voices));
    line += voices;
    // last_key is -1 until the first note, so the last-note field appears only once one has
    // played.
    if (k.last_key >= 0) line += "  " + note_name(k.last_key) + " v" + std::to_string(k.last_velocity);
    if (st.latency_ms >= 0) {
        char latency[32];
        std::snprintf(latency, sizeof latency, "  %.0f ms", st.latency_ms);
        line += latency;
    }
    if (st.dropouts) line += "  dropouts " + std::to_string(st.dropouts);
    return line + meters_text(st.channel_db, st.master_db);
}

std::string keys_help_line() {
    std::string keys;
    for (int i = 0; i < note_keys; ++i) keys += std::string(i ? " " : "") + keys_note_row[i];
    return keys + " play  z x octave  c v velocity  [ ] patch  space sustain  Esc quits";
}

std::string keys_log_line(const KeysLogRecord& r, int64_t start_ns) {
    char sent[32];
    // Times are milliseconds after start_ns with one decimal; every byte, end mark included,
    // follows in two-digit hex.
    std::snprintf(sent, sizeof sent, " %.1f", double(r.sent_ns - start_ns) / 1e6);
    std::string line = std::to_string(r.frame) + sent;
    char hex[4];
    for (uint32_t i = 0; i < r.length; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", r.bytes[i]);
        line += hex;
    }
    // Only records a key caused carry key_ns, so expiry records get no latency.
    if (r.key_ns) {
        char ms[48];
        std::snprintf(ms, sizeof ms, "  # %.1f ms", double(r.heard_ns - r.key_ns) / 1e6);
        line += ms;
    }
    return line;
}
