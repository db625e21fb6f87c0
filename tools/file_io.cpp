/*
 * Reads a whole file into a string and writes a string as a whole file, each reporting failure as
 * a one-line reason that begins with the path. Writing goes to path + ".part" first and is renamed
 * over path only after a complete write and close; "-" writes to standard output instead.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "authoring_commands.h"

bool read_file_whole(const std::string& path, std::string& bytes, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) error = path + ": read error";
    return !bad;
}

bool write_file_whole(const std::string& path, const std::string& bytes, std::string& error) {
    if (path == "-") {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
            error = "cannot write to standard output";
            return false;
        }
        return true;
    }
    const std::string temp = path + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed whether or not the write was complete. A failed close counts as a failed
    // write, since it can lose buffered data.
    if (std::fclose(f) != 0 || !written) {
        std::remove(temp.c_str());
        error = path + ": write failed";
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": cannot rename into place: " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
