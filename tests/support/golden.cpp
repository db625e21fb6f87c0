/*
 * Compares a rendered float signal with its stored reference file, or rewrites that file when
 * TARN_UPDATE_GOLDEN is exactly "1". golden_compare applies the NaN policy to the render first,
 * then either writes the file or reads it back. It then checks the sample counts and compares the
 * two signals sample by sample, by bit pattern, while tracking the largest absolute difference for
 * the message.
 */
#include "support/golden.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string golden_path(const std::string& name) {
    return std::string(TARN_SOURCE_DIR) + "/tests/golden/" + name;
}

// Only the exact value "1" asks for a rewrite; "0", "yes" or "true" leave the stored copies
// untouched.
bool update_requested() {
    const char* v = std::getenv("TARN_UPDATE_GOLDEN");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// The files are little-endian on every platform we build for.
bool write_file(const std::string& path, const std::vector<float>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const size_t written = std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    return std::fclose(f) == 0 && written == samples.size();
}

bool read_file(const std::string& path, std::vector<float>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    samples.clear();
    float buf[256];
    size_t got;
    while ((got = std::fread(buf, sizeof(float), 256, f)) > 0) samples.insert(samples.end(), buf, buf + got);
    std::fclose(f);
    return true;
}

}  // namespace

GoldenResult golden_compare(const std::string& name, const std::vector<float>& samples, GoldenNan nan) {
    const bool nan_refused = nan == GoldenNan::refused;
    // In refused mode the render is scanned before the file is touched, so a NaN fails the test
    // even when a rewrite was requested.
    for (size_t i = 0; i < samples.size() && nan_refused; ++i) {
        if (std::isnan(samples[i])) return {false, name + ": NaN at sample " + std::to_string(i), NAN};
    }
    const std::string path = golden_path(name);
    if (update_requested()) {
        if (!write_file(path, samples)) return {false, name + ": cannot write " + path, 0.0f};
        return {true, name + ": rewritten", 0.0f};
    }
    std::vector<float> stored;
    if (!read_file(path, stored)) return {false, name + ": cannot read " + path, 0.0f};
    if (stored.size() != samples.size()) {
        return {false,
                name + ": " + std::to_string(samples.size()) + " samples rendered, " +
                    std::to_string(stored.size()) + " stored",
                0.0f};
    }
    // The renders must agree bit for bit: the same code gives the same samples on
    // every build. The largest difference is reported to show how far off a change is.
    float max_diff = 0.0f;
    // samples.size() means no differing sample yet, and only the first differing index is kept.
    size_t first_bad = samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
        const bool stored_nan = std::isnan(stored[i]), sample_nan = std::isnan(samples[i]);
        if (stored_nan && nan_refused) {
            return {false, name + ": stored copy has NaN at " + std::to_string(i), NAN};
        }
        if (stored_nan || sample_nan) {
            // Both NaN is a match, whatever the payloads; a NaN against a number is not.
            if (stored_nan != sample_nan && first_bad == samples.size()) first_bad = i;
            continue;
        }
        // Comparing bit patterns catches what a float comparison would pass: 0.0 against -0.0
        // fails the test, although it adds 0 to max_diff.
        uint32_t a, b;
        std::memcpy(&a, &samples[i], sizeof a);
        std::memcpy(&b, &stored[i], sizeof b);
        if (a != b && first_bad == samples.size()) first_bad = i;
        max_diff = std::fmax(max_diff, std::fabs(samples[i] - stored[i]));
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s: largest difference %.9g", name.c_str(), max_diff);
    std::string message = text;
    if (first_bad != samples.size()) message += ", first differing sample " + std::to_string(first_bad);
    return {first_bad == samples.size(), message, max_diff};
}
