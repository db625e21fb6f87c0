/*
 * Builds a little-endian stereo WAV header in a stack buffer, writes it, then streams samples as
 * little-endian bytes in runs of at most 1024 frames. Every write passes one failure latch: after
 * the first failure later writes are skipped and its errno is kept. wav_start must come first,
 * since it resets the writer and refuses counts beyond the 32-bit RIFF size. wav_finish rewrites
 * the header only when the written count differs from the announced one and the file is seekable.
 */
#include "wav_writer.h"

#include <cerrno>
#include <cstring>

namespace {

// Every size below assumes two channels.
constexpr uint32_t channels = 2;

void put16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

uint32_t bytes_per_sample(WavFormat f) { return f == WavFormat::s16 ? 2 : 4; }

// PCM: RIFF, fmt (16 bytes), data = 44 bytes. Float: fmt of 18 bytes (cbSize 0)
// and a fact chunk with the frame count = 58 bytes.
size_t header_size(WavFormat f) { return f == WavFormat::s16 ? 44 : 58; }

// frames = wav_unknown_length writes 0xFFFFFFFF into every size field.
size_t make_header(uint8_t* h, WavFormat f, uint32_t rate, uint64_t frames) {
    const uint32_t bps = bytes_per_sample(f);
    const size_t size = header_size(f);
    const bool known = frames != wav_unknown_length;
    // wav_start and wav_finish refuse counts above wav_max_frames, so the product fits 32 bits;
    // 1000 s16 frames give 1000*2*2 = 4000 data bytes and a RIFF size of 44-8+4000 = 4036.
    const uint32_t data_bytes = known ? uint32_t(frames * channels * bps) : 0xFFFFFFFF;
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, known ? uint32_t(size - 8 + data_bytes) : 0xFFFFFFFF);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, f == WavFormat::s16 ? 16 : 18);
    put16(h + 20, f == WavFormat::s16 ? 1 : 3);
    put16(h + 22, channels);
    put32(h + 24, rate);
    // Bytes per second, e.g. 44100*2*2 = 176400 for s16.
    put32(h + 28, rate * channels * bps);
    put16(h + 32, uint16_t(channels * bps));
    put16(h + 34, uint16_t(8 * bps));
    uint8_t* at = h + 36;
    if (f == WavFormat::f32) {
        put16(at, 0);  // cbSize
        std::memcpy(at + 2, "fact", 4);
        put32(at + 6, 4);
        put32(at + 10, known ? uint32_t(frames) : 0xFFFFFFFF);
        at += 14;
    }
    std::memcpy(at, "data", 4);
    put32(at + 4, data_bytes);
    return size;
}

void fail(WavWriter& w) {
    // Only the first failure's errno is kept.
    if (!w.failed) w.error = errno;
    w.failed = true;
}

void write_bytes(WavWriter& w, const void* data, size_t n) {
    if (w.failed) return;
    if (std::fwrite(data, 1, n, w.file) != n) fail(w);
}

}  // namespace

uint64_t wav_max_frames(WavFormat format) {
    // The RIFF size counts the header minus its first 8 bytes plus the data; for s16,
    // (4294967295-36)/4 = 1073741814 frames.
    return (wav_max_riff_size - (header_size(format) - 8)) / (channels * bytes_per_sample(format));
}

bool wav_start(WavWriter& w, std::FILE* file, WavFormat format, uint32_t sample_rate, uint64_t frames) {
    w = WavWriter{};
    w.file = file;
    w.format = format;
    w.sample_rate = sample_rate;
    if (frames != wav_unknown_length && frames > wav_max_frames(format)) {
        w.failed = true;
        w.error = EFBIG;  // more than a WAV header can describe
        return false;
    }
    w.declared = frames;
    // 64 bytes hold the larger, 58-byte float header.
    uint8_t h[64];
    write_bytes(w, h, make_header(h, format, sample_rate, frames));
    return !w.failed;
}

void wav_write_s16(WavWriter& w, const int16_t* interleaved, uint32_t frames) {
    uint8_t buf[2 * channels * 1024];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < 1024 ? frames - done : 1024;
        for (uint32_t i = 0; i < channels * n; ++i) put16(buf + 2 * i, uint16_t(interleaved[channels * done + i]));
        write_bytes(w, buf, 2 * channels * n);
        done += n;
    }
    w.frames += frames;
}

void wav_write_f32(WavWriter& w, const float* interleaved, uint32_t frames) {
    uint8_t buf[4 * channels * 1024];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < 1024 ? frames - done : 1024;
        for (uint32_t i = 0; i < channels * n; ++i) {
            uint32_t bits;
            // Copying the bits lets put32 store them little-endian whatever the host's byte order.
            std::memcpy(&bits, &interleaved[channels * done + i], 4);
            put32(buf + 4 * i, bits);
        }
        write_bytes(w, buf, 4 * channels * n);
        done += n;
    }
    w.frames += frames;
}

bool wav_finish(WavWriter& w, bool seekable) {
    // A stream started with an unknown length can still outgrow the header.
    if (w.frames > wav_max_frames(w.format)) {
        w.failed = true;
        w.error = EFBIG;
    }
    if (!w.failed && w.frames != w.declared && seekable) {
        uint8_t h[64];
        const size_t n = make_header(h, w.format, w.sample_rate, w.frames);
        // The flush surfaces a failed buffered write before rewinding.
        if (std::fflush(w.file) != 0 || std::fseek(w.file, 0, SEEK_SET) != 0) fail(w);
        write_bytes(w, h, n);
        // Returning to the end lets any later write append.
        if (std::fseek(w.file, 0, SEEK_END) != 0) fail(w);
    }
    return !w.failed;
}
