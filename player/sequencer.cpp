// The sequencer: one cursor per event list, rewound by player_reset; each tick
// jumps to the next event time, applies a due tempo record and hands every event
// due then to the engine as one event stream.
#include "player/song_player.h"
#include "speech/speech.h"

namespace {

constexpr uint8_t status_note = 0x90;
constexpr uint8_t status_controller = 0xB0;
constexpr uint8_t status_program = 0xC0;
constexpr uint8_t status_bend = 0xE0;
constexpr uint8_t end_mark = 0xFD;
// Room needed, end mark included: a note message (status and two data bytes),
// and all of one channel's program, controller and bend messages, which are
// written together or not at all so that a split stream keeps their order.
constexpr int note_room = 3 + 1;
constexpr int controls_room = 2 + 7 * 3 + 3 + 1;

void cursor_start(ListCursor& c, const uint8_t* list, uint32_t count, uint32_t& next_time) {
    c.position = list;
    c.count = count;
    c.index = 0;
    c.last_values[0] = c.last_values[1] = 0;
    if (count == 0) return;
    c.time = list_delta(list, count);
    if (c.time < next_time) next_time = c.time;
}

struct StreamWriter {
    uint8_t* buf;
    int length;
    int last_status;  // -1: none yet in this stream
    bool full;        // a message did not fit; the rest of the tick waits

    bool room(int need) {
        if (length + need > event_buffer_size) full = true;
        return !full;
    }
};

bool due(const ListCursor& c, uint32_t now) { return c.index < c.count && c.time == now; }

// Emits the pending event of c: the status byte unless running status covers it,
// then the first byte (controller number) if any, then each decoded value plane.
void emit(StreamWriter& w, ListCursor& c, uint8_t status, int first_byte, int values, uint32_t now) {
    if (status != w.last_status) {
        w.buf[w.length++] = status;
        w.last_status = status;
    }
    if (first_byte >= 0) w.buf[w.length++] = uint8_t(first_byte);
    for (int j = 0; j < values; ++j) {
        c.last_values[j] = uint8_t(c.last_values[j] + list_value_delta(c.position, c.count, j));
        w.buf[w.length++] = c.last_values[j];
    }
    ++c.position;
    ++c.index;
    if (c.index < c.count) {
        const uint32_t d = list_delta(c.position, c.count);
        if (d != 0) c.time = now + d;
    }
}

void note_pending(const ListCursor& c, uint32_t& next_time) {
    if (c.index < c.count && c.time < next_time) next_time = c.time;
}

// One list step: a single event of a program, controller or bend list.
void step_single(StreamWriter& w, ListCursor& c, uint8_t status, int first_byte, int values, uint32_t now,
                 uint32_t& next_time) {
    if (due(c, now)) emit(w, c, status, first_byte, values, now);
    note_pending(c, next_time);
}

// Every note due now; returns true when the buffer cut the notes short.
bool step_notes(StreamWriter& w, ListCursor& c, uint8_t status, uint32_t now, uint32_t& next_time) {
    bool cut = false;
    while (due(c, now)) {
        if (!w.room(note_room)) {
            cut = true;
            break;
        }
        emit(w, c, status, -1, 2, now);
    }
    note_pending(c, next_time);
    return cut;
}

// Returns false when the buffer had no room and the channel's controls wait.
bool step_controls(StreamWriter& w, ListCursor* lists, int ch, uint32_t now, uint32_t& next_time) {
    if (!w.room(controls_room)) {
        for (int k = 0; k < list_notes; ++k) note_pending(lists[k], next_time);
        return false;
    }
    step_single(w, lists[list_program], uint8_t(status_program + ch), -1, 1, now, next_time);
    for (int k = 0; k < song_controllers; ++k)
        step_single(w, lists[list_controller1 + k], uint8_t(status_controller + ch), k + 1, 1, now, next_time);
    step_single(w, lists[list_bend], uint8_t(status_bend + ch), -1, 2, now, next_time);
    return true;
}

}  // namespace

uint32_t stream_drop_note_ons(uint8_t* stream, uint32_t length, uint32_t channels) {
    // Rewritten in place: a message gains a status byte only where the dropped one
    // before it carried that status, which frees at least two bytes, so the write
    // position never passes the read position.
    uint32_t in = 0, out = 0;
    int status = -1, out_status = -1;
    while (in < length && stream[in] != end_mark) {
        if (stream[in] & 0x80) status = stream[in++];
        if (status < 0) break;  // data before any status: not a stream the sequencer writes
        const int kind = status & 0xF0;
        const uint32_t data = kind == status_program ? 1 : 2;
        if (in + data > length) break;
        const bool drop = kind == status_note && (channels >> (status & 0x0F) & 1) && stream[in + 1] != 0;
        if (!drop) {
            if (status != out_status) stream[out++] = uint8_t(status);
            out_status = status;
            for (uint32_t i = 0; i < data; ++i) stream[out++] = stream[in + i];
        }
        in += data;
    }
    stream[out++] = end_mark;
    return out;
}

void player_reset(SongPlayer& p) {
    const SongView& v = p.view;
    p.next_time = no_time;
    p.current_time = 0;
    p.global_cursor = v.global_records;
    p.global_index = 0;
    p.resume_channel = -1;
    if (v.global_count > 0) {
        p.next_global_time = list_delta(v.global_records, v.global_count);
        p.next_time = p.next_global_time;
    }
    for (int ch = 0; ch < song_channels; ++ch) {
        const ChannelView& cv = v.channels[ch];
        if (cv.note_count == 0) continue;
        ListCursor* lists = p.cursors[ch];
        cursor_start(lists[list_notes], cv.notes, cv.note_count, p.next_time);
        cursor_start(lists[list_program], cv.programs, cv.program_count, p.next_time);
        cursor_start(lists[list_bend], cv.bends, cv.bend_count, p.next_time);
        for (int k = 0; k < song_controllers; ++k)
            cursor_start(lists[list_controller1 + k], cv.controllers[k], cv.controller_count[k], p.next_time);
    }
    p.quarter_len = uint32_t(p.sample_rate) * 5000u;  // 500000 us per quarter note until a record says otherwise
    p.tick_remainder = 0;
    if (p.sample_rate != 0) {
        synth_init(p.synth, v.patch_bank, p.sample_rate);
        synth_set_globals(p.synth, v.global_params);
        speech_set_texts(p.synth, v.speech_texts);
    }
}

void player_tick(SongPlayer& p) {
    if (p.play_state.load(std::memory_order_relaxed) != play_playing) return;
    const SongView& v = p.view;
    const uint32_t now = p.next_time;
    p.current_time = now;
    uint32_t next_time = no_time;

    if (p.global_index < v.global_count) {
        if (now == p.next_global_time) {
            const uint32_t us = global_record_tempo(v.global_records, v.global_count, p.global_index);
            p.quarter_len = uint32_t(p.sample_rate / 100) * us;
            ++p.global_index;
            ++p.global_cursor;
            if (p.global_index < v.global_count) {
                const uint32_t d = list_delta(p.global_cursor, v.global_count);
                if (d != 0) p.next_global_time = now + d;
            }
        }
        if (p.global_index < v.global_count) next_time = p.next_global_time;
    }

    StreamWriter w{p.event_buffer, 0, -1, false};
    const int resume = p.resume_channel;
    p.resume_channel = -1;
    for (int ch = 0; ch < song_channels; ++ch) {
        if (v.channels[ch].note_count == 0) continue;
        ListCursor* lists = p.cursors[ch];
        const uint8_t note_status = uint8_t(status_note + ch);
        bool cut;
        if (ch == resume) {
            // The notes cut from the previous stream come before this channel's
            // further events at the same time, as they would have in one stream.
            cut = step_notes(w, lists[list_notes], note_status, now, next_time);
            step_controls(w, lists, ch, now, next_time);
        } else {
            // Notes cut after their channel's controls went out resume first next
            // time; a channel whose controls waited starts afresh.
            const bool sent = step_controls(w, lists, ch, now, next_time);
            cut = step_notes(w, lists[list_notes], note_status, now, next_time) && sent;
        }
        if (cut && p.resume_channel < 0) p.resume_channel = ch;
    }
    p.next_time = next_time;

    p.event_buffer[w.length++] = end_mark;
    if (p.silenced_channels)
        w.length = int(stream_drop_note_ons(p.event_buffer, uint32_t(w.length), p.silenced_channels));
    if (p.tick_observer) p.tick_observer(p.observer_context, p, p.event_buffer, uint32_t(w.length));
    synth_process_events(p.synth, p.event_buffer);

    if (next_time == no_time) p.play_state.store(play_finished, std::memory_order_release);
}
