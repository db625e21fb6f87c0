// Watching one file for saves, as editors make them: written in place, or a new
// file renamed over the old one (which replaces the file the path named). Linux
// watches the file's folder with inotify (file_watch_inotify.cpp); elsewhere the
// file's size and modification time are compared at every look (file_watch_poll.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FileWatch {
    std::string path;
    // inotify: the descriptor, and the watched folders with the name the file has
    // in each (a symbolic link's own folder and its target's).
    int fd = -1;
    std::vector<std::pair<int, std::string>> names;
    // polling: what the file looked like at the last look
    bool exists = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};

// Starts watching path. False with a reason.
bool watch_open(FileWatch& w, const std::string& path, std::string& error);
// Whether the file may have been saved since the last call; does not wait. A save
// can be reported more than once, and a change that leaves the bytes as they were
// too: the caller compares what it reads.
bool watch_changed(FileWatch& w);
void watch_close(FileWatch& w);

// The file's modification time in nanoseconds since 1970 (the clock of
// std::chrono::system_clock), the moment of its last save. False where it has none.
bool file_mtime_ns(const std::string& path, int64_t& ns);
