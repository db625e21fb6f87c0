// The sound device on Windows: DirectSound, with its COM interfaces declared here
// from their documented method order.
#include "output/audio_output.h"
#include "output/sound_device.h"

namespace {

using HResult = long;

// Declared ahead so that the method tables below can take pointers to the objects they belong to.
struct DirectSound;
struct DirectSoundBuffer;

// The fields are positional, so their order must stay as it is; size is always filled with
// sizeof(BufferDescription), which the static_assert below pins to 16 bytes plus one pointer.
struct BufferDescription {  // DSBUFFERDESC as of DirectX 3: four DWORDs and a pointer
    uint32_t size;
    uint32_t flags;
    uint32_t buffer_bytes;
    uint32_t reserved;
    const WaveFormat* format;
};

// Each slot is called by its position in the interface's table, so adding, dropping or reordering
// an entry makes every later call reach a different method. The struct is never built here, only
// read through the object's first pointer.
struct DirectSoundMethods {
    HResult(__stdcall* query_interface)(DirectSound*, const void* iid, void** object);
    unsigned long(__stdcall* add_ref)(DirectSound*);
    unsigned long(__stdcall* release)(DirectSound*);
    HResult(__stdcall* create_sound_buffer)(DirectSound*, const BufferDescription*, DirectSoundBuffer**, void* outer);
    HResult(__stdcall* get_caps)(DirectSound*, void* caps);
    HResult(__stdcall* duplicate_sound_buffer)(DirectSound*, DirectSoundBuffer*, DirectSoundBuffer**);
    HResult(__stdcall* set_cooperative_level)(DirectSound*, void* window, unsigned long level);
    HResult(__stdcall* compact)(DirectSound*);
    HResult(__stdcall* get_speaker_config)(DirectSound*, unsigned long*);
    HResult(__stdcall* set_speaker_config)(DirectSound*, unsigned long);
    HResult(__stdcall* initialize)(DirectSound*, const void* guid);
};
// A DirectSound object as seen from here: its first word points to its method table, and every
// call passes the object itself as the first argument.
struct DirectSound {
    const DirectSoundMethods* methods;
};

struct DirectSoundBufferMethods {
    HResult(__stdcall* query_interface)(DirectSoundBuffer*, const void* iid, void** object);
    unsigned long(__stdcall* add_ref)(DirectSoundBuffer*);
    unsigned long(__stdcall* release)(DirectSoundBuffer*);
    HResult(__stdcall* get_caps)(DirectSoundBuffer*, void* caps);
    // Either output pointer can be passed as null: ds_get_play_position and ds_get_write_position
    // each ask for one cursor only.
    HResult(__stdcall* get_current_position)(DirectSoundBuffer*, unsigned long* play, unsigned long* write);
    HResult(__stdcall* get_format)(DirectSoundBuffer*, WaveFormat*, unsigned long size, unsigned long* written);
    HResult(__stdcall* get_volume)(DirectSoundBuffer*, long*);
    HResult(__stdcall* get_pan)(DirectSoundBuffer*, long*);
    HResult(__stdcall* get_frequency)(DirectSoundBuffer*, unsigned long*);
    HResult(__stdcall* get_status)(DirectSoundBuffer*, unsigned long*);
    HResult(__stdcall* initialize)(DirectSoundBuffer*, DirectSound*, const BufferDescription*);
    // A range that runs past the buffer's end comes back in two pieces, the second starting at
    // offset 0. ds_lock packs both pairs into LockPieces.
    HResult(__stdcall* lock)(DirectSoundBuffer*, unsigned long offset, unsigned long bytes, void** ptr1,
                             unsigned long* bytes1, void** ptr2, unsigned long* bytes2, unsigned long flags);
    HResult(__stdcall* play)(DirectSoundBuffer*, unsigned long reserved, unsigned long priority, unsigned long flags);
    HResult(__stdcall* set_current_position)(DirectSoundBuffer*, unsigned long);
    HResult(__stdcall* set_format)(DirectSoundBuffer*, const WaveFormat*);
    HResult(__stdcall* set_volume)(DirectSoundBuffer*, long);
    HResult(__stdcall* set_pan)(DirectSoundBuffer*, long);
    HResult(__stdcall* set_frequency)(DirectSoundBuffer*, unsigned long);
    HResult(__stdcall* stop)(DirectSoundBuffer*);
    HResult(__stdcall* unlock)(DirectSoundBuffer*, void* ptr1, unsigned long bytes1, void* ptr2, unsigned long bytes2);
    HResult(__stdcall* restore)(DirectSoundBuffer*);
};
struct DirectSoundBuffer {
    const DirectSoundBufferMethods* methods;
};

// 20 bytes on 32-bit Windows, 24 on 64-bit: the sizes DirectSound accepts for this version.
static_assert(sizeof(BufferDescription) == 16 + sizeof(void*), "the buffer description of DirectX 3");

// Mapped to device_lost, which the callers answer with restore and a retry instead of giving up.
constexpr HResult error_buffer_lost = static_cast<HResult>(0x88780096);  // DSERR_BUFFERLOST
constexpr unsigned long cooperative_priority = 2;                       // DSSCL_PRIORITY
constexpr uint32_t caps_primary_buffer = 1;                             // DSBCAPS_PRIMARYBUFFER
// DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS: an exact play position, and
// playing on while another window has the focus.
constexpr uint32_t caps_stream_buffer = 0x18000;
constexpr unsigned long play_looping = 1;  // DSBPLAY_LOOPING

constexpr HResult error_no_driver = static_cast<HResult>(0x88780078);  // DSERR_NODRIVER

// The last failing result, for failure_text.
HResult g_failure = 0;
// The longest text is 20 prefix characters, 8 hex digits, the 17-character no-driver note and a
// terminator, 46 bytes in all, so 64 is enough.
char g_failure_text[64];

// A negative result means failure. Success codes, including positive ones, give device_ok and
// leave g_failure untouched, so it keeps the latest failing call even after later calls succeed.
DeviceStatus status_of(HResult hr) {
    if (hr >= 0) return device_ok;
    g_failure = hr;
    return hr == error_buffer_lost ? device_lost : device_failed;
}

// "DirectSound error 0x88780078", with the meaning of the one error a machine
// without sound gives; written by hand so that the player needs no formatted output.
const char* ds_failure_text() {
    // Nothing has failed yet, so there is no text.
    if (g_failure == 0) return "";
    const char prefix[] = "DirectSound error 0x";
    char* at = g_failure_text;
    for (const char* c = prefix; *c; ++c) *at++ = *c;
    const unsigned long code = static_cast<unsigned long>(g_failure);
    // Eight digits, highest nibble first, with leading zeros kept: a code 0x0012ABCD gives
    // "0012ABCD".
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = "0123456789ABCDEF"[(code >> shift) & 15];
    const char no_driver[] = ": no sound driver";
    // The explanation is appended only for this one code.
    if (g_failure == error_no_driver)
        for (const char* c = no_driver; *c; ++c) *at++ = *c;
    *at = '\0';
    return g_failure_text;
}

// The SoundDevice table hands the objects around as void*; these turn them back into the interface
// types.
DirectSound* ds(void* device) { return static_cast<DirectSound*>(device); }
DirectSoundBuffer* dsb(void* buffer) { return static_cast<DirectSoundBuffer*>(buffer); }

}  // namespace

// A null device GUID selects the default device, and outer must be null because aggregation is not
// used.
extern "C" __declspec(dllimport) HResult __stdcall DirectSoundCreate(const void* device_guid, DirectSound** device,
                                                                     void* outer);

namespace {

// A success that still returns no object counts as a failure. *device is written either way, so a
// later release sees either null or the real object.
DeviceStatus ds_create_device(void** device) {
    DirectSound* created = nullptr;
    DeviceStatus status = status_of(DirectSoundCreate(nullptr, &created, nullptr));
    if (status == device_ok && !created) status = device_failed;
    *device = created;
    return status;
}

// Priority level is the level at which the primary buffer's format may be set, which is what
// ds_set_format does afterwards.
DeviceStatus ds_set_cooperative_level(void* device, void* window) {
    return status_of(ds(device)->methods->set_cooperative_level(ds(device), window, cooperative_priority));
}

DeviceStatus ds_create_primary_buffer(void* device, void** buffer) {
    // For the primary buffer, bytes and format stay 0 and null: its size belongs to the device,
    // and its format is set later through ds_set_format.
    BufferDescription description = {sizeof(BufferDescription), caps_primary_buffer, 0, 0, nullptr};
    DirectSoundBuffer* created = nullptr;
    DeviceStatus status =
        status_of(ds(device)->methods->create_sound_buffer(ds(device), &description, &created, nullptr));
    *buffer = created;
    // A missing object gives device_failed without updating g_failure, so failure_text may then
    // describe an earlier error.
    return created ? status : device_failed;
}

DeviceStatus ds_create_stream_buffer(void* device, const WaveFormat& format, uint32_t bytes, void** buffer) {
    // The stream buffer's flags ask for the exact play cursor and for playing without focus; bytes
    // is its length in bytes.
    BufferDescription description = {sizeof(BufferDescription), caps_stream_buffer, bytes, 0, &format};
    DirectSoundBuffer* created = nullptr;
    DeviceStatus status =
        status_of(ds(device)->methods->create_sound_buffer(ds(device), &description, &created, nullptr));
    *buffer = created;
    return created ? status : device_failed;
}

DeviceStatus ds_set_format(void* primary, const WaveFormat& format) {
    return status_of(dsb(primary)->methods->set_format(dsb(primary), &format));
}

DeviceStatus ds_lock(void* buffer, uint32_t offset, uint32_t bytes, LockPieces& pieces, uint32_t flags) {
    void* ptr1 = nullptr;
    void* ptr2 = nullptr;
    unsigned long bytes1 = 0;
    unsigned long bytes2 = 0;
    DeviceStatus status =
        status_of(dsb(buffer)->methods->lock(dsb(buffer), offset, bytes, &ptr1, &bytes1, &ptr2, &bytes2, flags));
    if (status != device_ok) {
        // On failure the pieces are zeroed, so a caller's null checks skip copying and never write
        // through pointers from an earlier lock.
        pieces = LockPieces{};
        return status;
    }
    pieces = LockPieces{ptr1, static_cast<uint32_t>(bytes1), ptr2, static_cast<uint32_t>(bytes2)};
    return status;
}

// The pieces must be the ones the matching lock returned.
DeviceStatus ds_unlock(void* buffer, const LockPieces& pieces) {
    return status_of(
        dsb(buffer)->methods->unlock(dsb(buffer), pieces.ptr1, pieces.bytes1, pieces.ptr2, pieces.bytes2));
}

DeviceStatus ds_play_looping(void* buffer) {
    // Looping play wraps back to offset 0 at the buffer's end and keeps going until the buffer is
    // released.
    return status_of(dsb(buffer)->methods->play(dsb(buffer), 0, 0, play_looping));
}

DeviceStatus ds_get_play_position(void* buffer, uint32_t* position) {
    unsigned long play = 0;
    DeviceStatus status = status_of(dsb(buffer)->methods->get_current_position(dsb(buffer), &play, nullptr));
    // *position is written only on success; on failure the caller's value is left unchanged, and
    // ring_update restores the buffer and asks again.
    if (status == device_ok) *position = static_cast<uint32_t>(play);
    return status;
}

// DirectSound's write cursor: the device may have taken the frames up to it.
DeviceStatus ds_get_write_position(void* buffer, uint32_t* position) {
    unsigned long write = 0;
    DeviceStatus status = status_of(dsb(buffer)->methods->get_current_position(dsb(buffer), nullptr, &write));
    if (status == device_ok) *position = static_cast<uint32_t>(write);
    return status;
}

DeviceStatus ds_restore(void* buffer) { return status_of(dsb(buffer)->methods->restore(dsb(buffer))); }

// Each call drops one reference; the remaining count it returns is ignored.
void ds_release_buffer(void* buffer) { dsb(buffer)->methods->release(dsb(buffer)); }
void ds_release_device(void* device) { ds(device)->methods->release(ds(device)); }

// The looping buffer is what the device plays: it never runs dry, it plays old frames.
uint32_t ds_underruns() { return 0; }

// The functions fill SoundDevice's fields by position, so this order must follow the order of its
// declaration.
constexpr SoundDevice dsound_device = {
    ds_create_device, ds_set_cooperative_level, ds_create_primary_buffer, ds_create_stream_buffer,
    ds_set_format,    ds_lock,                  ds_unlock,                ds_play_looping,
    ds_get_play_position, ds_get_write_position, ds_restore,          ds_release_buffer,
    ds_release_device, ds_underruns,           ds_failure_text,
};

}  // namespace

// Both getters return the same stateless table. The player and the short-buffer stream each open
// their own objects through it, but share g_failure.
const SoundDevice& platform_sound_device() { return dsound_device; }
const SoundDevice& platform_short_sound_device() { return dsound_device; }
