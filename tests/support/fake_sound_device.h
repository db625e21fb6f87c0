// A sound device for tests: a plain 65536-byte buffer whose play and write
// positions the test sets, with failures and buffer losses injected on demand and
// every call logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/sound_device.h"

struct FakeSoundDevice {
    // Set by the test.
    uint32_t play_position = 0;
    uint32_t write_lead = 0;     // the write position runs this many bytes ahead of the play position
    uint32_t underruns = 0;      // what the device reports as its underruns
    std::string fail_step;       // the operation that fails ("create_device", "lock", ...), once
    int lost_positions = 0;      // the next n position reads report a lost buffer
    int lost_locks = 0;          // the next n locks report a lost buffer
    int failed_locks = 0;        // the next n locks fail for another reason
    // Observed.
    std::vector<std::string> log;  // operations in call order, with their arguments
    int restores = 0;
    WaveFormat stream_format{};
    void* window = nullptr;
    uint8_t buffer[65536];
};

// The one fake instance, reset to a buffer full of 0xAB and no failures.
FakeSoundDevice& fake_device_reset();
FakeSoundDevice& fake_device();
const SoundDevice& fake_sound_device();
