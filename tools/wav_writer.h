// Streams interleaved stereo frames into a WAV file: 16-bit PCM or 32-bit IEEE
// float (format tag 3). When the length is known in advance the header carries the
// final sizes from the start; otherwise its size fields say "as long as the
// stream" (0xFFFFFFFF) and wav_finish fills them in where the file can be rewound.
#pragma once

#include <cstdint>
#include <cstdio>

enum class WavFormat { s16, f32 };

constexpr uint64_t wav_unknown_length = ~uint64_t(0);
constexpr uint64_t wav_max_riff_size = 0xFFFFFFFF;  // the RIFF size field is 32 bits

struct WavWriter {
    std::FILE* file = nullptr;
    WavFormat format = WavFormat::s16;
    uint32_t sample_rate = 44100;
    uint64_t declared = wav_unknown_length;  // frames the header announced
    uint64_t frames = 0;
    bool failed = false;
    int error = 0;  // the system's errno of the first failed write or seek; 0 for none
};

// The largest number of frames a WAV file of this format can describe.
uint64_t wav_max_frames(WavFormat format);
// Writes the header for frames frames (or wav_unknown_length) to an open file,
// which the writer does not own. False on failure.
bool wav_start(WavWriter& w, std::FILE* file, WavFormat format, uint32_t sample_rate, uint64_t frames);
void wav_write_s16(WavWriter& w, const int16_t* interleaved, uint32_t frames);
void wav_write_f32(WavWriter& w, const float* interleaved, uint32_t frames);
// Rewrites the header with the sizes of what was written when they differ from
// the announced ones and the file can be rewound. False if any write failed or the
// data exceed what a WAV header can describe.
bool wav_finish(WavWriter& w, bool seekable);
