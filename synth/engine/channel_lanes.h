// The channels on the lane paths. A channel that neither receives from the aux
// buses nor has a voice reading them does not depend on the channels before it:
// all such channels run their chains first, side by side in lanes (the DC filters
// and bass boosts of up to eight or sixteen channels at once, left and right
// sides in lanes of their own, and the distortion's filters of all of them), each
// in a buffer of its own. Then, in channel order as before, each such channel
// sends its result and every other channel runs as channel_render, so every bus
// and the master sum in the same order as on the scalar path.
#pragma once

struct SynthState;
struct Channel;

// The channel part of a frame on a lane path, after voice_lanes_render.
void channel_lanes_render(SynthState& s, int n);
// The sends of a channel's processed buffer b: reverb, delay, aux buses, master.
void channel_sends(SynthState& s, const Channel& c, const float* b, int n);
