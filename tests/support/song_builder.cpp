/*
 * Builds binary song images for test fixtures and reads field offsets back out of them. song_build
 * normalises a copy of the model and hands it to image_encode, while song_layout turns
 * image_layout's result into size_t offsets. patch_bank_build and image_replace_block both work
 * from those offsets, each of which points at a 4-byte size field with its block right after it.
 * patch_basic and global_params_neutral supply the bytes of a sounding patch and of a neutral
 * master bus.
 */
#include "support/song_builder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "authoring/image_codec.h"

namespace {

// A stable sort keeps events at one tick in the order given: a note-off followed by a note-on at
// tick 20 stays in that order.
template <class Event>
void sort_by_time(std::vector<Event>& events) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
}

}  // namespace

std::vector<uint8_t> song_build(const SongModel& song) {
    SongModel s = song;
    sort_by_time(s.tempos);
    for (ChannelModel& c : s.channels) {
        sort_by_time(c.notes);
        sort_by_time(c.programs);
        sort_by_time(c.bends);
        for (auto& list : c.controllers) sort_by_time(list);
    }
    // The flag is only ever set here, never cleared, so a model that sets it itself keeps its
    // speech block.
    if (!s.speech_texts.empty() || s.raw_speech_block) s.has_speech_block = true;
    std::vector<uint8_t> image;
    std::string error;
    if (!image_encode(s, image, error)) throw std::invalid_argument(error);
    return image;
}

std::vector<uint8_t> patch_bank_build(const std::vector<PatchModel>& patches) {
    SongModel s;
    s.patches = patches;
    const std::vector<uint8_t> image = song_build(s);
    const SongLayout l = song_layout(image);
    // The bank spans from just after K's 4-byte size field up to S's field. In the builder test, a
    // 90-byte and a 93-byte patch give 8 + 90 + 93 bytes, the 8 being the offset table.
    return std::vector<uint8_t>(image.begin() + long(l.patch_bank_size) + 4, image.begin() + long(l.speech_block_size));
}

PatchModel patch_basic() {
    PatchModel p;
    uint8_t* v = p.params.data();
    v[patch_pan] = 64;
    v[patch_transpose] = 64;
    for (int o : {patch_osc1, patch_osc2, patch_osc3}) {
        v[o + 2] = 64;  // transpose
        v[o + 3] = 64;  // detune
        v[o + 4] = 64;  // color: triangle / square
    }
    v[patch_osc1 + 0] = 1;    // tri/saw
    v[patch_osc1 + 5] = 127;  // volume
    v[patch_filter1 + 0] = 1;  // low-pass
    v[patch_filter1 + 1] = 100;
    v[patch_filter1 + 2] = 16;
    v[patch_filter2 + 1] = 127;
    v[patch_filter_balance] = 64;
    v[patch_distortion + 1] = 32;  // unity drive, mode 0 = off
    v[patch_distortion + 2] = 64;
    v[patch_distortion + 3] = 64;
    const uint8_t amp_env[6] = {4, 70, 90, 64, 50, 127};
    for (int i = 0; i < 6; ++i) v[patch_env1 + i] = amp_env[i];
    const uint8_t mod_env[6] = {0, 64, 0, 64, 64, 0};
    for (int i = 0; i < 6; ++i) v[patch_env2 + i] = mod_env[i];
    for (int l : {patch_lfo1, patch_lfo2}) v[l + 3] = 64;  // rate; amplify 0
    uint8_t* c = channel_params(p);
    c[chan_volume] = 100;
    c[chan_distortion + 1] = 32;
    c[chan_distortion + 2] = 64;
    c[chan_distortion + 3] = 64;
    c[chan_mod_delay + 0] = 64;  // dry only
    c[chan_mod_delay + 1] = 64;  // no feedback
    c[chan_mod_delay + 6] = 64;
    c[chan_compressor + 8] = 64;  // unity output gain, mode 0 = off
    p.polyphony = 8;
    return p;
}

// 4 reverb, 7 delay, 1 low cut, 1 high cut, 9 compressor and 1 final byte give the 23 bytes.
std::vector<uint8_t> global_params_neutral() {
    return {
        40, 128 - 16, 0, 0,          // reverb: time, high cut, low cut, input 0
        64, 64, 64, 64, 0, 0, 64,    // delay: dry, no feedback
        0,                           // master low cut
        127,                         // master high cut: bypass
        0, 0, 0, 0, 64, 0, 0, 0, 64, // compressor off, unity gain
        0,
    };
}

SongLayout song_layout(const std::vector<uint8_t>& image) {
    ImageLayout il;
    if (!image_layout(image.data(), image.size(), il)) throw std::invalid_argument("song_layout: image too short");
    SongLayout l{};
    for (int c = 0; c < song_channels; ++c) l.channel_section[c] = size_t(il.channel_section[c]);
    l.global_param_size = size_t(il.global_param_size);
    l.patch_bank_size = size_t(il.patch_bank_size);
    l.speech_block_size = size_t(il.speech_block_size);
    l.end = size_t(il.end);
    return l;
}

void image_replace_block(std::vector<uint8_t>& image, size_t size_field, const std::vector<uint8_t>& bytes) {
    uint32_t old = read_u32(image.data() + size_field);
    // A speech size of 0 or above 8191 stands for no block: nothing follows it.
    const SongLayout l = song_layout(image);
    // The block's bytes are erased at the field and the new ones inserted there, and then the size
    // is written little-endian. Every later offset shifts by the change in size: replacing 23
    // global bytes with 30 moves K and S by 7, so a layout taken earlier goes stale.
    if (size_field == l.speech_block_size && (old == 0 || old > max_speech_block_size)) old = 0;
    const auto at = image.begin() + long(size_field) + 4;
    image.erase(at, at + old);
    image.insert(image.begin() + long(size_field) + 4, bytes.begin(), bytes.end());
    const uint32_t size = uint32_t(bytes.size());
    for (int i = 0; i < 4; ++i) image[size_field + size_t(i)] = uint8_t(size >> (8 * i));
}
