/*
 * Carries peak mean-square levels from the audio thread to the main thread through atomics, with
 * an epoch counter to restart the peaks. meters_take runs after each render, clears the peaks if
 * meters_read advanced the epoch since it last looked, then raises each slot to the louder side's
 * value. meters_read converts the slots to dB and advances the epoch.
 */
#include "level_meters.h"

#include <cmath>
#include <cstdio>

namespace {

// Only meters_take writes the slots, so a plain load then store keeps the maximum.
void raise_to(std::atomic<float>& slot, float value) {
    if (value > slot.load(std::memory_order_relaxed)) slot.store(value, std::memory_order_relaxed);
}

// A mean square is a power, hence 10 log10: 0.01 gives -20 dB, and 0 gives -infinity.
float to_db(float mean_square) { return mean_square > 0 ? 10.0f * std::log10(mean_square) : -INFINITY; }

}  // namespace

void meters_take(LevelMeters& m, const SynthState& synth) {
    const uint32_t epoch = m.epoch.load(std::memory_order_acquire);
    if (epoch != m.epoch_seen) {
        m.epoch_seen = epoch;
        for (auto& c : m.channel) c.store(0.0f, std::memory_order_relaxed);
        m.master.store(0.0f, std::memory_order_relaxed);
    }
    float left, right;
    for (int c = 0; c < song_channels; ++c) {
        synth_get_channel_meter(synth, c, &left, &right);
        raise_to(m.channel[c], left > right ? left : right);
    }
    synth_get_main_meter(synth, &left, &right);
    raise_to(m.master, left > right ? left : right);
}

void meters_read(LevelMeters& m, float* channel_db, float& master_db) {
    for (int c = 0; c < song_channels; ++c) channel_db[c] = to_db(m.channel[c].load(std::memory_order_relaxed));
    master_db = to_db(m.master.load(std::memory_order_relaxed));
    m.epoch.fetch_add(1, std::memory_order_acq_rel);
}

std::string meters_text(const float* channel_db, float master_db) {
    auto db = [](float v) {
        if (!(v > -99.0f)) return std::string("-99");
        char t[16];
        std::snprintf(t, sizeof t, "%.0f", double(v));
        return std::string(std::string(t) == "-0" ? "0" : t);
    };
    std::string text = "  dB";
    for (int c = 0; c < song_channels; ++c) {
        if (channel_db[c] == -INFINITY) continue;  // not sounding
        text += "  " + std::to_string(c + 1) + ":" + db(channel_db[c]);
    }
    return text + "  master " + db(master_db);
}
