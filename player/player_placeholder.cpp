// Placeholder until the player lands: never opens a song.
#include "player/song_player.h"
// Rejecting every image keeps player_open returning 0, so is_open is never set.
int32_t player_read_song(SongPlayer&, const uint8_t*) { return 0; }
const char* song_check(const uint8_t*, size_t) { return "not implemented"; }
void player_reset(SongPlayer&) {}
void player_tick(SongPlayer&) {}
void player_init(SongPlayer& p, int32_t unit) { p.is_open = 0; p.time_unit = unit; }
// The rate is stored even though the open always fails.
int32_t player_open(SongPlayer& p, const uint8_t*, int32_t rate) { p.sample_rate = rate; return 0; }
void player_close(SongPlayer&) {}
void player_play(SongPlayer&, int32_t) {}
void player_stop(SongPlayer&, int32_t) {}
// Zeroes two floats per frame, as interleaved stereo, unless add asks to mix into what the buffer
// already holds.
void player_render(SongPlayer&, float* buffer, uint32_t frames, int32_t add) { if (buffer && !add) for (uint32_t i = 0; i < 2 * frames; ++i) buffer[i] = 0; }
int32_t player_is_playing(const SongPlayer&) { return 0; }
SongPlayer& the_player() { static SongPlayer player; return player; }
// The context argument is unused; every call renders through the single instance from the_player.
void player_render_callback(uintptr_t, float* buffer, uint32_t frames) { player_render(the_player(), buffer, frames, 0); }
