// The terminal as the commands use it: whether a stream is one, a line redrawn
// in place, keys read one at a time without echo, and the interrupt that Ctrl-C
// and termination requests raise. Each platform has its own file
// (terminal_posix.cpp, terminal_win32.cpp); nothing else in the tool touches the
// terminal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

bool term_is_terminal(std::FILE* stream);
// The window a sound device is bound to: the console's on Windows, none elsewhere.
void* term_sound_window();
bool term_is_terminal_fd(int fd);
// Columns of the terminal behind the stream; 0 when unknown.
int term_width(std::FILE* stream);

// One line redrawn in place: a carriage return, the text, and blanks over what is
// left of the previous text (no escape sequences, so any terminal shows it).
struct StatusLine {
    std::FILE* out = nullptr;
    size_t shown = 0;  // characters of the text on screen now
};
void status_show(StatusLine& line, std::string text);
// Erases the line and leaves the cursor at its start.
void status_clear(StatusLine& line);
// Leaves the line as it is and moves to the next one.
void status_keep(StatusLine& line);

// Ctrl-C (SIGINT), SIGTERM and, on a terminal, SIGHUP set a flag instead of ending
// the process, so that a command can finish cleanly: fade out, remove a temporary
// file. interrupt_catch installs the handlers once; the flag stays set until
// interrupt_clear.
void interrupt_catch();
bool interrupt_requested();
void interrupt_clear();

enum class Key { none, pause, back, forward, stop, other };

// Keys from a terminal, one at a time, without echo and without waiting for Enter.
// While open, the terminal's previous settings are restored by keys_close, at the
// process's exit, and before the process dies of a crash signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT). Ctrl-C typed on the terminal arrives as Key::stop.
struct KeyInput {
    int fd = -1;
    bool raw = false;          // the terminal's settings were changed
    unsigned char pending[16];  // bytes of an escape sequence read so far
    int pending_count = 0;
};
// Opens fd for keys. False when fd is not a terminal (then keys_read only waits).
bool keys_open(KeyInput& keys, int fd);
// The next key, waiting at most timeout_ms; Key::none when none came. Space pauses,
// the left and right arrows seek, q, Enter and Ctrl-C stop.
Key keys_read(KeyInput& keys, int timeout_ms);
void keys_close(KeyInput& keys);

// Every key, for a command that gives letters and punctuation meanings of its own
// (tarn keys): keys_read_char returns the character typed (0 to 255, case kept;
// Ctrl-C is 3, a lone Esc 27), one of the key_code values below, or key_code_none
// when nothing came within timeout_ms (0: only what has arrived already).
constexpr int key_code_none = -1;
constexpr int key_code_other = 0x100;  // a key without a character and none of those below
constexpr int key_code_left = 0x101;
constexpr int key_code_right = 0x102;
constexpr int key_code_up = 0x103;
constexpr int key_code_down = 0x104;
constexpr int key_code_hangup = 0x105;  // the terminal went away
int keys_read_char(KeyInput& keys, int timeout_ms);
// Waits at most timeout_ms until a key has come or, on POSIX systems, one of the
// other descriptors is readable (a MIDI input). True when something came.
bool keys_wait(KeyInput& keys, const int* other_fds, int other_count, int timeout_ms);
