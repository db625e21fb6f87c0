/*
 * Implements the thread, event, lock, sleep and floating-point helpers with POSIX threads. A
 * started thread publishes its kernel id and, after its procedure returns, a finished flag, both
 * through release stores; raising the priority waits for the id, and the join polls the flag,
 * which is what bounds the join. An event pairs a mutex and a monotonic-clock condition variable
 * with a signalled flag that each wait clears.
 */
#include "output/os_thread.h"

#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "synth/units/fp_env.h"

namespace {

// Default control word of a Linux process: extended precision, round to
// nearest, every exception masked.
constexpr uint16_t linux_default_x87_cw = 0x037F;
constexpr uint32_t default_mxcsr = 0x1F80;
// Nice value asked for the output thread; refused without privileges, which
// leaves it at normal priority.
constexpr int raised_nice = -10;

// The procedure's return value is dropped; finished is set only after the procedure has returned.
void* thread_entry(void* argument) {
    OsThread& t = *static_cast<OsThread*>(argument);
#if defined(SYS_gettid)
    __atomic_store_n(&t.tid, static_cast<int32_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
#endif  // without a thread id (WebAssembly) the priority is left alone
    t.procedure(t.argument);
    __atomic_store_n(&t.finished, 1, __ATOMIC_RELEASE);
    return nullptr;
}

// Example: tv_nsec 900000000 plus 250 ms gives 1150000000 ns, which carries to one more second and
// 150000000 ns.
timespec deadline_after(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

// These are reset before pthread_create because the new thread may read them at once; tid 0 means
// the id is not yet published.
int32_t os_thread_start(OsThread& t, int32_t (*procedure)(void*), void* argument) {
    t.procedure = procedure;
    t.argument = argument;
    t.finished = 0;
    t.tid = 0;
    if (pthread_create(&t.handle, nullptr, thread_entry, &t) != 0) return 0;
    t.created = 1;
    return 1;
}

bool os_thread_exists(const OsThread& t) { return t.created != 0; }

void os_thread_raise_priority(OsThread& t) {
    // Linux keeps a nice value per thread, addressed by the thread's kernel id,
    // which the thread publishes as its first act.
    for (int tries = 0; tries < 100 && !__atomic_load_n(&t.tid, __ATOMIC_ACQUIRE); ++tries) os_sleep_ms(1);
    int32_t tid = __atomic_load_n(&t.tid, __ATOMIC_ACQUIRE);
    if (tid) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), raised_nice);
}

int32_t os_thread_join(OsThread& t, uint32_t timeout_ms) {
    if (!t.created) return 0;
    // Poll for the end flag so the wait is bounded without non-portable joins.
    uint32_t waited = 0;
    // waited counts 1 ms sleeps rather than elapsed time, so the real wait can exceed timeout_ms.
    while (!__atomic_load_n(&t.finished, __ATOMIC_ACQUIRE) && waited < timeout_ms) {
        os_sleep_ms(1);
        ++waited;
    }
    int32_t ended = __atomic_load_n(&t.finished, __ATOMIC_ACQUIRE);
    // A thread still running is detached and goes on to write finished in t, so t must outlive it.
    if (ended)
        pthread_join(t.handle, nullptr);
    else
        pthread_detach(t.handle);
    t.created = 0;
    return ended;
}

int32_t os_event_create(OsEvent& e) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Matches the monotonic deadlines built by deadline_after, so changes to the wall clock do not
    // shift a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int ok = pthread_mutex_init(&e.mutex, nullptr) == 0;
    if (ok && pthread_cond_init(&e.cond, &attr) != 0) {
        pthread_mutex_destroy(&e.mutex);
        ok = 0;
    }
    pthread_condattr_destroy(&attr);
    e.signalled = 0;
    e.created = ok;
    return ok;
}

bool os_event_exists(const OsEvent& e) { return e.created != 0; }

void os_event_wait(OsEvent& e, uint32_t timeout_ms) {
    timespec deadline = deadline_after(timeout_ms);
    pthread_mutex_lock(&e.mutex);
    while (!e.signalled) {
        if (pthread_cond_timedwait(&e.cond, &e.mutex, &deadline) == ETIMEDOUT) break;
    }
    // Cleared on timeout too, which makes the event auto-reset; the loop above absorbs spurious
    // wake-ups.
    e.signalled = 0;
    pthread_mutex_unlock(&e.mutex);
}

void os_event_signal(OsEvent& e) {
    pthread_mutex_lock(&e.mutex);
    e.signalled = 1;
    pthread_cond_signal(&e.cond);
    pthread_mutex_unlock(&e.mutex);
}

void os_event_close(OsEvent& e) {
    if (!e.created) return;
    pthread_cond_destroy(&e.cond);
    pthread_mutex_destroy(&e.mutex);
    e.created = 0;
}

int32_t os_lock_init(OsLock& l) {
    l.created = pthread_mutex_init(&l.mutex, nullptr) == 0;
    return l.created;
}

bool os_lock_exists(const OsLock& l) { return l.created != 0; }
void os_lock_enter(OsLock& l) { pthread_mutex_lock(&l.mutex); }
void os_lock_leave(OsLock& l) { pthread_mutex_unlock(&l.mutex); }

void os_lock_delete(OsLock& l) {
    if (!l.created) return;
    pthread_mutex_destroy(&l.mutex);
    l.created = 0;
}

void os_sleep_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the time left in ts, so an interrupted sleep resumes for the remainder
    // only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void os_set_default_fp_env() {
    fp_write_mxcsr(default_mxcsr);
    fp_write_x87_cw(linux_default_x87_cw);
}
