// The terminal on Windows: the console. Keys come from the C runtime's console
// functions, which need no mode change, so there is nothing to restore after a
// crash; Ctrl-C and closing the console raise the interrupt.
#include <conio.h>
#include <io.h>
#include <windows.h>

#include "terminal.h"

namespace {

volatile LONG g_interrupted = 0;

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&g_interrupted, 1);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

bool term_is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }
bool term_is_terminal_fd(int fd) { return _isatty(fd) != 0; }

int term_width(std::FILE* stream) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void interrupt_catch() { SetConsoleCtrlHandler(on_console_event, TRUE); }
bool interrupt_requested() { return InterlockedCompareExchange(&g_interrupted, 0, 0) != 0; }
void interrupt_clear() { InterlockedExchange(&g_interrupted, 0); }

bool keys_open(KeyInput& keys, int fd) {
    keys = KeyInput{};
    keys.fd = fd;
    keys.raw = _isatty(fd) != 0;
    return keys.raw;
}

Key keys_read(KeyInput& keys, int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        if (keys.raw && _kbhit()) {
            const int c = _getch();
            if (c == 0 || c == 0xE0) {
                // An extended key: the arrows are 'K' (left) and 'M' (right).
                const int code = _getch();
                return code == 'M' ? Key::forward : code == 'K' ? Key::back : Key::other;
            }
            if (c == ' ') return Key::pause;
            if (c == 'q' || c == 'Q' || c == '\r' || c == '\n' || c == 3) return Key::stop;
            return Key::other;
        }
        if (waited >= timeout_ms) return Key::none;
        Sleep(10);
    }
}

int keys_read_char(KeyInput& keys, int timeout_ms) {
    for (int waited = 0;; waited += 1) {
        if (keys.raw && _kbhit()) {
            const int c = _getch();
            if (c == 0 || c == 0xE0) {
                const int code = _getch();
                switch (code) {
                    case 'K': return key_code_left;
                    case 'M': return key_code_right;
                    case 'H': return key_code_up;
                    case 'P': return key_code_down;
                    default: return key_code_other;
                }
            }
            return c;
        }
        if (waited >= timeout_ms) return key_code_none;
        Sleep(1);
    }
}

// The console offers no descriptor to wait on beside others: it is asked every
// millisecond.
bool keys_wait(KeyInput& keys, const int*, int, int timeout_ms) {
    for (int waited = 0;; ++waited) {
        if (keys.raw && _kbhit()) return true;
        if (waited >= timeout_ms) return false;
        Sleep(1);
    }
}

void keys_close(KeyInput& keys) { keys.raw = false; }

void* term_sound_window() {
    void* window = GetConsoleWindow();
    return window ? window : GetForegroundWindow();
}
