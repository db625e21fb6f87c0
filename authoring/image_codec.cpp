/*
 * Converts between a binary song image and a SongModel. Decoding runs song_check first and then
 * walks the sections in a fixed order: the header, the tempo records, each channel's event lists,
 * the global parameters, the patch bank, the speech block and any trailing bytes. Encoding writes
 * the same sections in the same order. Event lists are stored as byte planes. A list holds a
 * count, three planes of time deltas, and then value planes, each holding differences from the
 * previous event's value. The patch bank and speech block become structured fields only when they
 * have the usual layout; otherwise they are kept as raw bytes, which encoding writes back
 * unchanged.
 */
#include "authoring/image_codec.h"

#include "format/patch_layout.h"
#include "format/song_check.h"
#include "format/song_image.h"

namespace {

// Writes the value in little-endian order, so 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// One byte-plane event list: absolute times and decoded values of c events.
struct PlaneList {
    // Absolute ticks, one for each event. write_list requires them to be non-decreasing.
    std::vector<uint64_t> times;
    // Each inner vector must hold as many entries as times does, because write_list indexes every
    // plane by event.
    std::vector<std::vector<uint8_t>> values;  // [plane][event]
};

// Sizes every plane to c events and fills them from list_walk's absolute times and values. Planes
// at or beyond max_list_planes keep the zeros from the assign.
PlaneList read_list(const uint8_t* at, uint32_t c, int planes) {
    PlaneList l;
    l.times.resize(c);
    l.values.assign(planes, std::vector<uint8_t>(c));
    list_walk(at, c, planes, [&](const ListEvent& e) {
        l.times[e.index] = e.time;
        for (int j = 0; j < planes && j < max_list_planes; ++j) l.values[j][e.index] = e.values[j];
        return true;
    });
    return l;
}

// Appends a u32 count, then the low, middle and high bytes of each time delta as three planes,
// then each value plane as differences mod 256 from the previous event, starting from 0. Example:
// times 10, 10, 300 give deltas 10, 0, 290, so the low plane is 10, 0, 34 and the middle plane is
// 0, 0, 1. Values 60, 64, 60 are stored as 60, 4, 252.
bool write_list(std::vector<uint8_t>& out, const PlaneList& l, std::string& error, const char* what, int channel) {
    const size_t c = l.times.size();
    // The count has to fit the list's 32-bit count field.
    if (c > 0xFFFFFFFFu) {
        error = "too many events";
        return false;
    }
    put_u32(out, uint32_t(c));
    const size_t base = out.size();
    // Reserves the whole list at once so that each plane can be written by index, c bytes apart.
    out.resize(base + (time_planes + l.values.size()) * c);
    uint64_t prev = 0;
    for (size_t i = 0; i < c; ++i) {
        // The time planes hold only three bytes of difference, so times may not go backwards or
        // jump by more than max_time_delta.
        if (l.times[i] < prev || l.times[i] - prev > max_time_delta) {
            error = "channel " + std::to_string(channel + 1) + ", " + what + ": event " + std::to_string(i) +
                    (l.times[i] < prev ? " comes before the event preceding it"
                                       : " lies more than 16777215 ticks after the event before it");
            return false;
        }
        // The check above keeps d within 24 bits, so the three bytes below hold all of it.
        const uint32_t d = uint32_t(l.times[i] - prev);
        prev = l.times[i];
        out[base + i] = uint8_t(d);
        out[base + c + i] = uint8_t(d >> 8);
        out[base + 2 * c + i] = uint8_t(d >> 16);
    }
    for (size_t j = 0; j < l.values.size(); ++j) {
        uint8_t last = 0;
        for (size_t i = 0; i < c; ++i) {
            // Unsigned wrap makes a fall from 64 to 60 come out as 252. Decoding adds the
            // differences back mod 256.
            out[base + (time_planes + j) * c + i] = uint8_t(l.values[j][i] - last);
            last = l.values[j][i];
        }
    }
    return true;
}

}  // namespace

// With a raw bank, the first u32 is the offset of the first patch, which in the usual layout
// equals the 4-byte table of offsets, so dividing by 4 gives the count. For example, a first word
// of 12 gives 3. A bank shorter than 4 bytes counts as 0.
uint32_t model_patch_count(const SongModel& song) {
    if (!song.raw_bank) return uint32_t(song.patches.size());
    const std::vector<uint8_t>& b = *song.raw_bank;
    return b.size() < 4 ? 0 : read_u32(b.data()) / 4;
}

// The reads below make no bounds checks of their own and depend on song_check having accepted the
// image's section sizes.
bool image_decode(const uint8_t* img, size_t length, SongModel& s, std::string& error) {
    if (const char* why = song_check(img, length)) {
        error = why;
        return false;
    }
    // Clears the model so that nothing from an earlier decode remains.
    s = SongModel{};
    s.division = read_u32(img);
    s.length = read_u32(img + 4);
    // The header holds three u32 values: division, length and the number of tempo records n.
    const uint32_t n = read_u32(img + 8);
    size_t at = song_header_size;
    const uint8_t* records = img + at;
    // Tempo records use only the time planes here. The metre bytes lie in three planes n bytes
    // apart (numerators, then denominators, then the third values), matching how image_encode
    // writes them.
    list_walk(records, n, 0, [&](const ListEvent& e) {
        const uint8_t* metre = global_record_metre(records, n, e.index);
        s.tempos.push_back({e.time, global_record_tempo(records, n, e.index), metre[0], metre[n], metre[2 * size_t(n)]});
        return true;
    });
    // Skips all tempo records at once, since their size is fixed.
    at += global_record_size * n;
    for (int ch = 0; ch < model_channels; ++ch) {
        ChannelModel& cm = s.channels[ch];
        uint32_t c = read_u32(img + at);
        at += 4;
        // A zero note count ends the channel. image_encode writes nothing else for a channel
        // without notes.
        if (c == 0) continue;
        // Notes carry two value planes, the note and then the velocity. The count was read above,
        // and after it come the program, bend and controller lists, each with its own count.
        PlaneList l = read_list(img + at, c, song_list_planes[song_list_notes]);
        for (uint32_t i = 0; i < c; ++i) cm.notes.push_back({l.times[i], l.values[0][i], l.values[1][i]});
        at += song_list_event_size(song_list_notes) * c;
        c = read_u32(img + at);
        at += 4;
        l = read_list(img + at, c, song_list_planes[song_list_programs]);
        for (uint32_t i = 0; i < c; ++i) cm.programs.push_back({l.times[i], l.values[0][i]});
        at += song_list_event_size(song_list_programs) * c;
        c = read_u32(img + at);
        at += 4;
        l = read_list(img + at, c, song_list_planes[song_list_bends]);
        for (uint32_t i = 0; i < c; ++i) cm.bends.push_back({l.times[i], l.values[0][i], l.values[1][i]});
        at += song_list_event_size(song_list_bends) * c;
        for (int k = 0; k < model_controllers; ++k) {
            c = read_u32(img + at);
            at += 4;
            l = read_list(img + at, c, song_list_planes[song_list_controller1 + k]);
            for (uint32_t i = 0; i < c; ++i) cm.controllers[k].push_back({l.times[i], l.values[0][i]});
            at += song_list_event_size(song_list_controller1 + k) * c;
        }
    }
    // The global parameters are a length-prefixed run of bytes, kept as they stand.
    const uint32_t g = read_u32(img + at);
    at += 4;
    s.globals.assign(img + at, img + at + g);
    at += g;

    const uint32_t k = read_u32(img + at);
    at += 4;
    const uint8_t* bank = img + at;
    at += k;
    // The usual layout: the offset table, then each patch right after the one before.
    bool canonical = k == 0;
    // In the usual layout, the first offset is the size of the offset table, so it must be a
    // nonzero multiple of 4.
    if (k >= 4 && read_u32(bank) % 4 == 0 && read_u32(bank) >= 4) {
        const uint32_t count = read_u32(bank) / 4;
        uint64_t expect = uint64_t(count) * 4;
        canonical = true;
        // Each offset must equal the end of the patch before it, and a patch's size follows from
        // its mod count byte. Example: with 2 patches, the first offset is 8 and the second must
        // be 8 plus patch_size of the first patch's mod count.
        for (uint32_t i = 0; i < count && canonical; ++i) {
            if (read_u32(bank + 4 * size_t(i)) != expect) canonical = false;
            else expect += patch_size(bank[expect + patch_mod_count]);
            if (expect > k) canonical = false;  // a later patch would run past the bank
        }
        // Patches get generated names ("patch0", "patch1", and so on), since the image stores
        // none.
        if (canonical) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* p = bank + read_u32(bank + 4 * size_t(i));
                PatchModel pm;
                pm.name = "patch" + std::to_string(i);
                for (int b = 0; b < patch_param_count; ++b) pm.params[b] = p[b];
                pm.polyphony = p[patch_polyphony];
                for (int m = 0; m < p[patch_mod_count]; ++m) {
                    const uint8_t* e = p + patch_mod_entries + mod_entry_size * m;
                    pm.mods.push_back({e[0], e[1], e[2]});
                }
                s.patches.push_back(pm);
            }
            // Any bytes after the last patch are kept so that encoding can append them again.
            s.bank_extra.assign(bank + expect, bank + k);
        }
    }
    // Any other bank is kept whole as bytes, and s.patches stays empty.
    if (!canonical) s.raw_bank = std::vector<uint8_t>(bank, bank + k);

    const uint32_t sz = read_u32(img + at);
    at += 4;
    // A size of 0 or above the block limit means that no block is read. The field is kept so that
    // encoding writes it back as it was.
    if (sz == 0 || sz > max_speech_block_size) {
        s.speech_size_field = sz;
    } else {
        s.has_speech_block = true;
        const uint8_t* block = img + at;
        const uint32_t t = read_u32(block);
        // The texts are expected right after the count and the offset table, one after another,
        // each ending in a zero byte.
        uint64_t expect = 4 + 4 * uint64_t(t);
        bool canonical_block = true;
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < t && canonical_block; ++i) {
            if (read_u32(block + 4 + 4 * size_t(i)) != expect) {
                canonical_block = false;
                break;
            }
            const char* text = reinterpret_cast<const char*>(block + expect);
            texts.emplace_back(text);  // the check has found its terminator inside the block
            expect += texts.back().size() + 1;
        }
        // The texts are only kept when every offset matched and they fill the block exactly.
        // Otherwise the block is kept as raw bytes.
        if (canonical_block && expect == sz) s.speech_texts = texts;
        else s.raw_speech_block = std::vector<uint8_t>(block, block + sz);
        at += sz;
    }
    // Whatever follows the speech block is kept as trailing bytes.
    s.trailing.assign(img + at, img + length);
    return true;
}

// Writes the sections in the order image_decode reads them. On failure it returns at once, so out
// holds only part of an image.
bool image_encode(const SongModel& s, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    put_u32(out, s.division);
    put_u32(out, s.length);
    const size_t n = s.tempos.size();
    put_u32(out, uint32_t(n));
    {
        PlaneList l;
        l.values.assign(1, {});
        for (const SongTempo& r : s.tempos) l.times.push_back(r.time);
        std::vector<uint8_t> tmp;
        l.values[0].resize(n);
        if (!write_list(tmp, l, error, "tempo records", -1)) {
            error = "tempo records: " + error.substr(error.find(':') + 2);
            return false;
        }
        const uint8_t* planes = tmp.data() + 4;
        out.insert(out.end(), planes, planes + 3 * n);
        // The tempo values come next as u32 values, then one byte plane each for numerators,
        // denominators and the third values.
        for (const SongTempo& r : s.tempos) put_u32(out, r.usec);
        for (const SongTempo& r : s.tempos) out.push_back(r.numerator);
        for (const SongTempo& r : s.tempos) out.push_back(r.denominator);
        for (const SongTempo& r : s.tempos) out.push_back(r.third);
    }
    for (int ch = 0; ch < model_channels; ++ch) {
        const ChannelModel& c = s.channels[ch];
        // A channel without notes is written as a lone zero count, so any other events on it could
        // not be stored.
        if (c.notes.empty()) {
            bool any = !c.programs.empty() || !c.bends.empty();
            for (const auto& k : c.controllers) any = any || !k.empty();
            if (any) {
                error = "channel " + std::to_string(ch + 1) + " has events but no notes; a channel without notes carries no events";
                return false;
            }
            put_u32(out, 0);
            continue;
        }
        PlaneList l;
        l.values.assign(2, {});
        for (const SongNote& e : c.notes) {
            l.times.push_back(e.time);
            l.values[0].push_back(e.note);
            l.values[1].push_back(e.velocity);
        }
        // Each list is checked as it is written. The first list that fails ends the encode with
        // write_list's message.
        if (!write_list(out, l, error, "notes", ch)) return false;
        l = PlaneList{};
        l.values.assign(1, {});
        for (const SongProgram& e : c.programs) {
            l.times.push_back(e.time);
            l.values[0].push_back(e.program);
        }
        if (!write_list(out, l, error, "program changes", ch)) return false;
        l = PlaneList{};
        l.values.assign(2, {});
        for (const SongBend& e : c.bends) {
            l.times.push_back(e.time);
            l.values[0].push_back(e.lsb);
            l.values[1].push_back(e.msb);
        }
        if (!write_list(out, l, error, "pitch bends", ch)) return false;
        for (int k = 0; k < model_controllers; ++k) {
            l = PlaneList{};
            l.values.assign(1, {});
            for (const SongControl& e : c.controllers[k]) {
                l.times.push_back(e.time);
                l.values[0].push_back(e.value);
            }
            // Controllers are numbered from 1 in messages, as channels are.
            const std::string what = "controller " + std::to_string(k + 1);
            if (!write_list(out, l, error, what.c_str(), ch)) return false;
        }
    }
    if (s.globals.size() > max_global_param_size) {
        error = "global parameters: " + std::to_string(s.globals.size()) + " bytes, at most 16384";
        return false;
    }
    put_u32(out, uint32_t(s.globals.size()));
    out.insert(out.end(), s.globals.begin(), s.globals.end());

    std::vector<uint8_t> bank;
    // A raw bank is written unchanged, and s.patches is then not used.
    if (s.raw_bank) {
        bank = *s.raw_bank;
    } else {
        // Builds the offset table: the first patch starts right after the table, and each later
        // one starts where the one before it ends. Example: two patches with 0 and 3 mods give
        // offsets 8 and 8 + patch_size(0).
        const size_t count = s.patches.size();
        size_t offset = 4 * count;
        for (const PatchModel& p : s.patches) {
            put_u32(bank, uint32_t(offset));
            offset += patch_size(p.mods.size());
        }
        for (const PatchModel& p : s.patches) {
            // The mod count is stored in one byte.
            if (p.mods.size() > size_t(max_mod_entries)) {
                error = "patch '" + p.name + "': " + std::to_string(p.mods.size()) + " modulation entries, at most 255";
                return false;
            }
            // Each patch is laid out as its parameter bytes, its polyphony, its mod count, and
            // then a source, amount and destination triple for each mod.
            bank.insert(bank.end(), p.params.begin(), p.params.end());
            bank.push_back(p.polyphony);
            bank.push_back(uint8_t(p.mods.size()));
            for (const PatchMod& m : p.mods) {
                bank.push_back(m.source);
                bank.push_back(m.amount);
                bank.push_back(m.destination);
            }
        }
        // Bytes kept from a decoded bank follow the last patch.
        bank.insert(bank.end(), s.bank_extra.begin(), s.bank_extra.end());
    }
    if (bank.size() > max_patch_bank_size) {
        error = "patch bank: " + std::to_string(bank.size()) + " bytes, at most 1048576";
        return false;
    }
    put_u32(out, uint32_t(bank.size()));
    out.insert(out.end(), bank.begin(), bank.end());

    // The block is either the raw bytes or is rebuilt as a count, an offset table and
    // zero-terminated texts.
    if (s.has_speech_block) {
        std::vector<uint8_t> block;
        if (s.raw_speech_block) {
            block = *s.raw_speech_block;
        } else {
            const size_t t = s.speech_texts.size();
            put_u32(block, uint32_t(t));
            size_t offset = 4 + 4 * t;
            for (const std::string& text : s.speech_texts) {
                put_u32(block, uint32_t(offset));
                offset += text.size() + 1;
            }
            for (const std::string& text : s.speech_texts) {
                block.insert(block.end(), text.begin(), text.end());
                block.push_back(0);
            }
        }
        // An empty block cannot be written, because a size of 0 reads back as no block. A rebuilt
        // block is at least 4 bytes, so only an empty raw block fails here.
        if (block.empty() || block.size() > max_speech_block_size) {
            error = "speech block: " + std::to_string(block.size()) + " bytes; a block holds 1 to 8191";
            return false;
        }
        put_u32(out, uint32_t(block.size()));
        out.insert(out.end(), block.begin(), block.end());
    } else {
        // Without a block, the size field kept by decoding (0 or one above the limit) is written
        // back.
        put_u32(out, s.speech_size_field);
    }
    out.insert(out.end(), s.trailing.begin(), s.trailing.end());
    return true;
}
