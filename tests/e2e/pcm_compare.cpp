// Compares a sound capture with an offline render, for the end-to-end tests.
//
//   pcm_compare exact CAPTURE RENDER MIN_MATCH_FRAMES
//     Both 44100 Hz 16-bit stereo. The capture must hold the render's audio byte
//     for byte after at least one looping buffer (16384 frames) of silence, for at
//     least MIN_MATCH_FRAMES frames from the first audible frame until the fade,
//     and must end in silence once the fade has played.
//   pcm_compare correlate CAPTURE RENDER MIN_CORRELATION [float]
//     The capture at any rate (16-bit or float): the render, resampled to the
//     capture's rate, must correlate with it at MIN_CORRELATION or better.
//     "float": the capture's 32-bit samples are floats whatever its header says
//     (ALSA's file plugin labels float data as integer PCM).
//
//   pcm_compare audible FILE
//     Exit 0 when the file holds any non-zero sample, 77 when it is silent.
//
// Files are WAV (the header gives the format) or raw 16-bit stereo at 44100 Hz.
// Exit status: 0 pass, 1 fail, 77 skipped (the render is silent: nothing to compare).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int exit_pass = 0;
constexpr int exit_fail = 1;
constexpr int exit_skip = 77;
constexpr long ring_frames = 16384;  // the output's looping buffer: silence first

struct Sound {
    int rate = 44100;
    int channels = 2;
    std::vector<float> left, right;  // full scale 1.0 (16-bit values / 32768)
    std::vector<int16_t> pcm;        // interleaved, when the file is 16-bit
};

bool read_file(const char* path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool load(const char* path, Sound& s, bool wide_is_float = false) {
    std::vector<uint8_t> b;
    if (!read_file(path, b)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    size_t data = 0, data_end = b.size();
    int format = 1, bits = 16;
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0) {
        size_t pos = 12;
        bool found = false;
        while (pos + 8 <= b.size()) {
            uint32_t size = le32(b.data() + pos + 4);
            const uint8_t* body = b.data() + pos + 8;
            if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && pos + 24 <= b.size()) {
                format = le16(body);
                s.channels = le16(body + 2);
                s.rate = static_cast<int>(le32(body + 4));
                bits = le16(body + 14);
                if (format == 0xFFFE && pos + 8 + 26 <= b.size()) format = le16(body + 24);  // extensible
                if (wide_is_float && bits == 32) format = 3;
            } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
                // A capture cut short keeps a provisional size: take the rest of the file.
                data = pos + 8;
                found = true;
                break;
            }
            pos += 8 + size + (size & 1);
        }
        if (!found) {
            std::fprintf(stderr, "%s: no data chunk\n", path);
            return false;
        }
    }
    if (s.channels != 2 || !((format == 1 && (bits == 16 || bits == 32)) || (format == 3 && bits == 32))) {
        std::fprintf(stderr, "%s: unsupported format %d, %d bits, %d channels\n", path, format, bits, s.channels);
        return false;
    }
    size_t frame_bytes = bits / 8 * 2;
    size_t frames = (data_end - data) / frame_bytes;
    s.left.resize(frames);
    s.right.resize(frames);
    if (bits == 16) s.pcm.resize(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* p = b.data() + data + i * frame_bytes;
        if (bits == 16) {
            int16_t l = static_cast<int16_t>(le16(p)), r = static_cast<int16_t>(le16(p + 2));
            s.pcm[2 * i] = l;
            s.pcm[2 * i + 1] = r;
            s.left[i] = l / 32768.0f;
            s.right[i] = r / 32768.0f;
        } else if (format == 1) {
            s.left[i] = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
            s.right[i] = static_cast<float>(static_cast<int32_t>(le32(p + 4)) / 2147483648.0);
        } else {
            uint32_t l = le32(p), r = le32(p + 4);
            std::memcpy(&s.left[i], &l, 4);
            std::memcpy(&s.right[i], &r, 4);
        }
    }
    std::printf("%s: %zu frames at %d Hz, %s\n", path, frames, s.rate,
                bits == 16 ? "16-bit" : format == 1 ? "32-bit" : "float");
    return true;
}

// First frame whose level exceeds the threshold, or -1.
long onset(const Sound& s, float threshold) {
    for (size_t i = 0; i < s.left.size(); ++i)
        if (std::fabs(s.left[i]) > threshold || std::fabs(s.right[i]) > threshold) return static_cast<long>(i);
    return -1;
}

int exact(const Sound& cap, const Sound& ren, long min_match) {
    if (cap.pcm.empty() || ren.pcm.empty() || cap.rate != 44100 || ren.rate != 44100) {
        std::printf("FAIL: both files must be 44100 Hz 16-bit\n");
        return exit_fail;
    }
    long r0 = onset(ren, 0.0f);
    if (r0 < 0) {
        std::printf("SKIP: the render is silent\n");
        return exit_skip;
    }
    long c0 = onset(cap, 0.0f);
    if (c0 < 0) {
        std::printf("FAIL: the capture is silent\n");
        return exit_fail;
    }
    long offset = c0 - r0;  // capture frame = render frame + offset
    std::printf("first audible frame: render %ld, capture %ld; offset %ld\n", r0, c0, offset);
    if (offset < ring_frames) {
        std::printf("FAIL: the audio starts before one buffer of silence (%ld frames)\n", ring_frames);
        return exit_fail;
    }
    long n = static_cast<long>(cap.left.size()) - offset;
    if (n > static_cast<long>(ren.left.size())) n = static_cast<long>(ren.left.size());
    long match = 0;
    while (match < n && cap.pcm[2 * (offset + match)] == ren.pcm[2 * match] &&
           cap.pcm[2 * (offset + match) + 1] == ren.pcm[2 * match + 1])
        ++match;
    std::printf("identical frames from render frame 0: %ld (%.3f s); compared up to %ld\n", match, match / 44100.0,
                n);
    if (match < min_match) {
        std::printf("FAIL: fewer than %ld identical frames before the first difference\n", min_match);
        if (match < n)
            std::printf("  at render frame %ld: capture %d %d, render %d %d\n", match,
                        cap.pcm[2 * (offset + match)], cap.pcm[2 * (offset + match) + 1], ren.pcm[2 * match],
                        ren.pcm[2 * match + 1]);
        return exit_fail;
    }
    // The fade has played out before the process ended: the capture ends silent.
    const long tail = 1000;
    long frames = static_cast<long>(cap.left.size());
    for (long i = frames - tail; i < frames; ++i)
        if (i >= 0 && (cap.pcm[2 * i] != 0 || cap.pcm[2 * i + 1] != 0)) {
            std::printf("FAIL: the capture does not end in silence (frame %ld of %ld)\n", i, frames);
            return exit_fail;
        }
    std::printf("PASS\n");
    return exit_pass;
}

// The render at the capture's rate, mono, by linear interpolation.
std::vector<double> resample_mono(const Sound& s, int rate, long from, long count) {
    std::vector<double> out(static_cast<size_t>(count));
    double step = static_cast<double>(s.rate) / rate;
    for (long i = 0; i < count; ++i) {
        double t = from + i * step;
        long k = static_cast<long>(t);
        double f = t - k;
        auto mono = [&](long j) {
            if (j < 0 || j >= static_cast<long>(s.left.size())) return 0.0;
            return 0.5 * (static_cast<double>(s.left[j]) + s.right[j]);
        };
        out[i] = mono(k) * (1 - f) + mono(k + 1) * f;
    }
    return out;
}

int correlate(const Sound& cap, const Sound& ren, double min_corr) {
    const float threshold = 1.0f / 1024;
    long r0 = onset(ren, threshold);
    if (r0 < 0) {
        std::printf("SKIP: the render is silent\n");
        return exit_skip;
    }
    long c0 = onset(cap, threshold);
    if (c0 < 0) {
        std::printf("FAIL: the capture is silent\n");
        return exit_fail;
    }
    // Two seconds of the render from its onset, at the capture's rate.
    const long window = 2 * cap.rate;
    const long search = cap.rate / 10;  // +-100 ms around the onsets' alignment
    std::vector<double> ref = resample_mono(ren, cap.rate, r0, window);
    double ref_energy = 0;
    for (double v : ref) ref_energy += v * v;
    double best = -2;
    long best_lag = 0;
    for (long lag = c0 - search; lag <= c0 + search; ++lag) {
        if (lag < 0 || lag + window > static_cast<long>(cap.left.size())) continue;
        double dot = 0, energy = 0;
        for (long i = 0; i < window; ++i) {
            double v = 0.5 * (static_cast<double>(cap.left[lag + i]) + cap.right[lag + i]);
            dot += v * ref[i];
            energy += v * v;
        }
        if (energy <= 0 || ref_energy <= 0) continue;
        double c = dot / std::sqrt(energy * ref_energy);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    std::printf("onsets: render %ld, capture %ld; best correlation %.4f at capture frame %ld (%.3f s)\n", r0, c0,
                best, best_lag, static_cast<double>(best_lag) / cap.rate);
    if (best < min_corr) {
        std::printf("FAIL: correlation below %.3f\n", min_corr);
        return exit_fail;
    }
    std::printf("PASS\n");
    return exit_pass;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "audible") {
        Sound s;
        if (!load(argv[2], s)) return exit_fail;
        return onset(s, 0.0f) >= 0 ? exit_pass : exit_skip;
    }
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "float")) {
        std::fprintf(stderr, "usage: pcm_compare exact|correlate CAPTURE RENDER LIMIT [float] | audible FILE\n");
        return 2;
    }
    std::string mode = argv[1];
    Sound cap, ren;
    if (!load(argv[2], cap, argc == 6) || !load(argv[3], ren)) return exit_fail;
    if (mode == "exact") return exact(cap, ren, std::atol(argv[4]));
    if (mode == "correlate") return correlate(cap, ren, std::atof(argv[4]));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
