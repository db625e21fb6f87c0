/*
 * Implements FileWatch by polling. Each look records whether the file exists, its size and its
 * modification time in nanoseconds since 1970. watch_changed reports a change when any of these
 * differs from the previous look, on Windows through GetFileAttributesExA and elsewhere through
 * stat.
 */
#include "file_watch.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

struct Look {
    bool exists = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};

Look look_at(const std::string& path) {
    Look l;
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return l;
    l.exists = true;
    l.size = uint64_t(a.nFileSizeHigh) << 32 | a.nFileSizeLow;
    // 100 ns steps since 1601; 11644473600 s lie between 1601 and 1970.
    const int64_t ticks = int64_t(uint64_t(a.ftLastWriteTime.dwHighDateTime) << 32 | a.ftLastWriteTime.dwLowDateTime);
    // Each tick is 100 ns, and at 1970 the ticks equal 116444736000000000, so the result there is
    // 0.
    l.mtime_ns = (ticks - 116444736000000000ll) * 100;
#else
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return l;
    l.exists = true;
    l.size = uint64_t(st.st_size);
    l.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    return l;
}

}  // namespace

bool watch_open(FileWatch& w, const std::string& path, std::string&) {
    w = FileWatch{};
    w.path = path;
    const Look l = look_at(path);
    w.exists = l.exists;
    w.size = l.size;
    w.mtime_ns = l.mtime_ns;
    return true;
}

bool watch_changed(FileWatch& w) {
    const Look l = look_at(w.path);
    // A missing file is not reported, so a save by rename shows once the new file appears. Its
    // exists flag has flipped by then, even if its size and time match the old file.
    const bool changed = l.exists != w.exists || l.size != w.size || l.mtime_ns != w.mtime_ns;
    w.exists = l.exists;
    w.size = l.size;
    w.mtime_ns = l.mtime_ns;
    // Present and unchanged still counts once the file is back after a rename.
    return changed && l.exists;
}

void watch_close(FileWatch&) {}

bool file_mtime_ns(const std::string& path, int64_t& ns) {
    const Look l = look_at(path);
    ns = l.mtime_ns;
    // A missing file gives false, with ns set to 0.
    return l.exists;
}
