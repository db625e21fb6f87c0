/*
 * Builds a pseudo-random SongModel from a 32-bit seed, the same song for the same seed on every
 * platform, since all choices come from the local xorshift generator. It picks the division and
 * tempos first and derives from the slowest tempo the longest gap `step` may return. It then makes
 * the patches, or now and then a raw bank in place of them, and only then the channels, because
 * program changes are drawn below the patch count that this choice fixes. Globals, the speech
 * section and trailing bytes come last. Any change in the order or number of draws changes every
 * song that a seed gives.
 */
#include "authoring/random_image.h"

#include <algorithm>
#include <set>

#include "authoring/song_limits.h"

namespace {

struct Rng {
    uint64_t s;
    // Three shifts, then a multiply, keeping the top 32 bits of the product. A state of zero maps
    // to zero, so the state must start nonzero.
    uint32_t next() {  // xorshift64*: the same sequence on every platform
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return uint32_t((s * 2685821657736338717ull) >> 32);
    }
    // `below(0)` returns 0 rather than taking a remainder by zero.
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    // True for 0 to percent - 1 of the values 0 to 99, so `chance(30)` holds for 30 of every 100
    // draws.
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// Time steps: mostly short, some zero (two events at one tick), a few near the
// longest, the 24-bit limit or the longest the player can count at the song's
// slowest tempo, whichever is shorter.
uint64_t step(Rng& r, uint64_t longest) {
    // k is 0 to 19. Values 0 to 3 (4 in 20) give 0, 19 gives `longest` minus 0 to 2, 4 to 14 give
    // a step below 200, and 15 to 18 give a step below 70000. Every step is capped at `longest`.
    const uint32_t k = r.below(20);
    if (k < 4) return 0;
    if (k == 19) return longest - r.below(3);
    return std::min<uint64_t>(r.below(k < 15 ? 200 : 70000), longest);
}

std::string random_text(Rng& r) {
    // Taking `sizeof printable - 1` leaves out the terminating NUL.
    static const char printable[] = "aehiklmnoprstuwyzDHAXIK !_,.0123456789";
    std::string t;
    const uint32_t n = r.below(24);
    // In 15% of texts the characters are raw bytes 1 to 255, which never include 0.
    const bool bytes = r.chance(15);
    for (uint32_t i = 0; i < n; ++i)
        t += bytes ? char(1 + r.below(255)) : printable[r.below(sizeof printable - 1)];
    return t;
}

}  // namespace

SongModel random_song(uint32_t seed) {
    Rng r{0x9E3779B97F4A7C15ull ^ (uint64_t(seed) * 0x100000001B3ull) ^ seed};
    for (int i = 0; i < 4; ++i) r.next();
    SongModel s;
    // Within what the player times: divisions and tempos that its 32-bit
    // arithmetic holds, and gaps between event times it can count.
    static const uint32_t divisions[] = {128, 96, 480, 1, 7, max_division, 24};
    s.division = divisions[r.below(7)];
    // The length is any 32-bit value, unrelated to the event times.
    s.length = r.next();

    const uint32_t tempos = r.below(5);
    std::vector<uint32_t> usecs;
    // Starting at 500000 keeps the slowest tempo at least that slow, even when no tempos are
    // drawn.
    uint64_t slowest = 500000;
    for (uint32_t i = 0; i < tempos; ++i) {
        // 80% of tempos fall between 200000 and 1199999 µs per quarter. The rest may be anything
        // from 0 to `max_tempo_usec`.
        usecs.push_back(r.chance(80) ? 200000 + r.below(1000000) : r.below(max_tempo_usec + 1));
        slowest = std::max<uint64_t>(slowest, usecs.back());
    }
    // A tick lasts slowest/division µs, so `max_gap_frames` frames at `player_rate` span
    // `max_gap_frames`·division·10^6/(`player_rate`·slowest) ticks. The 10000 and /100 split that
    // 10^6 between numerator and denominator.
    const uint64_t longest =
        std::min<uint64_t>(max_time_delta, max_gap_frames * s.division * 10000 / (player_rate / 100 * slowest));
    uint64_t t = 0;
    for (uint32_t i = 0; i < tempos; ++i) {
        t += step(r, longest);
        // Tempo times accumulate, so they never decrease. The three trailing fields are arbitrary
        // bytes.
        s.tempos.push_back({t, usecs[i], uint8_t(r.next()), uint8_t(r.next()), uint8_t(r.next())});
    }

    // Patches first: program changes must select one.
    const uint32_t patches = 1 + r.below(6);
    for (uint32_t i = 0; i < patches; ++i) {
        PatchModel p;
        p.name = "patch" + std::to_string(i);
        p.polyphony = uint8_t(r.next());
        // One patch in ten gets 40 to 69 mods, and the rest get 0 to 8.
        const uint32_t mods = r.chance(10) ? 40 + r.below(30) : r.below(9);
        std::set<int> targeted;
        for (uint32_t m = 0; m < mods; ++m) {
            // In 70% of mods the third field is below 88. Otherwise it is any byte.
            const PatchMod e{uint8_t(r.next()), uint8_t(r.next()), uint8_t(r.chance(70) ? r.below(88) : r.next())};
            targeted.insert(e.destination);
            p.mods.push_back(e);
        }
        for (int b = 0; b < patch_param_count; ++b)
            p.params[b] = uint8_t(targeted.count(b) && r.chance(30) ? r.next() : r.below(129));
        s.patches.push_back(p);
    }
    if (r.chance(15)) {
        s.bank_extra.resize(1 + r.below(40));
        for (uint8_t& b : s.bank_extra) b = uint8_t(r.next());
    }
    if (r.chance(10)) {
        // Another layout: two programs share one patch, and a gap byte follows.
        std::vector<uint8_t> bank = {8, 0, 0, 0, 8, 0, 0, 0};
        for (int b = 0; b < patch_param_count; ++b) bank.push_back(uint8_t(r.below(129)));
        bank.push_back(4);
        bank.push_back(0);
        bank.push_back(0xEE);
        s.raw_bank = bank;
        s.patches.clear();
        s.bank_extra.clear();
    }
    // The count is taken after the raw-bank choice, which changes the patches the song has.
    const uint32_t programs = model_patch_count(s);

    for (ChannelModel& c : s.channels) {
        // About 40% of channels stay empty.
        if (!r.chance(60)) continue;
        // Each event list restarts at time 0, so the times within one list never decrease.
        t = 0;
        const uint32_t notes = 1 + r.below(60);
        for (uint32_t i = 0; i < notes; ++i) {
            t += step(r, longest);
            // About 30% of notes have velocity 0.
            c.notes.push_back({t, uint8_t(r.below(128)), uint8_t(r.chance(30) ? 0 : r.below(128))});
        }
        t = 0;
        for (uint32_t i = r.below(4); i > 0; --i) {
            t += step(r, longest);
            // Program numbers are drawn below the patch count, but never from more than 128
            // values.
            c.programs.push_back({t, uint8_t(r.below(programs < 128 ? programs : 128))});
        }
        t = 0;
        for (uint32_t i = r.below(4); i > 0; --i) {
            t += step(r, longest);
            c.bends.push_back({t, uint8_t(r.below(128)), uint8_t(r.below(128))});
        }
        for (auto& list : c.controllers) {
            t = 0;
            for (uint32_t i = r.chance(50) ? r.below(12) : 0; i > 0; --i) {
                t += step(r, longest);
                list.push_back({t, uint8_t(r.below(128))});
            }
        }
    }

    // The song gets the engine's globals plus 0 to 3 extra bytes.
    s.globals.resize(engine_global_count + r.below(4));
    for (uint8_t& b : s.globals) b = uint8_t(r.below(129));

    // Case 0 clears the size field, case 1 sets a large one, and case 2 stores a fixed raw block.
    // Cases 3 and 4 both fall to default, so 2 in 5 seeds get 0 to 4 random texts.
    switch (r.below(5)) {
    case 0:
        s.speech_size_field = 0;
        break;
    case 1:
        s.speech_size_field = 8192 + r.below(100000);
        break;
    case 2: {
        // Two offsets naming one text: kept as the block's bytes.
        s.has_speech_block = true;
        std::vector<uint8_t> block = {2, 0, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0, 'a', 'h', 0, 'x', 0};
        s.raw_speech_block = block;
        break;
    }
    default:
        s.has_speech_block = true;
        for (uint32_t i = r.below(5); i > 0; --i) s.speech_texts.push_back(random_text(r));
        break;
    }
    if (r.chance(15)) {
        s.trailing.resize(1 + r.below(20));
        for (uint8_t& b : s.trailing) b = uint8_t(r.next());
    }
    return s;
}
