/*
 * Checks whether a SongModel can play as written on the player's 32-bit time arithmetic.
 * song_playback_fault runs the checks in a fixed order: the time division, then each tempo
 * record's value and tick, then each channel's latest tick, and last song_check_gaps, which needs
 * the division and tempos already within their limits. song_check_gaps merges the times of all
 * lists into one sorted set of distinct ticks and turns each step between neighbours into frames
 * at the tempo in force. The first fault found is returned as text, and an empty string means
 * none.
 */
#include "authoring/song_limits.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Whole seconds, rounded down, as hours:minutes:seconds with no bound on the hours; 4294967294
// frames are 97391 s at 44100 Hz, giving "27:03:11".
std::string duration_text(uint64_t frames) {
    const uint64_t s = frames / player_rate;
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", (unsigned long long)(s / 3600), (unsigned long long)(s / 60 % 60),
                  (unsigned long long)(s % 60));
    return text;
}

// Calls f with the time field of each element, so one loop body serves notes, programs, bends and
// controller lists alike.
template <class List, class F>
void each_time(const List& list, F&& f) {
    for (const auto& e : list) f(e.time);
}

}  // namespace

// Each SongNote counts once, so a note and its release are two events.
uint64_t song_event_count(const SongModel& s) {
    uint64_t n = s.tempos.size();
    for (const ChannelModel& c : s.channels) {
        n += c.notes.size() + c.programs.size() + c.bends.size();
        for (const auto& k : c.controllers) n += k.size();
    }
    return n;
}

bool song_check_gaps(const SongModel& s, GapFault& fault) {
    std::vector<uint64_t> times;
    times.reserve(size_t(song_event_count(s)));
    for (const SongTempo& t : s.tempos) times.push_back(t.time);
    for (const ChannelModel& c : s.channels) {
        auto add = [&](uint64_t t) { times.push_back(t); };
        each_time(c.notes, add);
        each_time(c.programs, add);
        each_time(c.bends, add);
        for (const auto& k : c.controllers) each_time(k, add);
    }
    // Sorting and then dropping duplicates leaves each tick once: events sharing a tick make no
    // gap, and only steps between two event times are measured.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    // The player applies every record due at a time before it counts the frames
    // to the next time: the record in force for a gap is the last one at or
    // before its start.
    const uint64_t divisor = uint64_t(s.division) * 10000;
    // The walk applies tempo records in list order while their time is at or before the current
    // tick, so it takes the list as sorted by time; in_force stays -1 while the default tempo
    // holds.
    size_t next_record = 0;
    int64_t in_force = -1;
    // quarter is (rate / 100) × microseconds per quarter note, 441 × 500000 by default, and a step
    // is ticks × quarter / (division × 10000) frames: at division 128, 128 ticks give 128 ×
    // 220500000 / 1280000 = 22050 frames, half a second.
    uint64_t quarter = uint64_t(player_rate / 100) * 500000;
    for (size_t i = 0; i + 1 < times.size(); ++i) {
        while (next_record < s.tempos.size() && s.tempos[next_record].time <= times[i]) {
            in_force = int64_t(next_record);
            quarter = uint64_t(player_rate / 100) * s.tempos[next_record].usec;
            ++next_record;
        }
        // The step is at most 16777215 ticks (2^24) and quarter below 2^32, so
        // the product fits 64 bits.
        const uint64_t frames = (times[i + 1] - times[i]) * quarter / divisor;
        // A step of exactly max_gap_frames still passes.
        if (frames <= max_gap_frames) continue;
        fault.from = times[i];
        fault.to = times[i + 1];
        fault.frames = frames;
        fault.tempo = in_force;
        fault.channel = -1;
        // The lowest-numbered channel with an event exactly at the far tick is named; when none
        // has one, only a tempo record lies there and channel stays -1.
        for (int ch = 0; ch < model_channels && fault.channel < 0; ++ch) {
            const ChannelModel& c = s.channels[ch];
            bool here = false;
            auto at_to = [&](uint64_t t) { here = here || t == fault.to; };
            each_time(c.notes, at_to);
            each_time(c.programs, at_to);
            each_time(c.bends, at_to);
            for (const auto& k : c.controllers) each_time(k, at_to);
            if (here) fault.channel = ch;
        }
        // Only the first overlong step is reported.
        return false;
    }
    return true;
}

std::string gap_fault_text(const GapFault& f) {
    return "the event time " + std::to_string(f.to) + " comes " + std::to_string(f.frames) + " frames (" +
           duration_text(f.frames) + ") after the one before it at tick " + std::to_string(f.from) +
           "; the player counts at most 4294967294 frames between two event times (add an event between them)";
}

std::string song_playback_fault(const SongModel& s) {
    // A division of 0 is refused here, before the gap walk divides by division × 10000.
    if (s.division == 0 || s.division > max_division)
        return "time division " + std::to_string(s.division) + ": the player times divisions 1 to " +
               std::to_string(max_division) + " (division × 10000 must fit 32 bits)";
    for (size_t i = 0; i < s.tempos.size(); ++i) {
        if (s.tempos[i].usec > max_tempo_usec)
            return "tempo record " + std::to_string(i + 1) + ": " + std::to_string(s.tempos[i].usec) +
                   " us per quarter note is slower than the player can time (at most " + std::to_string(max_tempo_usec) +
                   ")";
        if (s.tempos[i].time > max_event_time)
            return "tempo record " + std::to_string(i + 1) + " lies at tick " + std::to_string(s.tempos[i].time) +
                   ", past tick 4294967294, the last the player reaches";
    }
    for (int ch = 0; ch < model_channels; ++ch) {
        const ChannelModel& c = s.channels[ch];
        // An empty channel leaves last at 0 and passes.
        uint64_t last = 0;
        auto later = [&](uint64_t t) { last = std::max(last, t); };
        each_time(c.notes, later);
        each_time(c.programs, later);
        each_time(c.bends, later);
        for (const auto& k : c.controllers) each_time(k, later);
        if (last > max_event_time)
            return "channel " + std::to_string(ch + 1) + " has an event at tick " + std::to_string(last) +
                   ", past tick 4294967294, the last the player reaches";
    }
    GapFault gap;
    if (!song_check_gaps(s, gap)) return gap_fault_text(gap);
    return "";
}
