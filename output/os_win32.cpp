/*
 * Implements the same thread, event, lock, sleep and floating-point helpers with kernel32
 * functions declared here. A thread's handle doubles as its existence flag, and a timed
 * WaitForSingleObject gives the bounded join. Events are auto-reset kernel events, and the lock is
 * a critical section held inside OsLock itself. The floating-point defaults differ from the POSIX
 * ones only in the x87 control word.
 */
#include <cstddef>

#include "output/os_thread.h"
#include "synth/units/fp_env.h"

// The kernel32 functions used here, declared with their documented signatures.
extern "C" {
typedef unsigned long(__stdcall* Win32ThreadStart)(void*);
__declspec(dllimport) void* __stdcall CreateThread(void* security, size_t stack_size, Win32ThreadStart start,
                                                   void* parameter, unsigned long flags, unsigned long* thread_id);
__declspec(dllimport) int __stdcall SetThreadPriority(void* thread, int priority);
__declspec(dllimport) void* __stdcall CreateEventA(void* security, int manual_reset, int initial_state,
                                                   const char* name);
__declspec(dllimport) int __stdcall SetEvent(void* event);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long milliseconds);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void __stdcall InitializeCriticalSection(Win32CriticalSection* section);
__declspec(dllimport) void __stdcall EnterCriticalSection(Win32CriticalSection* section);
__declspec(dllimport) void __stdcall LeaveCriticalSection(Win32CriticalSection* section);
__declspec(dllimport) void __stdcall DeleteCriticalSection(Win32CriticalSection* section);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
}

namespace {

// This is the value of THREAD_PRIORITY_HIGHEST, two steps above normal.
constexpr int thread_priority_highest = 2;
// WaitForSingleObject returns this result (WAIT_OBJECT_0) when the object became signalled before
// the timeout.
constexpr unsigned long wait_object_0 = 0;
// Default control word of a Windows thread: 53-bit precision, round to nearest,
// every exception masked.
constexpr uint16_t windows_default_x87_cw = 0x027F;
constexpr uint32_t default_mxcsr = 0x1F80;

// The procedure's result becomes the thread's exit code.
unsigned long __stdcall thread_entry(void* argument) {
    OsThread& t = *static_cast<OsThread*>(argument);
    return static_cast<unsigned long>(t.procedure(t.argument));
}

}  // namespace

// RTL_CRITICAL_SECTION is 24 bytes in 32-bit and 40 bytes in 64-bit Windows (long
// stays 4 bytes there).
static_assert(sizeof(Win32CriticalSection) == (sizeof(void*) == 8 ? 40 : 24), "critical section layout");

// CreateThread returns a null handle on failure, which os_thread_exists and os_thread_join then
// treat as no thread.
int32_t os_thread_start(OsThread& t, int32_t (*procedure)(void*), void* argument) {
    t.procedure = procedure;
    t.argument = argument;
    unsigned long id = 0;
    t.handle = CreateThread(nullptr, 0, thread_entry, &t, 0, &id);
    t.id = id;
    return t.handle != nullptr;
}

bool os_thread_exists(const OsThread& t) { return t.handle != nullptr; }

// The result is ignored, so a refused raise leaves the thread at its current priority.
void os_thread_raise_priority(OsThread& t) { SetThreadPriority(t.handle, thread_priority_highest); }

int32_t os_thread_join(OsThread& t, uint32_t timeout_ms) {
    if (!t.handle) return 0;
    // A timeout and a failed wait both count as not ended; closing the handle afterwards does not
    // stop a thread that is still running.
    int32_t ended = WaitForSingleObject(t.handle, timeout_ms) == wait_object_0;
    CloseHandle(t.handle);
    t.handle = nullptr;
    return ended;
}

int32_t os_event_create(OsEvent& e) {
    e.handle = CreateEventA(nullptr, 0, 0, nullptr);  // auto-reset, not signalled, unnamed
    return e.handle != nullptr;
}

bool os_event_exists(const OsEvent& e) { return e.handle != nullptr; }
// A successful wait resets the auto-reset event and so consumes the signal; the wait's result is
// ignored.
void os_event_wait(OsEvent& e, uint32_t timeout_ms) { WaitForSingleObject(e.handle, timeout_ms); }
void os_event_signal(OsEvent& e) { SetEvent(e.handle); }

void os_event_close(OsEvent& e) {
    if (!e.handle) return;
    CloseHandle(e.handle);
    e.handle = nullptr;
}

// InitializeCriticalSection returns nothing, so this always reports success.
int32_t os_lock_init(OsLock& l) {
    InitializeCriticalSection(&l.section);
    l.created = 1;
    return 1;
}

bool os_lock_exists(const OsLock& l) { return l.created != 0; }
void os_lock_enter(OsLock& l) { EnterCriticalSection(&l.section); }
void os_lock_leave(OsLock& l) { LeaveCriticalSection(&l.section); }

// Guarded by created, so a repeated delete does nothing.
void os_lock_delete(OsLock& l) {
    if (!l.created) return;
    DeleteCriticalSection(&l.section);
    l.created = 0;
}

void os_sleep_ms(uint32_t ms) { Sleep(ms); }

void os_set_default_fp_env() {
    fp_write_mxcsr(default_mxcsr);
    fp_write_x87_cw(windows_default_x87_cw);
}
