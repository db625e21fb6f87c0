// Placeholder until the streaming output lands: no sound device.
#include "output/audio_output.h"
int32_t output_open(RenderCallback, uintptr_t, void*) { return 0; }
void output_close() {}
void convert_to_pcm(const float*, int16_t*, uint32_t) {}
