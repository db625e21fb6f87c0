// The precision a computation runs at follows the floating-point environment it runs
// in. The engine's render and event operations switch to single precision
// (FpEnvGuard). synth_init and synth_set_globals do not switch: they run in their
// caller's environment, which the player's start-up code sets to extended precision,
// and store their results as 32-bit floats.
#pragma once

// Operations reached from both sides take a Precision. `engine` computes in float,
// every operation rounded. `caller` forms the intermediates in double, which SSE2
// computes identically on every build, and rounds once, where a value is stored; for
// the values concerned double and extended precision round to the same results.
enum class Precision { engine, caller };
