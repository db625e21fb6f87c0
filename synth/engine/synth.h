// The synthesizer engine: 64 voices, 16 channels, global reverb and delay, the
// master chain and the speech synthesizer, all inside one caller-provided state
// block. Every entry operation takes the state first; none reports an error. The
// operations the engine's own files share are in synth_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/patch_layout.h"
#include "synth/effects/bass_boost.h"
#include "synth/effects/compressor.h"
#include "synth/effects/dc_filter.h"
#include "synth/effects/distortion.h"
#include "synth/effects/mod_delay.h"
#include "synth/effects/reverb.h"
#include "synth/units/envelope.h"
#include "synth/units/lfo.h"
#include "synth/units/oscillator.h"
#include "synth/units/rate_constants.h"
#include "synth/units/voice_filter.h"

constexpr int synth_voices = 64;
constexpr int synth_channels = 16;
constexpr int work_buffer_len = 280;       // samples per work buffer; frame_size <= 280
constexpr int channel_line_len = 2048;
constexpr int global_line_len = 32768;
constexpr int speech_state_bytes = 65536;
constexpr int speech_channel = 15;
// Size of the block a caller provides for the state. The fields take a little less
// (2614320 bytes on the 32-bit build); the rest is slack the layout promises.
constexpr uint32_t synth_state_size = 2617000;

struct Voice {
    int32_t note;
    float velocity;
    int32_t gate;
    float gain;
    float gain_step;
    float transpose;
    int32_t filter_routing;
    float pan_left;
    float pan_right;
    float filter1_gain;
    float filter2_gain;
    int32_t keysync;
    Oscillator osc[3];
    VoiceFilter filter[2];
    Envelope env[2];
    Lfo lfo[2];
    Distortion distortion;
    DcFilter dc;
    // g_rate.generation when the units were last set from the parameters kept in
    // voice_params; 0 when they were not (or the note has changed since).
    uint32_t set_generation;
};

struct Channel {
    float volume;
    float reverb_gain;
    float delay_gain;
    float aux_a_send;
    float aux_b_send;
    float aux_a_receive;
    float aux_b_receive;
    int32_t fx_order;
    DcFilter dc_in;
    BassBoost bass_boost;
    Distortion distortion;
    DcFilter dc_post;
    ModDelay mod_delay;
    Compressor compressor;
    // As Voice::set_generation, for the parameters kept in channel_params.
    uint32_t set_generation;
};

struct SynthState {
    const uint8_t* patch_bank;
    int32_t running_status;
    uint32_t alloc_counter;
    int32_t sample_rate;
    int32_t voice_channel[synth_voices];
    uint32_t voice_stamp[synth_voices];
    int32_t channel_last_voice[synth_channels];
    int32_t frame_left;
    uint8_t channel_ctl[synth_channels][8];
    float voice_params[synth_voices][voice_param_count];
    Voice voices[synth_voices];
    float channel_params[synth_channels][channel_param_count];
    Channel channels[synth_channels];
    float global_params[global_param_count];
    Reverb reverb;
    ModDelay global_delay;
    DcFilter master_dc;
    Compressor master_compressor;
    float low_cut[3];   // coefficient, left state, right state
    float high_cut[3];  // coefficient, left state, right state
    float global_delay_lines[2][global_line_len];
    float channel_delay_lines[synth_channels][2][channel_line_len];
    // voice_buffer and voice_buffer2 lie back to back: the compressors use them as
    // one stereo level buffer.
    float voice_buffer[work_buffer_len];
    float voice_buffer2[work_buffer_len];
    float channel_buffer[work_buffer_len * 2];
    float reverb_bus[work_buffer_len];
    float delay_bus[work_buffer_len];
    float master_buffer[work_buffer_len * 2];
    float aux_a_bus[work_buffer_len * 2];
    float aux_b_bus[work_buffer_len * 2];
    alignas(8) uint8_t speech[speech_state_bytes];
    int32_t meter_mode;
    float channel_meters[synth_channels][2];
    float main_meter[2];
    // Listener's mixer: a channel whose bit is set still runs its chain and meter
    // (so it comes back without a jump when the bit is cleared) but adds nothing to
    // the master or to any send bus. Zero after synth_init.
    uint32_t channel_mute;
};

static_assert(sizeof(SynthState) <= synth_state_size, "the state must fit the promised block");

struct SpeechSynth;

// ---- entry operations ----
void synth_init(SynthState& s, const uint8_t* patch_bank, int32_t sample_rate);
void synth_set_globals(SynthState& s, const uint8_t* global_params);
void synth_process_events(SynthState& s, const uint8_t* stream);
// Writes (or with add set, adds) count stereo samples: interleaved into out when
// out_right is null, else left into out and right into out_right.
void synth_render(SynthState& s, float* out, int32_t count, float* out_right, int32_t add);
void synth_set_meter_mode(SynthState& s, int32_t mode);
// Bit c of mask silences channel c's contribution from the next frame on.
void synth_set_channel_mute(SynthState& s, uint32_t mask);
void synth_get_channel_meter(const SynthState& s, int channel, float* left, float* right);
void synth_get_main_meter(const SynthState& s, float* left, float* right);
void synth_get_voice_counts(const SynthState& s, int32_t* counts17);
void synth_get_programs(const SynthState& s, int32_t* programs16);
uint32_t synth_get_state_size();
int32_t synth_get_frame_size(const SynthState& s);
uint8_t* synth_get_speech_state(SynthState& s);

// How the voices are computed: one at a time (the reference), or several side by
// side in the SIMD lanes of SSE2 (four) or AVX2 (eight). Every path gives the same
// samples, bit for bit. The choice holds for every engine of the process; at start
// it is the widest path this build and processor can run.
enum LanePath : int32_t { lanes_scalar = 0, lanes_sse2 = 1, lanes_avx2 = 2 };
bool synth_lanes_available(LanePath path);
LanePath synth_best_lanes();
// Returns 0 and keeps the current path when the path is not available.
int32_t synth_select_lanes(LanePath path);
LanePath synth_selected_lanes();

// The state the engine works on now (recorded by every entry operation).
SynthState* synth_current();

// The speech synthesizer's state inside the block (at synth_get_speech_state), and
// its phoneme texts: the first 64 entries of the song's 256-entry text table.
SpeechSynth& speech_state_of(SynthState& s);
void speech_set_texts(SynthState& s, const char* const* texts);
