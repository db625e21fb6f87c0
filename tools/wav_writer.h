// Streams interleaved stereo frames into a WAV file: 16-bit PCM or 32-bit IEEE
// float (format tag 3). The sizes in the header are filled in by wav_finish.
#pragma once

#include <cstdint>
#include <cstdio>

enum class WavFormat { s16, f32 };

struct WavWriter {
    std::FILE* file = nullptr;
    WavFormat format = WavFormat::s16;
    uint32_t sample_rate = 44100;
    uint64_t frames = 0;
    bool failed = false;
};

// Opens path for writing and writes a provisional header. False on failure.
bool wav_open(WavWriter& w, const char* path, WavFormat format, uint32_t sample_rate);
void wav_write_s16(WavWriter& w, const int16_t* interleaved, uint32_t frames);
void wav_write_f32(WavWriter& w, const float* interleaved, uint32_t frames);
// Writes the final sizes and closes the file. False if any write failed or the
// data exceed what a WAV header can describe.
bool wav_finish(WavWriter& w);
