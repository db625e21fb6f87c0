// Integrated loudness (EBU R 128, in LUFS) of a stereo render, measured by
// libebur128. A build without the library (the Windows cross builds) leaves the
// measurement out: loudness_start fails and no value is ever reported.
#pragma once

#include <cstddef>
#include <cstdint>

struct LoudnessMeter {
    void* state = nullptr;
};

// False when this build cannot measure loudness.
bool loudness_start(LoudnessMeter& meter, uint32_t sample_rate);
void loudness_add(LoudnessMeter& meter, const float* interleaved, size_t frames);
// The integrated loudness so far; -infinity for silence. False when not measured.
bool loudness_integrated(const LoudnessMeter& meter, double& lufs);
void loudness_end(LoudnessMeter& meter);
