// The channels on the lane paths. The channels depend on each other only through
// the aux buses: a channel that receives from a bus (or has a voice whose
// oscillator reads it) hears the sends of the channels before it. Each bus's
// reads and sends therefore happen in channel order, but everything else is
// free: the frame runs in waves, each wave taking every channel whose buses
// already hold exactly the sends of the channels before it, rendering their
// aux-reading voices together and running their chains side by side in lanes
// (the DC filters and bass boosts of eight or sixteen channels at once with left
// and right in lanes of their own, the distortions' filters of all of them), each
// channel in a buffer of its own. The reverb, delay and master sends follow in
// channel order, so every bus sums in the same order as on the scalar path.
#pragma once

struct SynthState;
struct Channel;

// The channel part of a frame on a lane path, after voice_lanes_render.
void channel_lanes_render(SynthState& s, int n);

// Parts of channel_render: the aux receives into b, all sends of the processed b,
// the sends to one aux bus (0: A, 1: B), and the sends to reverb, delay and master.
void channel_receive_aux(SynthState& s, const Channel& c, float* b, int n);
void channel_sends(SynthState& s, const Channel& c, const float* b, int n);
void channel_send_aux(SynthState& s, const Channel& c, const float* b, int n, int bus);
void channel_send_outputs(SynthState& s, const Channel& c, const float* b, int n);
