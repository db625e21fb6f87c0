/*
 * An in-memory sound device for output tests: each operation appends a line to the shared log, and
 * the stream buffer is the fake's own byte array served as lock pieces. A test calls
 * fake_device_reset, sets fields such as fail_step, lost_locks, failed_locks, lost_positions,
 * write_lead or play_position, then hands fake_sound_device() to the output. Failures are one-shot
 * or counted down, so a later call succeeds again. The play position is read atomically because
 * tests may move it from another thread.
 */
#include "support/fake_sound_device.h"

#include <cstring>

namespace {

FakeSoundDevice g_fake;
// Distinct non-null handles, so the log shows which object an operation got.
uint8_t device_object, primary_object;

// The stream buffer's handle is g_fake.buffer itself, so it is recognised by address like the two
// dummy objects.
const char* name_of(void* object) {
    if (object == &device_object) return "device";
    if (object == &primary_object) return "primary";
    if (object == g_fake.buffer) return "stream";
    return "unknown";
}

std::string g_failure;

// A step fails only when fail_step names it exactly; clearing fail_step on the match makes only
// the first such call fail, and the message stays readable through failure_text.
bool fails(const char* step) {
    if (g_fake.fail_step != step) return false;
    g_fake.fail_step.clear();
    g_failure = std::string("fake device: ") + step + " failed";
    return true;
}

const char* failure_text() { return g_failure.c_str(); }

DeviceStatus create_device(void** device) {
    g_fake.log.push_back("create_device");
    if (fails("create_device")) return device_failed;
    *device = &device_object;
    return device_ok;
}

DeviceStatus set_cooperative_level(void* device, void* window) {
    g_fake.log.push_back(std::string("set_cooperative_level ") + name_of(device));
    g_fake.window = window;
    return fails("set_cooperative_level") ? device_failed : device_ok;
}

DeviceStatus create_primary_buffer(void*, void** buffer) {
    g_fake.log.push_back("create_primary_buffer");
    if (fails("create_primary_buffer")) return device_failed;
    *buffer = &primary_object;
    return device_ok;
}

DeviceStatus create_stream_buffer(void*, const WaveFormat& format, uint32_t bytes, void** buffer) {
    g_fake.log.push_back("create_stream_buffer " + std::to_string(bytes));
    g_fake.stream_format = format;
    if (fails("create_stream_buffer")) return device_failed;
    *buffer = g_fake.buffer;
    return device_ok;
}

DeviceStatus set_format(void* primary, const WaveFormat&) {
    g_fake.log.push_back(std::string("set_format ") + name_of(primary));
    return fails("set_format") ? device_failed : device_ok;
}

DeviceStatus lock(void* buffer, uint32_t offset, uint32_t bytes, LockPieces& pieces, uint32_t flags) {
    g_fake.log.push_back("lock " + std::to_string(offset) + " " + std::to_string(bytes) + " " +
                         std::to_string(flags));
    // Pieces are cleared first so every failing path returns empty pieces; lost locks are used up
    // before failed locks, which come before a named lock failure.
    pieces = LockPieces{};
    if (g_fake.lost_locks > 0) {
        --g_fake.lost_locks;
        return device_lost;
    }
    if (g_fake.failed_locks > 0) {
        --g_fake.failed_locks;
        return device_failed;
    }
    if (fails("lock")) return device_failed;
    uint8_t* base = static_cast<uint8_t*>(buffer);
    // lock_entire_buffer overrides the caller's range with the whole buffer from offset 0.
    if (flags & lock_entire_buffer) {
        offset = 0;
        bytes = sizeof g_fake.buffer;
    }
    pieces = ring_pieces(base, static_cast<uint32_t>(sizeof g_fake.buffer), offset, bytes);
    return device_ok;
}

DeviceStatus unlock(void*, const LockPieces& pieces) {
    g_fake.log.push_back("unlock " + std::to_string(pieces.bytes1) + " " + std::to_string(pieces.bytes2));
    return fails("unlock") ? device_failed : device_ok;
}

DeviceStatus play_looping(void* buffer) {
    g_fake.log.push_back(std::string("play_looping ") + name_of(buffer));
    return fails("play_looping") ? device_failed : device_ok;
}

DeviceStatus get_play_position(void*, uint32_t* position) {
    if (g_fake.lost_positions > 0) {
        --g_fake.lost_positions;
        return device_lost;
    }
    // Tests may move the position from another thread while the output runs.
    *position = __atomic_load_n(&g_fake.play_position, __ATOMIC_ACQUIRE);
    return device_ok;
}

DeviceStatus get_write_position(void*, uint32_t* position) {
    const uint32_t play = __atomic_load_n(&g_fake.play_position, __ATOMIC_ACQUIRE);
    *position = (play + g_fake.write_lead) % sizeof g_fake.buffer;
    return device_ok;
}

DeviceStatus restore(void*) {
    ++g_fake.restores;
    return device_ok;
}

void release_buffer(void* buffer) { g_fake.log.push_back(std::string("release ") + name_of(buffer)); }
void release_device(void* device) { g_fake.log.push_back(std::string("release ") + name_of(device)); }

uint32_t underruns() { return g_fake.underruns; }

// Aggregate order must follow SoundDevice's members, so release_buffer and release_device fill the
// two release slots in that order.
constexpr SoundDevice fake_ops = {
    create_device, set_cooperative_level, create_primary_buffer, create_stream_buffer,
    set_format,    lock,                  unlock,                play_looping,
    get_play_position, get_write_position, restore,          release_buffer,
    release_device, underruns,            failure_text,
};

}  // namespace

FakeSoundDevice& fake_device_reset() {
    g_fake.play_position = 0;
    g_fake.write_lead = 0;
    g_fake.underruns = 0;
    g_fake.fail_step.clear();
    g_fake.lost_positions = 0;
    g_fake.lost_locks = 0;
    g_fake.failed_locks = 0;
    g_fake.log.clear();
    g_fake.restores = 0;
    g_fake.stream_format = WaveFormat{};
    g_fake.window = nullptr;
    g_failure.clear();
    // 0xAB marks every byte, so anything the output never wrote differs from written silence.
    std::memset(g_fake.buffer, 0xAB, sizeof g_fake.buffer);
    return g_fake;
}

// Returns the same state without clearing it, for reading the log and counters after a run.
FakeSoundDevice& fake_device() { return g_fake; }
const SoundDevice& fake_sound_device() { return fake_ops; }
