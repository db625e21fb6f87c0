// The few threading facilities the streaming output needs, as a small layer over
// the platform: a thread with a raised priority and a bounded join, an auto-reset
// event with a timed wait, a non-recursive lock, a sleep and the FP defaults of a
// fresh thread.
#pragma once

#include <cstdint>

#if defined(_WIN32)
// The layout of the Win32 critical section (RTL_CRITICAL_SECTION).
struct Win32CriticalSection {
    void* debug_info;
    long lock_count;
    long recursion_count;
    void* owning_thread;
    void* lock_semaphore;
    uintptr_t spin_count;
};
struct OsThread {
    void* handle;
    uint32_t id;
    int32_t (*procedure)(void*);
    void* argument;
};
struct OsEvent {
    void* handle;
};
struct OsLock {
    Win32CriticalSection section;
    int32_t created;
};
#else
#include <pthread.h>
struct OsThread {
    pthread_t handle;
    int32_t created;
    volatile int32_t finished;
    volatile int32_t tid;
    int32_t (*procedure)(void*);
    void* argument;
};
struct OsEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t signalled;
    int32_t created;
};
struct OsLock {
    pthread_mutex_t mutex;
    int32_t created;
};
#endif

// Starts procedure(argument) on a new thread. 1 on success, 0 on failure.
int32_t os_thread_start(OsThread& t, int32_t (*procedure)(void*), void* argument);
bool os_thread_exists(const OsThread& t);
// Raises the thread above normal priority where the platform allows it.
void os_thread_raise_priority(OsThread& t);
// Waits at most timeout_ms for the thread to end and lets go of it. 1 if it ended.
int32_t os_thread_join(OsThread& t, uint32_t timeout_ms);

int32_t os_event_create(OsEvent& e);
bool os_event_exists(const OsEvent& e);
// Waits until the event is signalled or timeout_ms passed; a signal is consumed.
void os_event_wait(OsEvent& e, uint32_t timeout_ms);
void os_event_signal(OsEvent& e);
void os_event_close(OsEvent& e);

int32_t os_lock_init(OsLock& l);
bool os_lock_exists(const OsLock& l);
void os_lock_enter(OsLock& l);
void os_lock_leave(OsLock& l);
void os_lock_delete(OsLock& l);

void os_sleep_ms(uint32_t ms);

// Gives the calling thread the platform's default floating-point environment:
// round to nearest, every exception masked (MXCSR 0x1F80 and the x87 default).
void os_set_default_fp_env();
