// Fuzz target: the MIDI file reader, and the import of whatever it accepts. A file
// the reader accepts must import into a song that encodes, passes the bounded
// song check and plays as written (no time, tempo or gap beyond the player's
// 32-bit arithmetic), or be refused with a reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "authoring/image_codec.h"
#include "authoring/midi_file.h"
#include "authoring/midi_import.h"
#include "authoring/song_limits.h"
#include "format/song_check.h"
#include "player/song_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SongModel sounds;
    static const bool sounds_ok = [] {
        std::string error;
        return default_patch_set(sounds, error);
    }();
    if (!sounds_ok) std::abort();

    MidiFile file;
    std::string error;
    if (!midi_read(data, size, file, error)) return 0;
    SongModel song;
    std::vector<std::string> report;
    if (!midi_import(file, sounds, MidiImportSettings{}, song, report, error)) return 0;
    std::vector<uint8_t> image;
    if (!image_encode(song, image, error)) std::abort();
    if (song_check(image.data(), image.size())) std::abort();
    if (!song_playback_fault(song).empty()) std::abort();
    return 0;
}
