/*
 * Implements FileWatch on Linux with inotify. watch_open creates a non-blocking instance and
 * watches the folder holding the path, plus the folder of the file the path resolves to, recording
 * each watch with the file's name there. watch_changed drains every queued event and reports a
 * change when one names the file in a watched folder or when the queue overflowed. Callers poll
 * watch_changed and end with watch_close.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_watch.h"

namespace {

// A save shows as the file closed after writing (in place) or a file moved onto
// its name (renamed over it); the folder is watched, so a replaced file is seen too.
constexpr uint32_t save_events = IN_CLOSE_WRITE | IN_MOVED_TO;

bool add_folder_of(FileWatch& w, const std::string& file, std::string& error) {
    const size_t slash = file.rfind('/');
    // A bare name lives in "." and a name right under the root lives in "/". So "song.toml" gives
    // "." and "song.toml", and "/song.toml" gives "/" and "song.toml".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const int wd = inotify_add_watch(w.fd, folder.c_str(), save_events);
    if (wd < 0) {
        error = folder + ": cannot watch: " + std::strerror(errno);
        return false;
    }
    w.names.emplace_back(wd, name);
    return true;
}

}  // namespace

bool watch_open(FileWatch& w, const std::string& path, std::string& error) {
    w = FileWatch{};
    w.path = path;
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) {
        error = path + ": cannot watch: " + std::strerror(errno);
        return false;
    }
    if (!add_folder_of(w, path, error)) {
        watch_close(w);
        return false;
    }
    // A symbolic link: the editor saves its target.
    char target[PATH_MAX];
    // realpath fails for a path that does not exist yet, which is then watched through its own
    // folder alone.
    if (realpath(path.c_str(), target) && !add_folder_of(w, target, error)) {
        watch_close(w);
        return false;
    }
    return true;
}

bool watch_changed(FileWatch& w) {
    if (w.fd < 0) return false;
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(w.fd, buf, sizeof buf);
        // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends
        // without waiting.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // An overflow means events were lost, and a save may be among them.
            if (e->mask & IN_Q_OVERFLOW) changed = true;
            for (const auto& [wd, name] : w.names)
                if (e->wd == wd && e->len > 0 && name == e->name) changed = true;
            // Each record is the header followed by len bytes of name, so the step covers both.
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return changed;
}

void watch_close(FileWatch& w) {
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
    w.names.clear();
}

bool file_mtime_ns(const std::string& path, int64_t& ns) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}
