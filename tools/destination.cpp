/*
 * Opens, finishes and abandons a Destination, the place a command writes its output. dest_open
 * chooses how to write from what the path is: standard output for "-", a temporary file beside the
 * end of a link chain for a regular or missing file, or the path itself otherwise. Callers write
 * through d.file, then end with dest_commit or dest_discard. dest_commit flushes, closes and
 * renames the temporary file over the target, while dest_discard closes and removes it.
 * dest_write_whole runs that sequence for one buffer.
 */
#include "destination.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define tarn_getpid _getpid
#else
#include <unistd.h>
#define tarn_getpid getpid
#endif

namespace fs = std::filesystem;

namespace {

#if !defined(O_BINARY)
// Where the platform has no O_BINARY it is zero, so or-ing it into the open flags changes nothing.
constexpr int O_BINARY = 0;
#endif

// Seeking to the current position succeeds on a regular file and fails on a pipe or terminal,
// which decides whether a header can be rewritten later.
bool is_seekable(std::FILE* f) { return std::fseek(f, 0, SEEK_CUR) == 0; }

// A new file beside path, created exclusively so that no other file is touched.
std::FILE* create_temp(const std::string& path, std::string& temp, std::string& error) {
    // O_EXCL makes open fail with EEXIST on an existing name, which moves on to the next attempt
    // number (out.wav.part-PID-0, -1, ...). Any other error ends the search.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temp = path + ".part-" + std::to_string(tarn_getpid()) + "-" + std::to_string(attempt);
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
        if (fd >= 0) {
            std::FILE* f = fdopen(fd, "wb");
            if (f) return f;
            close(fd);
            // The file was already created, so it is removed rather than left behind.
            std::remove(temp.c_str());
            break;
        }
        if (errno != EEXIST) break;
    }
    // The reason begins with path, which dest_open relies on to swap in the name the user gave.
    error = path + ": cannot write: " + std::strerror(errno);
    temp.clear();
    return nullptr;
}

// The path a chain of symbolic links leads to (the path itself when it is no
// link), whether or not that exists; empty for a loop or a chain too long.
std::string resolve_links(const std::string& path) {
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on a chain
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) return "";
        // A relative link target is read from the link's own folder.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return "";
}

}  // namespace

bool dest_is_stream(const std::string& path) {
    if (path == "-") return true;
    std::error_code ec;
    // status follows links, and an error or a missing file counts as no stream.
    const fs::file_type type = fs::status(path, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none && type != fs::file_type::regular &&
           type != fs::file_type::directory && type != fs::file_type::unknown;
}

bool dest_open(Destination& d, const std::string& path, std::string& error) {
    // Resetting first keeps a temporary name or file from an earlier use of d out of this one.
    d = Destination{};
    d.path = path;
    if (path == "-") {
#if defined(_WIN32)
        // Binary mode keeps Windows from turning newline bytes into CR LF in the written data.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        d.file = stdout;
        d.to_stdout = true;
        d.seekable = false;  // even a redirected file: the header is written once, up front
        return true;
    }
    d.target = resolve_links(path);
    if (d.target.empty()) {
        error = path + ": cannot write: its symbolic links lead in a circle or too far";
        return false;
    }
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(d.target, ec);
    if (st.type() == fs::file_type::directory) {
        error = path + ": is a directory";
        return false;
    }
    // The temporary file goes beside the target, not beside the link, so the final rename stays
    // within one folder and replaces the target while the link is left alone.
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular) {
        d.file = create_temp(d.target, d.temp, error);
        if (!d.file) {
            // This cuts the target prefix off create_temp's reason. For song.wav linking to
            // /data/song.wav, "/data/song.wav: cannot write: ..." becomes "song.wav: cannot write:
            // ...".
            error = path + error.substr(d.target.size());  // the reason names the path as given
            return false;
        }
        d.seekable = true;
#if !defined(_WIN32)
        // The replacement keeps the permissions of the file it replaces.
        struct stat old {};
        // Only the permission bits (07777) are copied; a new file keeps the 0666 given to open,
        // less the umask.
        if (st.type() == fs::file_type::regular && stat(d.target.c_str(), &old) == 0)
            fchmod(fileno(d.file), old.st_mode & 07777);
#endif
        return true;
    }
    // Devices and pipes are opened by the given path and written in place.
    d.file = std::fopen(path.c_str(), "wb");
    if (!d.file) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    d.seekable = is_seekable(d.file);
    return true;
}

bool dest_commit(Destination& d, std::string& error) {
    if (d.to_stdout) {
        const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
        d.file = nullptr;
        if (!ok) error = "standard output: write failed: " + std::string(std::strerror(errno));
        return ok;
    }
    const bool flushed = std::fflush(d.file) == 0 && !std::ferror(d.file);
    // Saved because fclose may overwrite errno, and the reason should name the first failure.
    const int flush_errno = errno;
    const bool closed = std::fclose(d.file) == 0;
    d.file = nullptr;
    if (!flushed || !closed) {
        error = d.path + ": write failed: " + std::strerror(flushed ? errno : flush_errno);
        // d.file is already null, so this only removes the temporary file.
        dest_discard(d);
        return false;
    }
    if (d.temp.empty()) return true;
    std::error_code ec;
    fs::rename(d.temp, d.target, ec);  // replaces an existing file, also on Windows
    if (ec) {
        error = d.path + ": cannot move the finished file into place: " + ec.message();
        dest_discard(d);
        return false;
    }
    // Cleared so that a later dest_discard has no temporary file to remove.
    d.temp.clear();
    return true;
}

void dest_discard(Destination& d) {
    // Standard output is left open for the rest of the program.
    if (d.file && !d.to_stdout) std::fclose(d.file);
    d.file = nullptr;
    if (!d.temp.empty()) std::remove(d.temp.c_str());
    d.temp.clear();
}

bool dest_write_whole(const std::string& path, const void* data, size_t size, std::string& error) {
    Destination d;
    if (!dest_open(d, path, error)) return false;
    // A short write discards what was written, and dest_commit is not reached.
    if (std::fwrite(data, 1, size, d.file) != size) {
        error = (d.to_stdout ? std::string("standard output") : path) + ": write failed: " + std::strerror(errno);
        dest_discard(d);
        return false;
    }
    return dest_commit(d, error);
}
