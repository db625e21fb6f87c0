// The terminal on POSIX systems: termios for keys, poll for timed reads, signal
// handlers for interrupts and for restoring the terminal after a crash.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "terminal.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

// The settings to put back; kept where the exit and crash paths can reach them.
// Only one terminal is in key mode at a time.
struct SavedTerminal {
    int fd = -1;
    termios settings{};
    volatile sig_atomic_t active = 0;
} g_saved;

void restore_terminal() {
    if (!g_saved.active) return;
    tcsetattr(g_saved.fd, TCSANOW, &g_saved.settings);  // async-signal-safe
    g_saved.active = 0;
}

extern "C" void on_interrupt(int) { g_interrupted = 1; }

extern "C" void on_crash(int sig) {
    restore_terminal();
    // Dies of the same signal once this handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_crashes() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(restore_terminal);
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

// The WebAssembly builds' isatty answers yes for the standard streams whatever
// they are: there, nothing is taken for a terminal.
bool term_is_terminal(std::FILE* stream) { return term_is_terminal_fd(fileno(stream)); }
bool term_is_terminal_fd(int fd) {
#if defined(__EMSCRIPTEN__)
    (void)fd;
    return false;
#else
    return isatty(fd) == 1;
#endif
}

int term_width(std::FILE* stream) {
    winsize ws{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void interrupt_catch() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking read returns, and the command looks at the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool interrupt_requested() { return g_interrupted != 0; }
void interrupt_clear() { g_interrupted = 0; }

bool keys_open(KeyInput& keys, int fd) {
    keys = KeyInput{};
    keys.fd = fd;
    termios t{};
    if (!term_is_terminal_fd(fd) || tcgetattr(fd, &t) != 0) return false;
    catch_crashes();
    g_saved.fd = fd;
    g_saved.settings = t;
    g_saved.active = 1;
    // Bytes as they are typed, no echo; Ctrl-C comes as a byte rather than a signal
    // so that it stops like q.
    t.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG));
    t.c_iflag &= tcflag_t(~IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        g_saved.active = 0;
        return false;
    }
    keys.raw = true;
    return true;
}

namespace {

// The key at the start of the pending bytes as a keys_read_char code, or
// key_code_none when a sequence is incomplete. Consumes what it recognised.
int take_code(KeyInput& k, bool more_may_come) {
    if (k.pending_count == 0) return key_code_none;
    int code = k.pending[0];
    int used = 1;
    if (code == 0x1B && k.pending_count == 1 && more_may_come) return key_code_none;
    if (code == 0x1B && k.pending_count > 1 && (k.pending[1] == '[' || k.pending[1] == 'O')) {
        // A control sequence: parameters, then a final byte from 0x40 to 0x7E.
        code = key_code_other;
        int end = 2;
        while (end < k.pending_count && !(k.pending[end] >= 0x40 && k.pending[end] <= 0x7E)) ++end;
        if (end == k.pending_count) {
            if (more_may_come && end < int(sizeof k.pending)) return key_code_none;
            used = end;
        } else {
            used = end + 1;
            switch (k.pending[end]) {
                case 'A': code = key_code_up; break;
                case 'B': code = key_code_down; break;
                case 'C': code = key_code_right; break;
                case 'D': code = key_code_left; break;
                default: break;
            }
        }
    }
    for (int i = used; i < k.pending_count; ++i) k.pending[i - used] = k.pending[i];
    k.pending_count -= used;
    return code;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace

int keys_read_char(KeyInput& keys, int timeout_ms) {
    if (!keys.raw) {
        if (timeout_ms > 0) poll(nullptr, 0, timeout_ms);
        return key_code_none;
    }
    const int code = take_code(keys, true);
    if (code != key_code_none) return code;
    // The rest of an escape sequence follows at once; a lone ESC is its own key.
    const int wait = keys.pending_count > 0 ? 50 : timeout_ms;
    if (wait_readable(keys.fd, wait)) {
        const ssize_t n = read(keys.fd, keys.pending + keys.pending_count, sizeof keys.pending - size_t(keys.pending_count));
        if (n == 0) return key_code_hangup;
        if (n > 0) keys.pending_count += int(n);
        return take_code(keys, n > 0);
    }
    return take_code(keys, false);
}

Key keys_read(KeyInput& keys, int timeout_ms) {
    const int code = keys_read_char(keys, timeout_ms);
    switch (code) {
        case key_code_none: return Key::none;
        case key_code_right: return Key::forward;
        case key_code_left: return Key::back;
        case key_code_hangup: return Key::stop;
        case ' ': return Key::pause;
        case 'q': case 'Q': case '\n': case '\r': case 0x03: return Key::stop;
        default: return Key::other;
    }
}

bool keys_wait(KeyInput& keys, const int* other_fds, int other_count, int timeout_ms) {
    if (keys.raw && keys.pending_count > 0) return true;
    pollfd fds[17];
    int n = 0;
    if (keys.raw) fds[n++] = pollfd{keys.fd, POLLIN, 0};
    for (int i = 0; i < other_count && n < 17; ++i) fds[n++] = pollfd{other_fds[i], POLLIN, 0};
    return poll(fds, nfds_t(n), timeout_ms) > 0;
}

void keys_close(KeyInput& keys) {
    if (keys.raw) restore_terminal();
    keys.raw = false;
}

void* term_sound_window() { return nullptr; }
