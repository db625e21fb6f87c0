// Running the built tarn from tests: its exit status and what it printed, inside
// a temporary folder of this test process that is removed when the process ends.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/small_song.h"
#include "support/song_builder.h"

struct ToolRun {
    int status;
    std::string out, err;
};

// ctest runs tests as parallel processes: each gets a folder of its own.
inline const std::string& tool_temp_dir() {
    struct Dir {
        std::string path;
        Dir() {
            std::string pattern = ::testing::TempDir() + "tarn_tool_XXXXXX";
            path = mkdtemp(pattern.data()) ? pattern : ::testing::TempDir();
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

inline std::string temp_path(const std::string& name) { return tool_temp_dir() + "/" + name; }

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

inline std::string tarn_path() { return std::string(TARN_BINARY_DIR) + "/tools/tarn"; }

// Runs tarn with args (as the shell reads them); prefix goes before the command
// (environment settings, a pipe into it).
inline ToolRun tarn(const std::string& args, const std::string& prefix = "") {
    static int runs = 0;
    const std::string n = std::to_string(++runs);
    const std::string out = temp_path("stdout" + n), err = temp_path("stderr" + n);
    const std::string cmd = prefix + quoted(tarn_path()) + " " + args + " >" + quoted(out) + " 2>" + quoted(err);
    const int raw = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// Runs another command line the same way (a script), with its exit status and output.
inline ToolRun run_command(const std::string& command) {
    static int runs = 0;
    const std::string n = std::to_string(++runs);
    const std::string out = temp_path("script_stdout" + n), err = temp_path("script_stderr" + n);
    const int raw = std::system((command + " >" + quoted(out) + " 2>" + quoted(err)).c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

inline std::string write_song(const std::string& name, const std::vector<uint8_t>& image) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return path;
}

inline uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

inline int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

