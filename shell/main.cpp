// The player: plays the built-in song from its start while a box shows the title,
// and fades out when the box is dismissed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "output/audio_output.h"
#include "output/os_thread.h"
#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/engine/synth.h"
#include "synth/units/fp_env.h"

#if defined(_WIN32)
extern "C" {
__declspec(dllimport) void* __stdcall GetForegroundWindow();
__declspec(dllimport) int __stdcall MessageBoxA(void* owner, const char* text, const char* caption, unsigned type);
}
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr char title_text[] = " M a r i g o l d /  KVZ ";
constexpr char title_caption[] = "powered by Tarn/rj";
constexpr int32_t sample_rate = 44100;
constexpr int32_t fade_ms = 1000;
constexpr int32_t milliseconds = 1000;  // the player's time unit
// The fade, then the looping buffer (65536 bytes, 371.5 ms) and the device's own
// latency must play out before the process ends.
constexpr uint32_t fade_out_wait_ms = 1000 + 372 + 80;

// The main thread computes with extended precision and rounding to nearest, and
// traps invalid operations, division by zero and overflow; denormal operands,
// underflow and inexact results stay masked. The SSE unit, which does the
// engine's single-precision arithmetic on the main thread (initialisation and
// global parameters), gets the same three traps. The engine's render and event
// operations switch to their own masked environment; threads set their default.
constexpr uint16_t main_x87_cw = 0x0372;  // precision 64-bit, round nearest, IM ZM OM clear
constexpr uint32_t main_mxcsr = 0x1900;   // round nearest, IM ZM OM clear, DM UM PM set

void set_main_fp_env() {
    fp_write_x87_cw(main_x87_cw);
    fp_write_mxcsr(main_mxcsr);
}

void* foreground_window() {
#if defined(_WIN32)
    return GetForegroundWindow();
#else
    return nullptr;  // the Linux device needs no window
#endif
}

#if !defined(_WIN32)
volatile sig_atomic_t g_interrupted = 0;

// Ctrl-C dismisses the box like Enter, so the song fades out; a second one ends
// the process at once.
extern "C" void on_interrupt(int) {
    if (g_interrupted) _exit(1);
    g_interrupted = 1;
}

void catch_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the read below returns when Ctrl-C comes
    sigaction(SIGINT, &sa, nullptr);
}
#endif

// Shows the title and blocks until the user dismisses it. On a terminal the box is
// the caption and the text and a hint; Enter, Ctrl-C or the end of the input
// dismisses it.
void show_title_box() {
#if defined(_WIN32)
    MessageBoxA(nullptr, title_text, title_caption, 0);  // MB_OK
#else
    catch_interrupt();
    std::printf("%s\n%s\n[ OK ]\n(press Enter to stop)\n", title_caption, title_text);
    std::fflush(stdout);
    char c = 0;
    while (!g_interrupted && read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
#endif
}

[[noreturn]] void end_process() {
#if defined(_WIN32)
    std::exit(1);
#else
    // The output threads are still inside the sound library; running the
    // libraries' destructors under them could crash, so end without them.
    std::fflush(nullptr);
    _exit(1);
#endif
}

bool g_output_running = false;

void start_playback(const uint8_t* song, int32_t rate) {
    SongPlayer& player = the_player();
    player_init(player, milliseconds);
    player_open(player, song, rate);
    void* window = foreground_window();
    g_output_running = output_open(player_render_callback, 0, window) != 0;
#if !defined(_WIN32)
    // The box on Windows stays as it is; a terminal can say why nothing sounds.
    if (!g_output_running) std::fprintf(stderr, "marigold: no sound device: %s\n", platform_sound_device().failure_text());
#endif
    synth_set_meter_mode(player.synth, 1);  // mean-square meters
}

}  // namespace

int main() {
    set_main_fp_env();
    start_playback(song_image, sample_rate);
    player_play(the_player(), 0);
    show_title_box();
    player_stop(the_player(), fade_ms);
    if (g_output_running) os_sleep_ms(fade_out_wait_ms);
    end_process();
}
