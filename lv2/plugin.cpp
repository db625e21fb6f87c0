// The LV2 instrument: one instance is the whole 16-channel engine, played by the
// host's MIDI at the frames the events fall on, with the sounds of a song source
// file that is loaded, built and watched off the audio thread.
//
// Threads. run() and work_response() are the host's audio thread: they render,
// apply events and swap in sounds that the worker built, and never allocate, lock
// or touch a file. work() is the host's worker thread: it reads and builds source
// files, notices when the chosen file changes on disk (run() asks four times a
// second) and frees sounds that are no longer played. save() and restore() run on
// the host's main thread; what they share with work() is guarded by `lock`.
// Several instances may run at once on different threads: each engine has its own
// EngineMemory, bound at the start of every call that enters it.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "authoring/midi_import.h"
#include "lv2/midi_input.h"
#include "lv2/sounds.h"
#include "speech/speech.h"
#include "synth/engine/engine_memory.h"
#include "synth/engine/synth.h"

namespace {

constexpr char plugin_uri[] = "urn:tarn:instrument";
constexpr char sounds_uri[] = "urn:tarn:instrument#sounds";

enum Port : uint32_t { port_control = 0, port_notify = 1, port_left = 2, port_right = 3 };

// The engine's buffers hold 280 samples a frame, which 96468 Hz fills.
constexpr double max_rate = 96468;
// How often run() asks the worker whether the source file has changed: a change
// is heard within this time and the build's.
constexpr double check_period_s = 0.25;
// The longest path a patch:Set can pass to the worker.
constexpr uint32_t max_path = 4096;
// Sounds replaced while a free could not be scheduled wait here for the next run.
constexpr int max_retired = 8;

enum WorkKind : uint32_t { work_load = 1, work_check = 2, work_free = 3 };

struct WorkLoad {
    uint32_t kind;
    char path[max_path];
};
struct WorkFree {
    uint32_t kind;
    Sounds* sounds;
};

struct Uris {
    LV2_URID atom_path;
    LV2_URID atom_sequence;
    LV2_URID atom_urid;
    LV2_URID midi_event;
    LV2_URID patch_get;
    LV2_URID patch_set;
    LV2_URID patch_property;
    LV2_URID patch_value;
    LV2_URID sounds;
};

// What the worker knows of the chosen file, to tell when it has changed.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
    FileStamp f;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

struct Instrument {
    // ---- the audio thread's ----
    std::unique_ptr<EngineMemory> memory;
    std::unique_ptr<SynthState> synth;
    Sounds* sounds = nullptr;  // what the engine plays
    MidiPrograms programs{};
    int32_t rate = 0;
    bool rate_supported = false;
    const LV2_Atom_Sequence* control = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    LV2_Atom_Forge forge{};
    LV2_Atom_Forge_Frame notify_frame{};  // the notify sequence, open during run
    uint32_t check_period = 0;  // frames
    uint32_t frames_to_check = 0;
    bool announce = false;  // tell the host which file plays, at the next run
    Sounds* retired[max_retired] = {};
    int retired_count = 0;
    WorkLoad load_message{};

    // ---- the host's ----
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_Log_Logger logger{};
    Uris uris{};

    // ---- the worker's, save's and restore's (never the audio thread's) ----
    std::mutex lock;
    std::string chosen;  // the file the musician chose; empty: the built-in set
    FileStamp seen;      // the chosen file as last built (or tried)
};

// ---- the engine ----

void engine_events(Instrument& in, const uint8_t* stream) { synth_process_events(*in.synth, stream); }

// Starts the engine afresh with the current sounds, as the player starts a song:
// initialise, global parameters, speech texts; then each channel's first program.
void engine_reset(Instrument& in) {
    engine_memory_bind(*in.memory);
    SynthState& s = *in.synth;
    const Sounds& sounds = *in.sounds;
    synth_init(s, sounds.view.patch_bank, in.rate);
    synth_set_globals(s, sounds.view.global_params);
    speech_set_texts(s, sounds.view.speech_texts);
    midi_programs_reset(in.programs);
    for (int c = 0; c < synth_channels; ++c) {
        const int program = midi_initial_patch(c, sounds.general_midi, sounds.patch_count);
        if (program == 0) continue;
        const uint8_t stream[] = {uint8_t(0xC0 | c), uint8_t(program), 0xFD};
        engine_events(in, stream);
    }
}

// Plays new sounds from the next sample on, without a reset: sounding voices take
// the new patches at their next frame. A channel whose program now maps to
// another patch changes program (which frees its voices), keeping the values of
// its controllers 1 to 6 that a program change would clear.
void engine_swap_sounds(Instrument& in, Sounds* sounds) {
    engine_memory_bind(*in.memory);
    SynthState& s = *in.synth;
    in.sounds = sounds;
    s.patch_bank = sounds->view.patch_bank;
    synth_set_globals(s, sounds->view.global_params);
    for (int c = 0; c < synth_channels; ++c) {
        const int program = midi_program_patch(in.programs.program[c], c, sounds->general_midi, sounds->patch_count);
        if (program == s.channel_ctl[c][0]) continue;
        uint8_t stream[2 + 2 * 6 + 2];
        int n = 0;
        stream[n++] = uint8_t(0xC0 | c);
        stream[n++] = uint8_t(program);
        stream[n++] = uint8_t(0xB0 | c);
        for (int m = 1; m <= 6; ++m) {
            stream[n++] = uint8_t(m);
            stream[n++] = s.channel_ctl[c][m];
        }
        stream[n++] = 0xFD;
        engine_events(in, stream);
    }
}

void render(Instrument& in, uint32_t from, uint32_t to) {
    if (to > from) synth_render(*in.synth, in.left + from, int32_t(to - from), in.right + from, 0);
}

// ---- messages ----

void retire(Instrument& in, Sounds* old) {
    if (old == nullptr) return;
    if (in.retired_count < max_retired) {
        in.retired[in.retired_count++] = old;
    } else {
        // Not reached unless the worker has stalled for several reloads; the
        // oldest stays allocated until the instance ends.
        in.retired[max_retired - 1] = old;
    }
}

void free_retired(Instrument& in) {
    while (in.retired_count > 0) {
        const WorkFree message{work_free, in.retired[in.retired_count - 1]};
        if (in.schedule->schedule_work(in.schedule->handle, sizeof message, &message) != LV2_WORKER_SUCCESS) return;
        --in.retired_count;
    }
}

void request_load(Instrument& in, const LV2_Atom* value) {
    if (value == nullptr || value->type != in.uris.atom_path || value->size == 0 || value->size > max_path) return;
    const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    const uint32_t length = uint32_t(strnlen(path, value->size));
    in.load_message.kind = work_load;
    std::memcpy(in.load_message.path, path, length);
    in.schedule->schedule_work(in.schedule->handle, uint32_t(sizeof(uint32_t) + length), &in.load_message);
}

void patch_message(Instrument& in, const LV2_Atom_Object* object) {
    if (object->body.otype == in.uris.patch_get) {
        in.announce = true;
        return;
    }
    if (object->body.otype != in.uris.patch_set) return;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, in.uris.patch_property, &property, in.uris.patch_value, &value, 0);
    if (property == nullptr || property->type != in.uris.atom_urid) return;
    if (reinterpret_cast<const LV2_Atom_URID*>(property)->body != in.uris.sounds) return;
    request_load(in, value);
}

// patch:Set of the sounds' path on the notify port, so the host shows the file.
void write_announcement(Instrument& in) {
    if (!in.announce || in.sounds->path.empty()) {
        in.announce = false;
        return;
    }
    LV2_Atom_Forge& forge = in.forge;
    LV2_Atom_Forge_Frame frame;
    if (!lv2_atom_forge_frame_time(&forge, 0)) return;
    lv2_atom_forge_object(&forge, &frame, 0, in.uris.patch_set);
    lv2_atom_forge_key(&forge, in.uris.patch_property);
    lv2_atom_forge_urid(&forge, in.uris.sounds);
    lv2_atom_forge_key(&forge, in.uris.patch_value);
    lv2_atom_forge_path(&forge, in.sounds->path.c_str(), uint32_t(in.sounds->path.size()));
    lv2_atom_forge_pop(&forge, &frame);
    in.announce = false;
}

enum class Level { error, warning, note };

// Without the host's log feature the logger writes to standard error.
void log_lines(Instrument& in, Level level, const std::string& text) {
    if (text.empty()) return;
    switch (level) {
        case Level::error: lv2_log_error(&in.logger, "tarn: %s\n", text.c_str()); break;
        case Level::warning: lv2_log_warning(&in.logger, "tarn: %s\n", text.c_str()); break;
        case Level::note: lv2_log_note(&in.logger, "tarn: %s\n", text.c_str()); break;
    }
}

// ---- LV2 entry points ----

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    auto in = std::make_unique<Instrument>();
    const LV2_Log_Log* log = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (!std::strcmp(features[i]->URI, LV2_URID__map)) in->map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (!std::strcmp(features[i]->URI, LV2_WORKER__schedule))
            in->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
        if (!std::strcmp(features[i]->URI, LV2_LOG__log)) log = static_cast<const LV2_Log_Log*>(features[i]->data);
    }
    lv2_log_logger_init(&in->logger, in->map, const_cast<LV2_Log_Log*>(log));
    if (in->map == nullptr || in->schedule == nullptr) {
        lv2_log_error(&in->logger, "tarn: the host offers no %s\n", in->map == nullptr ? "urid:map" : "worker");
        return nullptr;
    }
    LV2_URID_Map* map = in->map;
    Uris& u = in->uris;
    u.atom_path = map->map(map->handle, LV2_ATOM__Path);
    u.atom_sequence = map->map(map->handle, LV2_ATOM__Sequence);
    u.atom_urid = map->map(map->handle, LV2_ATOM__URID);
    u.midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
    u.patch_get = map->map(map->handle, LV2_PATCH__Get);
    u.patch_set = map->map(map->handle, LV2_PATCH__Set);
    u.patch_property = map->map(map->handle, LV2_PATCH__property);
    u.patch_value = map->map(map->handle, LV2_PATCH__value);
    u.sounds = map->map(map->handle, sounds_uri);
    lv2_atom_forge_init(&in->forge, map);

    std::string error;
    std::unique_ptr<Sounds> builtin = sounds_builtin(error);
    if (!builtin) {
        lv2_log_error(&in->logger, "tarn: %s\n", error.c_str());
        return nullptr;
    }
    in->sounds = builtin.release();
    // Value-initialised: every page is touched here, not on the audio thread.
    in->memory = std::make_unique<EngineMemory>();
    in->synth = std::make_unique<SynthState>();

    in->rate_supported = rate >= 1 && rate <= max_rate && rate == std::floor(rate);
    if (!in->rate_supported) {
        lv2_log_error(&in->logger,
                      "tarn: the sample rate of %g Hz is not supported (the engine runs at whole rates from 1 to "
                      "96468 Hz, such as 44100, 48000 or 96000); the instrument stays silent\n",
                      rate);
        return in.release();
    }
    in->rate = int32_t(rate);
    in->check_period = uint32_t(rate * check_period_s);
    in->frames_to_check = in->check_period;
    engine_reset(*in);
    return in.release();
}

void connect_port(LV2_Handle instance, uint32_t port, void* data) {
    Instrument& in = *static_cast<Instrument*>(instance);
    switch (port) {
        case port_control: in.control = static_cast<const LV2_Atom_Sequence*>(data); break;
        case port_notify: in.notify = static_cast<LV2_Atom_Sequence*>(data); break;
        case port_left: in.left = static_cast<float*>(data); break;
        case port_right: in.right = static_cast<float*>(data); break;
        default: break;
    }
}

void activate(LV2_Handle instance) {
    Instrument& in = *static_cast<Instrument*>(instance);
    if (in.rate_supported) engine_reset(in);
}

void run(LV2_Handle instance, uint32_t frames) {
    Instrument& in = *static_cast<Instrument*>(instance);
    if (in.notify != nullptr) {
        const uint32_t capacity = in.notify->atom.size;
        lv2_atom_forge_set_buffer(&in.forge, reinterpret_cast<uint8_t*>(in.notify), capacity);
        lv2_atom_forge_sequence_head(&in.forge, &in.notify_frame, 0);
    }
    if (!in.rate_supported) {
        std::memset(in.left, 0, sizeof(float) * frames);
        std::memset(in.right, 0, sizeof(float) * frames);
        if (in.notify != nullptr) lv2_atom_forge_pop(&in.forge, &in.notify_frame);
        return;
    }
    engine_memory_bind(*in.memory);
    uint32_t done = 0;
    if (in.control != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(in.control, ev) {
            // Events come in time order; one outside the block applies at its edge.
            uint32_t at = ev->time.frames < 0 ? 0 : uint32_t(ev->time.frames);
            if (at > frames) at = frames;
            if (at > done) {
                render(in, done, at);
                done = at;
            }
            if (ev->body.type == in.uris.midi_event) {
                uint8_t stream[midi_stream_max];
                const uint8_t* message = static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&ev->body));
                if (midi_stream(in.programs, message, ev->body.size, in.sounds->general_midi, in.sounds->patch_count,
                                stream) > 0)
                    engine_events(in, stream);
            } else if (lv2_atom_forge_is_object_type(&in.forge, ev->body.type)) {
                patch_message(in, reinterpret_cast<const LV2_Atom_Object*>(&ev->body));
            }
        }
    }
    render(in, done, frames);

    if (in.notify != nullptr) {
        write_announcement(in);
        lv2_atom_forge_pop(&in.forge, &in.notify_frame);
    }
    if (in.frames_to_check <= frames) {
        const uint32_t kind = work_check;
        in.schedule->schedule_work(in.schedule->handle, sizeof kind, &kind);
        in.frames_to_check = in.check_period;
    } else {
        in.frames_to_check -= frames;
    }
    free_retired(in);
}

void cleanup(LV2_Handle instance) {
    Instrument* in = static_cast<Instrument*>(instance);
    delete in->sounds;
    for (int i = 0; i < in->retired_count; ++i) delete in->retired[i];
    delete in;
}

// ---- worker ----

// Builds the chosen file (on the worker thread, or in restore) and logs what the
// build says; null when it does not build.
std::unique_ptr<Sounds> build(Instrument& in, const std::string& path) {
    std::string error;
    std::string warnings;
    std::unique_ptr<Sounds> sounds = sounds_load(path, error, warnings);
    if (!sounds) {
        log_lines(in, Level::error, error + "\nthe previous sounds play on");
        return nullptr;
    }
    log_lines(in, Level::warning, warnings);
    log_lines(in, Level::note, "playing the sounds of " + path);
    return sounds;
}

LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void* data) {
    Instrument& in = *static_cast<Instrument*>(instance);
    uint32_t kind = 0;
    if (size < sizeof kind) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&kind, data, sizeof kind);
    std::string path;
    switch (kind) {
        case work_free: {
            WorkFree message;
            if (size != sizeof message) return LV2_WORKER_ERR_UNKNOWN;
            std::memcpy(&message, data, sizeof message);
            delete message.sounds;
            return LV2_WORKER_SUCCESS;
        }
        case work_load: {
            path.assign(static_cast<const char*>(data) + sizeof kind, size - sizeof kind);
            const std::lock_guard<std::mutex> guard(in.lock);
            in.chosen = path;
            in.seen = stamp_of(path);
            break;
        }
        case work_check: {
            const std::lock_guard<std::mutex> guard(in.lock);
            if (in.chosen.empty()) return LV2_WORKER_SUCCESS;
            const FileStamp now = stamp_of(in.chosen);
            // A file that is away (an editor replacing it) is built when it is back.
            if (!now.exists || now == in.seen) return LV2_WORKER_SUCCESS;
            in.seen = now;
            path = in.chosen;
            break;
        }
        default: return LV2_WORKER_ERR_UNKNOWN;
    }
    std::unique_ptr<Sounds> sounds = build(in, path);
    if (!sounds) return LV2_WORKER_SUCCESS;
    Sounds* built = sounds.get();
    if (respond(handle, sizeof built, &built) != LV2_WORKER_SUCCESS) return LV2_WORKER_ERR_NO_SPACE;
    sounds.release();
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status work_response(LV2_Handle instance, uint32_t size, const void* data) {
    Instrument& in = *static_cast<Instrument*>(instance);
    Sounds* sounds = nullptr;
    if (size != sizeof sounds) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&sounds, data, sizeof sounds);
    if (!in.rate_supported) {
        // Nothing renders; the sounds are kept for a save all the same.
        retire(in, in.sounds);
        in.sounds = sounds;
        return LV2_WORKER_SUCCESS;
    }
    Sounds* old = in.sounds;
    engine_swap_sounds(in, sounds);
    retire(in, old);
    in.announce = true;
    return LV2_WORKER_SUCCESS;
}

// ---- state ----

template <class T>
const T* feature(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (!std::strcmp(features[i]->URI, uri)) return static_cast<const T*>(features[i]->data);
    }
    return nullptr;
}

void free_path(const LV2_Feature* const* features, char* path) {
    const auto* freer = feature<LV2_State_Free_Path>(features, LV2_STATE__freePath);
    if (freer != nullptr) {
        freer->free_path(freer->handle, path);
    } else {
        std::free(path);
    }
}

LV2_State_Status save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const* features) {
    Instrument& in = *static_cast<Instrument*>(instance);
    std::string path;
    {
        const std::lock_guard<std::mutex> guard(in.lock);
        path = in.chosen;
    }
    if (path.empty()) return LV2_STATE_SUCCESS;  // the built-in set
    const auto* map_path = feature<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
    char* abstract = map_path != nullptr ? map_path->abstract_path(map_path->handle, path.c_str()) : nullptr;
    const char* stored = abstract != nullptr ? abstract : path.c_str();
    const LV2_State_Status status = store(handle, in.uris.sounds, stored, std::strlen(stored) + 1, in.uris.atom_path,
                                          LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (abstract != nullptr) free_path(features, abstract);
    return status;
}

// Not called while run() runs (the host's instantiation class), so the engine
// takes the restored sounds at once.
LV2_State_Status restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         uint32_t, const LV2_Feature* const* features) {
    Instrument& in = *static_cast<Instrument*>(instance);
    size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* value = retrieve(handle, in.uris.sounds, &size, &type, &flags);
    std::string path;
    if (value != nullptr) {
        if (type != in.uris.atom_path) return LV2_STATE_ERR_BAD_TYPE;
        const char* stored = static_cast<const char*>(value);
        const auto* map_path = feature<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
        char* absolute = map_path != nullptr ? map_path->absolute_path(map_path->handle, stored) : nullptr;
        path = absolute != nullptr ? absolute : std::string(stored, strnlen(stored, size));
        if (absolute != nullptr) free_path(features, absolute);
    }
    std::unique_ptr<Sounds> sounds;
    if (path.empty()) {
        std::string error;
        sounds = sounds_builtin(error);
        if (!sounds) log_lines(in, Level::error, error);
    } else {
        sounds = build(in, path);
    }
    {
        const std::lock_guard<std::mutex> guard(in.lock);
        in.chosen = path;
        in.seen = stamp_of(path);
    }
    if (!sounds) return LV2_STATE_SUCCESS;  // the last good sounds play on
    Sounds* old = in.sounds;
    if (in.rate_supported) {
        engine_swap_sounds(in, sounds.release());
    } else {
        in.sounds = sounds.release();
    }
    delete old;
    in.announce = true;
    return LV2_STATE_SUCCESS;
}

const void* extension_data(const char* uri) {
    static const LV2_Worker_Interface worker = {work, work_response, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (!std::strcmp(uri, LV2_WORKER__interface)) return &worker;
    if (!std::strcmp(uri, LV2_STATE__interface)) return &state;
    return nullptr;
}

const LV2_Descriptor descriptor = {plugin_uri, instantiate, connect_port, activate, run, nullptr, cleanup,
                                   extension_data};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &descriptor : nullptr; }
