// A small LV2 host on lilv for the plugin's tests: loads the bundle from the build
// folder, offers urid:map, the log and the worker (on a thread of its own, as a
// DAW runs it), and runs an instance block by block with MIDI messages and
// patch:Set messages at given frames. The calls a DAW makes on its audio thread
// (run and work_response) are made between audio_thread_enter and _leave, so the
// counting allocator sees any allocation in them.
#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr char tarn_plugin_uri[] = "urn:tarn:instrument";

// One MIDI message or a patch:Set of the sounds' path at a frame of a block.
struct HostEvent {
    uint32_t frame;
    std::vector<uint8_t> midi;  // empty: a patch:Set of `path`
    std::string path;
};

// The host's fixed queue between two threads: no allocation once made.
struct HostQueue {
    static constexpr int slots = 64;
    static constexpr uint32_t slot_size = 8192;
    std::mutex lock;
    std::condition_variable ready;
    uint8_t data[slots][slot_size];
    uint32_t size[slots];
    int head = 0;
    int count = 0;
};

struct HostInstance {
    LilvInstance* instance = nullptr;
    const LV2_Worker_Interface* worker = nullptr;
    LV2_Worker_Schedule schedule{};
    LV2_Feature schedule_feature{};
    std::vector<uint8_t> control;  // the input atom sequence
    std::vector<uint8_t> notify;   // the output atom sequence
    std::unique_ptr<HostQueue> requests = std::make_unique<HostQueue>();
    std::unique_ptr<HostQueue> responses = std::make_unique<HostQueue>();
    std::thread worker_thread;
    bool stopping = false;
    std::string announced;  // the last path the plugin told on its notify port
};

// The bundle in the build folder, loaded once. Null (with a reason) when the
// plugin is not there.
const LilvPlugin* host_plugin(std::string& reason);

LV2_URID host_map(const char* uri);

// The log's lines so far ("error: ...", "warning: ...", "note: ...").
std::vector<std::string> host_log();
void host_log_clear();

// Instantiates and activates the plugin at a sample rate; null on failure.
std::unique_ptr<HostInstance> host_instantiate(double rate);
void host_close(HostInstance& h);

// Runs one block: the events (frames within the block, in order) go to the
// control port, the output lands in left and right (frames floats each), and the
// worker's responses that are ready are handed back after run, as a DAW does.
void host_run(HostInstance& h, uint32_t frames, const std::vector<HostEvent>& events, float* left, float* right);

// Deactivates and activates the instance again: the engine starts afresh.
void host_reset(HostInstance& h);

// Saves the instance's state and restores it into another instance.
void host_copy_state(HostInstance& from, HostInstance& to);
