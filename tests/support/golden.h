// Reference renders kept under tests/golden as raw little-endian float32. A test
// renders a short signal and compares it sample by sample with its stored copy;
// TARN_UPDATE_GOLDEN=1 in the environment rewrites the stored copy instead.
#pragma once

#include <string>
#include <vector>

struct GoldenResult {
    bool ok;              // the render matches the stored copy (or was just written)
    std::string message;  // what went wrong, or the largest difference found
    float max_diff;       // largest absolute difference over all samples
};

// How NaN samples compare. `refused`: any NaN fails. `matched`: for renders whose
// arithmetic really gives NaN (a unit that overflows), a NaN equals a stored NaN at
// the same place and differs from any number; numbers still agree bit for bit.
enum class GoldenNan { refused, matched };

// name is a file name under tests/golden, e.g. "oscillator_pulse.f32".
GoldenResult golden_compare(const std::string& name, const std::vector<float>& samples,
                            GoldenNan nan = GoldenNan::refused);
