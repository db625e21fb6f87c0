#include "song_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "song/song_data.h"

uint32_t read_u32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool song_load(const std::string& path, SongFile& song, std::string& error) {
    song = SongFile{};
    if (path.empty()) {
        song.name = "embedded song";
        song.data = song_image;
        song.size = song_image_size;
    } else {
        song.name = path;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) song.bytes.insert(song.bytes.end(), buf, buf + n);
        const bool bad = std::ferror(f);
        std::fclose(f);
        if (bad) {
            error = path + ": read error";
            return false;
        }
        song.data = song.bytes.data();
        song.size = song.bytes.size();
    }
    song.input_size = song.size;
    if (const char* why = song_check(song.data, song.size)) {
        error = song.name + ": " + why;
        return false;
    }
    return true;
}

std::unique_ptr<SongPlayer> song_open_player(const SongFile& song) {
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, 1000);
    if (!player_open(*p, song.data, tool_rate)) return nullptr;
    return p;
}
