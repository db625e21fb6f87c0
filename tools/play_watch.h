// tarn play --watch: between two redraws of the status line the song file is looked
// at, and after every save it is loaded again (a source built again). A version that
// loads takes over at the same place in the song: the same tick, and the same frame
// past it, wherever the new tempo map puts that tick. What the output had rendered
// ahead of the device is rendered again from a little ahead of what the device has
// taken, so the change is heard soon after the save, not a whole buffer later (the
// session plays on the device with a short buffer of its own). A
// version that does not load leaves the last good one playing, and its first error
// shows on the status line until the next save.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "file_watch.h"
#include "play_session.h"
#include "song_facts.h"
#include "song_file.h"

struct PlayWatch {
    std::string path;
    std::string from, to;  // --from and --to, counted anew in each version's bars
    FileWatch files;
    // The version playing: the player reads its image in place, so it stays until
    // the next one has taken over.
    std::unique_ptr<SongFile> song;
    std::unique_ptr<SongFacts> facts;
    std::chrono::steady_clock::time_point note_until{};  // a note after a good save goes then
    // The last take-over, measured from the save (the file's modification time):
    // until the new version was playing, and until the device played its first frame.
    uint32_t takeovers = 0;
    double save_to_takeover_ms = 0;
    double save_to_sound_ms = 0;
    uint64_t resumed_from = 0;  // the old version's frame where it stopped being heard
    uint64_t resumed_at = 0;    // the new version's frame where it began
};

// Starts watching w.path, which holds w.song. False with a reason.
bool play_watch_open(PlayWatch& w, std::string& error);
// The session's idle hook; the context is the PlayWatch.
void play_watch_idle(void* context, PlaySession& s);

// What the output keeps at a take-over beyond what the device has taken already
// (its own buffer and the write in progress): the time until the output thread has
// written the first piece of the new version (a wake-up and watch_piece_bytes of
// render, well under a millisecond at 20 times real time), with room for a late
// wake-up on a loaded machine; the time of a new version's walk through its ticks
// is added, as its seek runs inside the output's lock.
constexpr uint32_t watch_keep_ms = 12;
// The piece the output renders at a time after a take-over: 512 frames, 11.6 ms.
constexpr uint32_t watch_piece_bytes = 2048;
