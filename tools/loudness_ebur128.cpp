/*
 * Measures the integrated loudness of interleaved stereo float frames with libebur128; a failed
 * start leaves state null, so adding does nothing and no value is reported.
 */
#include <ebur128.h>

#include "loudness.h"

bool loudness_start(LoudnessMeter& meter, uint32_t sample_rate) {
    meter.state = ebur128_init(2, sample_rate, EBUR128_MODE_I);
    return meter.state != nullptr;
}

void loudness_add(LoudnessMeter& meter, const float* interleaved, size_t frames) {
    if (meter.state) ebur128_add_frames_float(static_cast<ebur128_state*>(meter.state), interleaved, frames);
}

bool loudness_integrated(const LoudnessMeter& meter, double& lufs) {
    if (!meter.state) return false;
    return ebur128_loudness_global(static_cast<ebur128_state*>(meter.state), &lufs) == EBUR128_SUCCESS;
}

void loudness_end(LoudnessMeter& meter) {
    if (!meter.state) return;
    ebur128_state* state = static_cast<ebur128_state*>(meter.state);
    // Clearing state afterwards makes a second loudness_end return at once.
    ebur128_destroy(&state);
    meter.state = nullptr;
}
