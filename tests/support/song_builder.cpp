#include "support/song_builder.h"

#include <algorithm>
#include <stdexcept>

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(const std::vector<uint8_t>& in, size_t at) {
    if (at + 4 > in.size()) throw std::invalid_argument("song_layout: image too short");
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
           uint32_t(in[at + 3]) << 24;
}

// One list in planes: the three time planes, then one plane per value, with the
// times and the values delta-coded.
template <class Event, size_t Values>
void put_planes(std::vector<uint8_t>& out, std::vector<Event> events,
                std::array<uint8_t, Values> (*values)(const Event&), const char* what) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
    const size_t c = events.size();
    const size_t base = out.size();
    out.resize(base + (3 + Values) * c);
    uint32_t prev_time = 0;
    std::array<uint8_t, Values> prev{};
    for (size_t i = 0; i < c; ++i) {
        uint32_t delta = events[i].time - prev_time;
        if (delta > 0xFFFFFF)
            throw std::invalid_argument(std::string(what) + ": time step above 16777215 ticks");
        prev_time = events[i].time;
        out[base + i] = uint8_t(delta);
        out[base + c + i] = uint8_t(delta >> 8);
        out[base + 2 * c + i] = uint8_t(delta >> 16);
        std::array<uint8_t, Values> v = values(events[i]);
        for (size_t j = 0; j < Values; ++j) {
            out[base + (3 + j) * c + i] = uint8_t(v[j] - prev[j]);
            prev[j] = v[j];
        }
    }
}

template <class Event, size_t Values>
void put_list(std::vector<uint8_t>& out, const std::vector<Event>& events,
              std::array<uint8_t, Values> (*values)(const Event&), const char* what) {
    put_u32(out, uint32_t(events.size()));
    put_planes(out, events, values, what);
}

std::array<uint8_t, 2> note_values(const NoteEvent& e) { return {e.note, e.velocity}; }
std::array<uint8_t, 1> program_values(const ProgramEvent& e) { return {e.program}; }
std::array<uint8_t, 2> bend_values(const BendEvent& e) { return {e.lsb, e.msb}; }
std::array<uint8_t, 1> controller_values(const ControllerEvent& e) { return {e.value}; }

}  // namespace

std::vector<uint8_t> patch_build(const PatchDesc& patch) {
    std::vector<uint8_t> out(patch.voice.begin(), patch.voice.end());
    out.insert(out.end(), patch.channel.begin(), patch.channel.end());
    out.push_back(patch.polyphony);
    if (patch.mods.size() > 255) throw std::invalid_argument("patch: more than 255 modulation entries");
    out.push_back(uint8_t(patch.mods.size()));
    for (const ModEntry& m : patch.mods) {
        out.push_back(m.source);
        out.push_back(m.amount);
        out.push_back(m.destination);
    }
    return out;
}

std::vector<uint8_t> patch_bank_build(const std::vector<PatchDesc>& patches) {
    std::vector<uint8_t> records;
    std::vector<uint8_t> out;
    const uint32_t table = uint32_t(4 * patches.size());
    for (const PatchDesc& p : patches) {
        put_u32(out, table + uint32_t(records.size()));
        std::vector<uint8_t> r = patch_build(p);
        records.insert(records.end(), r.begin(), r.end());
    }
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

std::vector<uint8_t> speech_block_build(const std::vector<std::string>& texts) {
    std::vector<uint8_t> out;
    put_u32(out, uint32_t(texts.size()));
    uint32_t at = uint32_t(4 + 4 * texts.size());
    for (const std::string& t : texts) {
        put_u32(out, at);
        at += uint32_t(t.size() + 1);
    }
    for (const std::string& t : texts) {
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> song_build(const SongDesc& song) {
    std::vector<uint8_t> out;
    put_u32(out, song.time_division);
    put_u32(out, song.song_length);
    put_u32(out, uint32_t(song.tempos.size()));

    // Global records: three time planes (delta-coded), tempo as plain u32s, then
    // the three time-signature bytes plainly.
    std::vector<TempoRecord> tempos = song.tempos;
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const TempoRecord& a, const TempoRecord& b) { return a.time < b.time; });
    const size_t n = tempos.size();
    const size_t base = out.size();
    out.resize(base + 10 * n);
    uint32_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t delta = tempos[i].time - prev;
        if (delta > 0xFFFFFF) throw std::invalid_argument("tempo records: time step above 16777215 ticks");
        prev = tempos[i].time;
        out[base + i] = uint8_t(delta);
        out[base + n + i] = uint8_t(delta >> 8);
        out[base + 2 * n + i] = uint8_t(delta >> 16);
        for (int b = 0; b < 4; ++b) out[base + 3 * n + 4 * i + b] = uint8_t(tempos[i].tempo >> (8 * b));
        out[base + 7 * n + i] = tempos[i].numerator;
        out[base + 8 * n + i] = tempos[i].denominator;
        out[base + 9 * n + i] = tempos[i].third;
    }

    for (int c = 0; c < 16; ++c) {
        const ChannelEvents& ch = song.channels[c];
        if (ch.notes.empty()) {
            bool other = !ch.programs.empty() || !ch.bends.empty();
            for (const auto& l : ch.controllers) other = other || !l.empty();
            if (other)
                throw std::invalid_argument("channel " + std::to_string(c) +
                                            ": a channel without notes cannot carry other events");
            put_u32(out, 0);
            continue;
        }
        put_list(out, ch.notes, note_values, "notes");
        put_list(out, ch.programs, program_values, "program changes");
        put_list(out, ch.bends, bend_values, "pitch bends");
        for (const auto& l : ch.controllers) put_list(out, l, controller_values, "controller");
    }

    put_u32(out, uint32_t(song.global_params.size()));
    out.insert(out.end(), song.global_params.begin(), song.global_params.end());

    const std::vector<uint8_t> bank =
        song.raw_patch_bank ? *song.raw_patch_bank : patch_bank_build(song.patches);
    put_u32(out, uint32_t(bank.size()));
    out.insert(out.end(), bank.begin(), bank.end());

    std::vector<uint8_t> speech;
    if (song.raw_speech_block)
        speech = *song.raw_speech_block;
    else if (!song.speech_texts.empty())
        speech = speech_block_build(song.speech_texts);
    put_u32(out, uint32_t(speech.size()));
    out.insert(out.end(), speech.begin(), speech.end());
    return out;
}

PatchDesc patch_basic() {
    namespace pb = patch_byte;
    namespace cb = channel_byte;
    PatchDesc p;
    p.voice[pb::pan] = 64;
    p.voice[pb::transpose] = 64;
    for (int o : {pb::osc1, pb::osc2, pb::osc3}) {
        p.voice[o + 2] = 64;  // transpose
        p.voice[o + 3] = 64;  // detune
        p.voice[o + 4] = 64;  // color: triangle / square
    }
    p.voice[pb::osc1 + 0] = 1;    // tri/saw
    p.voice[pb::osc1 + 5] = 127;  // volume
    p.voice[pb::filter1 + 0] = 1;  // low-pass
    p.voice[pb::filter1 + 1] = 100;
    p.voice[pb::filter1 + 2] = 16;
    p.voice[pb::filter2 + 1] = 127;
    p.voice[pb::balance] = 64;
    p.voice[pb::distortion + 1] = 32;  // unity drive, mode 0 = off
    p.voice[pb::distortion + 2] = 64;
    p.voice[pb::distortion + 3] = 64;
    const uint8_t amp_env[6] = {4, 70, 90, 64, 50, 127};
    for (int i = 0; i < 6; ++i) p.voice[pb::env1 + i] = amp_env[i];
    const uint8_t mod_env[6] = {0, 64, 0, 64, 64, 0};
    for (int i = 0; i < 6; ++i) p.voice[pb::env2 + i] = mod_env[i];
    for (int l : {pb::lfo1, pb::lfo2}) p.voice[l + 3] = 64;  // rate; amplify 0
    p.channel[cb::volume] = 100;
    p.channel[cb::distortion + 1] = 32;
    p.channel[cb::distortion + 2] = 64;
    p.channel[cb::distortion + 3] = 64;
    p.channel[cb::mod_delay + 0] = 64;  // dry only
    p.channel[cb::mod_delay + 1] = 64;  // no feedback
    p.channel[cb::mod_delay + 6] = 64;
    p.channel[cb::compressor + 8] = 64;  // unity output gain, mode 0 = off
    p.polyphony = 8;
    return p;
}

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
    SongLayout l{};
    size_t at = 12 + size_t(10) * get_u32(image, 8);
    for (int c = 0; c < 16; ++c) {
        l.channel_section[c] = at;
        uint32_t notes = get_u32(image, at);
        at += 4;
        if (notes == 0) continue;
        at += size_t(5) * notes;
        at += 4 + size_t(4) * get_u32(image, at);
        at += 4 + size_t(5) * get_u32(image, at);
        for (int k = 0; k < 7; ++k) at += 4 + size_t(4) * get_u32(image, at);
    }
    l.global_param_size = at;
    at += 4 + get_u32(image, at);
    l.patch_bank_size = at;
    at += 4 + get_u32(image, at);
    l.speech_block_size = at;
    at += 4 + get_u32(image, at);
    l.end = at;
    return l;
}
