// The loudness meter of builds without libebur128: nothing is measured.
#include "loudness.h"

bool loudness_start(LoudnessMeter& meter, uint32_t) {
    meter.state = nullptr;
    return false;
}
void loudness_add(LoudnessMeter&, const float*, size_t) {}
bool loudness_integrated(const LoudnessMeter&, double&) { return false; }
void loudness_end(LoudnessMeter&) {}
