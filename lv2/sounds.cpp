#include "lv2/sounds.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "authoring/image_codec.h"
#include "authoring/midi_import.h"
#include "authoring/song_source.h"

namespace {

// A sounds file is a few kilobytes of patches; anything far larger is not one.
constexpr std::streamoff max_source_size = 16 << 20;

// The song that plays the sounds: their patches and globals only, as the import
// takes them (no notes, tempo or speech texts), so that the engine starts from the
// same bank and global bytes as the imported song.
std::unique_ptr<Sounds> sounds_from(const SongModel& source, const std::string& path, bool general_midi,
                                    std::string& error) {
    SongModel song;
    song.globals = source.globals;
    song.patches = source.patches;
    song.raw_bank = source.raw_bank;
    song.bank_extra = source.bank_extra;
    auto sounds = std::make_unique<Sounds>();
    sounds->path = path;
    sounds->general_midi = general_midi;
    sounds->patch_count = model_patch_count(song);
    const std::string name = path.empty() ? "built-in sounds" : path;
    if (sounds->patch_count == 0) {
        error = name + ": the sounds hold no patch";
        return nullptr;
    }
    std::string reason;
    if (!image_encode(song, sounds->image, reason) || song_view_read(sounds->view, sounds->image.data()) == 0) {
        error = name + ": " + (reason.empty() ? "the sounds cannot be laid out" : reason);
        return nullptr;
    }
    return sounds;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

}  // namespace

std::unique_ptr<Sounds> sounds_builtin(std::string& error) {
    SongModel model;
    if (!default_patch_set(model, error)) return nullptr;
    return sounds_from(model, "", true, error);
}

std::unique_ptr<Sounds> sounds_load(const std::string& path, std::string& error, std::string& warnings) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        error = path + ": cannot be read";
        return nullptr;
    }
    if (file.tellg() > max_source_size) {
        error = path + ": too large for a song source (more than 16 MiB)";
        return nullptr;
    }
    file.seekg(0);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    SongModel model;
    Diagnostics diag;
    const bool read = source_read(text, path, model, diag);
    warnings = joined(diag.warnings);
    if (!read) {
        error = joined(diag.errors);
        return nullptr;
    }
    return sounds_from(model, path, false, error);
}
