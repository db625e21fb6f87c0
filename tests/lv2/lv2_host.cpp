/*
 * Hosts the LV2 plugin inside the test process through lilv. It maps URIs to URIDs, collects log
 * lines, and runs worker requests on a separate thread. host_run forges a control sequence of MIDI
 * events and patch:Set path messages, runs the instance, and then, still inside the counted
 * audio-thread window, hands queued worker responses to the plugin. Afterwards it reads the last
 * announced path from the notify port. Worker requests and responses pass through two bounded
 * queues that are locked around every access. host_copy_state moves saved state from one instance
 * to another through a plain in-memory key map.
 */
#include "lv2_host.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "counting_allocator.h"

namespace {

// Byte size of each atom port buffer, the control port and the notify port alike.
constexpr uint32_t sequence_capacity = 65536;

// Guards both g_uris and g_names. URID n is g_names[n - 1], so the IDs are 1, 2, 3 and so on, and
// 0 is never issued.
std::mutex g_map_lock;
std::map<std::string, LV2_URID> g_uris;
std::vector<std::string> g_names;

// The handle is ignored, so all instances share one table and see the same IDs.
LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) { return host_map(uri); }

const char* unmap_uri(LV2_URID_Unmap_Handle, LV2_URID urid) {
    const std::lock_guard<std::mutex> guard(g_map_lock);
    // An ID of 0 or one never issued maps to nullptr.
    return urid >= 1 && urid <= g_names.size() ? g_names[urid - 1].c_str() : nullptr;
}

LV2_URID_Map g_map = {nullptr, map_uri};
LV2_URID_Unmap g_unmap = {nullptr, unmap_uri};

std::mutex g_log_lock;
std::vector<std::string> g_log;

// Formats into a 4096-byte buffer, so a longer message is truncated, but the length vsnprintf
// reports is still returned. host_map takes g_map_lock before g_log_lock is held, so the two locks
// never nest.
int log_vprintf(LV2_Log_Handle, LV2_URID type, const char* format, va_list args) {
    char text[4096];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    const char* level = type == host_map(LV2_LOG__Error)     ? "error: "
                        : type == host_map(LV2_LOG__Warning) ? "warning: "
                                                             : "note: ";
    const std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.push_back(level + std::string(text));
    return n;
}

int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = log_vprintf(handle, type, format, args);
    va_end(args);
    return n;
}

LV2_Log_Log g_log_feature = {nullptr, log_printf, log_vprintf};

// Refuses data larger than a slot, and refuses when all slots are full. Otherwise it writes at
// (head + count) mod slots, so the queue works as a ring, and wakes a waiter only after the lock
// is released.
bool queue_push(HostQueue& q, uint32_t size, const void* data) {
    if (size > HostQueue::slot_size) return false;
    {
        const std::lock_guard<std::mutex> guard(q.lock);
        if (q.count == HostQueue::slots) return false;
        const int at = (q.head + q.count) % HostQueue::slots;
        std::memcpy(q.data[at], data, size);
        q.size[at] = size;
        ++q.count;
    }
    q.ready.notify_one();
    return true;
}

// The handle is the HostInstance, set in host_instantiate, so requests go to that instance's
// queue. A full queue reports no space to the plugin.
LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    HostInstance& h = *static_cast<HostInstance*>(handle);
    return queue_push(*h.requests, size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    HostInstance& h = *static_cast<HostInstance*>(handle);
    return queue_push(*h.responses, size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

// Copies an item out under the lock and calls work outside it, so work can call respond, which
// locks the other queue, without holding this one. The loop ends only when stopping is set and the
// queue is empty, so pending requests still run before a close.
void worker_loop(HostInstance* h) {
    std::vector<uint8_t> item(HostQueue::slot_size);
    for (;;) {
        uint32_t size = 0;
        {
            std::unique_lock<std::mutex> guard(h->requests->lock);
            h->requests->ready.wait(guard, [&] { return h->stopping || h->requests->count > 0; });
            if (h->requests->count == 0) return;
            HostQueue& q = *h->requests;
            size = q.size[q.head];
            std::memcpy(item.data(), q.data[q.head], size);
            q.head = (q.head + 1) % HostQueue::slots;
            --q.count;
        }
        h->worker->work(lilv_instance_get_handle(h->instance), respond, h, size, item.data());
    }
}

// Sets the atom size to the full capacity. For the control buffer the forge then builds inside it;
// for notify the size tells the plugin how much room it may fill.
void sequence_clear(std::vector<uint8_t>& buffer, uint32_t capacity) {
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
    seq->atom.size = capacity;
    seq->atom.type = host_map(LV2_ATOM__Sequence);
    seq->body.unit = 0;
    seq->body.pad = 0;
}

// Ports are connected on every run because the output pointers may differ from call to call.
void connect(HostInstance& h, float* left, float* right) {
    lilv_instance_connect_port(h.instance, 0, h.control.data());
    lilv_instance_connect_port(h.instance, 1, h.notify.data());
    lilv_instance_connect_port(h.instance, 2, left);
    lilv_instance_connect_port(h.instance, 3, right);
}

// ---- state: a plain map of keys to values ----

struct StoredValue {
    std::vector<uint8_t> bytes;
    uint32_t type;
    uint32_t flags;
};
using StoredState = std::map<uint32_t, StoredValue>;

// Copies the value's bytes, so the plugin's pointer need not outlive the call. Saving the same key
// twice keeps the last value.
LV2_State_Status store_value(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                             uint32_t flags) {
    auto& state = *static_cast<StoredState*>(handle);
    const auto* bytes = static_cast<const uint8_t*>(value);
    state[key] = {std::vector<uint8_t>(bytes, bytes + size), type, flags};
    return LV2_STATE_SUCCESS;
}

// Returns a pointer into the map's own storage, valid while state lives. A missing key returns
// nullptr and leaves the out-parameters untouched.
const void* retrieve_value(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
    auto& state = *static_cast<StoredState*>(handle);
    const auto it = state.find(key);
    if (it == state.end()) return nullptr;
    *size = it->second.bytes.size();
    *type = it->second.type;
    *flags = it->second.flags;
    return it->second.bytes.data();
}

}  // namespace

// Returns the existing ID for a known URI. A new URI is appended, and its ID is the new table
// size, so the first URI gets 1.
LV2_URID host_map(const char* uri) {
    const std::lock_guard<std::mutex> guard(g_map_lock);
    const auto it = g_uris.find(uri);
    if (it != g_uris.end()) return it->second;
    g_names.emplace_back(uri);
    const LV2_URID id = LV2_URID(g_names.size());
    g_uris.emplace(uri, id);
    return id;
}

std::vector<std::string> host_log() {
    const std::lock_guard<std::mutex> guard(g_log_lock);
    return g_log;
}

void host_log_clear() {
    const std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.clear();
}

// The world is loaded once, on the first call, and the lookup result is reused afterwards. If the
// bundle holds no such plugin, every call returns nullptr and sets reason.
const LilvPlugin* host_plugin(std::string& reason) {
    static LilvWorld* world = nullptr;
    static const LilvPlugin* plugin = nullptr;
    if (world == nullptr) {
        world = lilv_world_new();
        const std::string bundle = "file://" TARN_LV2_BUNDLE "/";
        LilvNode* bundle_uri = lilv_new_uri(world, bundle.c_str());
        lilv_world_load_bundle(world, bundle_uri);
        lilv_node_free(bundle_uri);
        LilvNode* uri = lilv_new_uri(world, tarn_plugin_uri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    if (plugin == nullptr) reason = "no plugin " + std::string(tarn_plugin_uri) + " in " TARN_LV2_BUNDLE;
    return plugin;
}

// Per-instance features need a stable address, so the schedule handle is h.get(), which moving the
// unique_ptr does not change. Map, unmap and log are static and shared. The worker thread is
// started before activation so it is ready for work the plugin schedules. The function returns
// nullptr if the plugin is missing or cannot be instantiated.
std::unique_ptr<HostInstance> host_instantiate(double rate) {
    std::string reason;
    const LilvPlugin* plugin = host_plugin(reason);
    if (plugin == nullptr) return nullptr;
    auto h = std::make_unique<HostInstance>();
    h->schedule = {h.get(), schedule_work};
    h->schedule_feature = {LV2_WORKER__schedule, &h->schedule};
    static LV2_Feature map_feature = {LV2_URID__map, &g_map};
    static LV2_Feature unmap_feature = {LV2_URID__unmap, &g_unmap};
    static LV2_Feature log_feature = {LV2_LOG__log, &g_log_feature};
    const LV2_Feature* features[] = {&map_feature, &unmap_feature, &log_feature, &h->schedule_feature, nullptr};
    h->instance = lilv_plugin_instantiate(plugin, rate, features);
    if (h->instance == nullptr) return nullptr;
    h->worker = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(h->instance, LV2_WORKER__interface));
    h->control.assign(sequence_capacity, 0);
    h->notify.assign(sequence_capacity, 0);
    h->worker_thread = std::thread(worker_loop, h.get());
    lilv_instance_activate(h->instance);
    return h;
}

// stopping is set under the request lock so the waiting worker cannot miss it. The join comes
// before deactivation and freeing so that no work call runs on a freed instance.
void host_close(HostInstance& h) {
    {
        const std::lock_guard<std::mutex> guard(h.requests->lock);
        h.stopping = true;
    }
    h.requests->ready.notify_one();
    if (h.worker_thread.joinable()) h.worker_thread.join();
    lilv_instance_deactivate(h.instance);
    lilv_instance_free(h.instance);
    h.instance = nullptr;
}

// Frames in events are written in the given order as the sequence's frame times. An event without
// MIDI bytes becomes a patch:Set of the sounds property with the path as its value.
void host_run(HostInstance& h, uint32_t frames, const std::vector<HostEvent>& events, float* left, float* right) {
    // The control sequence is written before the audio thread's part begins.
    sequence_clear(h.control, sequence_capacity);
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &g_map);
    lv2_atom_forge_set_buffer(&forge, h.control.data(), sequence_capacity);
    LV2_Atom_Forge_Frame seq_frame;
    lv2_atom_forge_sequence_head(&forge, &seq_frame, 0);
    for (const HostEvent& e : events) {
        lv2_atom_forge_frame_time(&forge, e.frame);
        if (!e.midi.empty()) {
            lv2_atom_forge_atom(&forge, uint32_t(e.midi.size()), host_map(LV2_MIDI__MidiEvent));
            lv2_atom_forge_write(&forge, e.midi.data(), uint32_t(e.midi.size()));
        } else {
            LV2_Atom_Forge_Frame obj;
            lv2_atom_forge_object(&forge, &obj, 0, host_map(LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, host_map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, host_map("urn:tarn:instrument#sounds"));
            lv2_atom_forge_key(&forge, host_map(LV2_PATCH__value));
            lv2_atom_forge_path(&forge, e.path.c_str(), uint32_t(e.path.size()));
            lv2_atom_forge_pop(&forge, &obj);
        }
    }
    lv2_atom_forge_pop(&forge, &seq_frame);
    sequence_clear(h.notify, sequence_capacity);
    connect(h, left, right);

    // Everything between enter and leave counts as audio-thread allocation, including the plugin's
    // response handling.
    audio_thread_enter();
    lilv_instance_run(h.instance, frames);
    // Drains only the responses queued by now; later ones wait for the next run. A response over
    // 64 bytes is removed from the queue without being delivered.
    for (;;) {
        HostQueue& q = *h.responses;
        uint8_t item[64];
        uint32_t size = 0;
        {
            const std::lock_guard<std::mutex> guard(q.lock);
            if (q.count == 0) break;
            size = q.size[q.head];
            if (size <= sizeof item) std::memcpy(item, q.data[q.head], size);
            q.head = (q.head + 1) % HostQueue::slots;
            --q.count;
        }
        if (size <= sizeof item) h.worker->work_response(lilv_instance_get_handle(h.instance), size, item);
    }
    audio_thread_leave();

    // What the plugin said on its notify port.
    const auto* notify = reinterpret_cast<const LV2_Atom_Sequence*>(h.notify.data());
    // If several path values arrive, the last one in the sequence is the one kept in announced.
    LV2_ATOM_SEQUENCE_FOREACH(notify, ev) {
        if (ev->body.type != forge.Object) continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(object, host_map(LV2_PATCH__value), &value, 0);
        if (value != nullptr && value->type == host_map(LV2_ATOM__Path))
            h.announced = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    }
}

// Deactivating and activating again resets the instance without instantiating it anew.
void host_reset(HostInstance& h) {
    lilv_instance_deactivate(h.instance);
    lilv_instance_activate(h.instance);
}

// Saves from into a key map and restores to from it, asking for POD values and passing no
// features.
void host_copy_state(HostInstance& from, HostInstance& to) {
    const auto* state_from = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(from.instance, LV2_STATE__interface));
    const auto* state_to = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(to.instance, LV2_STATE__interface));
    StoredState state;
    const LV2_Feature* features[] = {nullptr};
    state_from->save(lilv_instance_get_handle(from.instance), store_value, &state, LV2_STATE_IS_POD, features);
    state_to->restore(lilv_instance_get_handle(to.instance), retrieve_value, &state, LV2_STATE_IS_POD, features);
}
