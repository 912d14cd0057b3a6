#include "platform/zz_threads.h"
#include <atomic>
#include <algorithm>
#include <string>
#include <sstream>
#include <fstream>
#include "platform/zz_errors.h"
#include <cerrno>
#include <csignal>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

namespace {

// Blocks of 256 KiB and more (large requests, programs' output) are mapped from the
// system and given back when freed, at a fixed threshold: glibc would otherwise raise
// the threshold after the first large free and keep what a burst of large requests
// took in its arenas, so memory would not fall back once they are answered.
[[maybe_unused]] const int g_mallocSettings = mallopt(M_MMAP_THRESHOLD, 256 << 10);

// Each thread that answers requests allocates them (the request, the reply's
// buffer), and glibc would give each of them an arena of its own, up to eight per
// processor, each keeping what its thread freed: the resident memory then grows
// with the threads, not with what is in use. Two arenas per processor of the
// affinity (at least four) are shared instead; fewer make the threads wait for
// each other's allocations.
int arenasWanted()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(2, processors) * 2;
}
[[maybe_unused]] const int g_arenaSettings = mallopt(M_ARENA_MAX, arenasWanted());

pthread_mutex_t* mutexOf(LPCRITICAL_SECTION cs)
{
    return reinterpret_cast<pthread_mutex_t*>(cs->opaque);
}

// The absolute CLOCK_MONOTONIC time ms from now.
timespec deadlineAfter(DWORD ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// A signalled flag behind a mutex and a monotonic condition variable; the base
// of events and threads (a thread's handle is signalled when it ends).
class Signalled : public CzzPlatformHandle
{
public:
    Signalled(bool manualReset, bool initial) : manualReset_(manualReset), signalled_(initial)
    {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Signalled() override
    {
        pthread_cond_destroy(&cond_);
        pthread_mutex_destroy(&mutex_);
    }

    DWORD wait(DWORD ms) override
    {
        pthread_mutex_lock(&mutex_);
        DWORD result = waitLocked(ms);
        pthread_mutex_unlock(&mutex_);
        return result;
    }

    void set(bool value)
    {
        pthread_mutex_lock(&mutex_);
        signalled_ = value;
        if (value)
            pthread_cond_broadcast(&cond_);
        pthread_mutex_unlock(&mutex_);
    }

    DWORD waitLocked(DWORD ms)
    {
        timespec deadline = deadlineAfter(ms == INFINITE ? 0 : ms);
        while (!signalled_) {
            if (ms == INFINITE) {
                pthread_cond_wait(&cond_, &mutex_);
            } else if (pthread_cond_timedwait(&cond_, &mutex_, &deadline) == ETIMEDOUT) {
                if (!signalled_)
                    return WAIT_TIMEOUT;
            }
        }
        if (!manualReset_)
            signalled_ = false;
        return WAIT_OBJECT_0;
    }

    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    const bool manualReset_;
    bool signalled_;
};

class Event : public Signalled
{
public:
    using Signalled::Signalled;
};

struct Carrier;

class Thread : public Signalled
{
public:
    Thread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD suspendCount)
        : Signalled(true, false), start_(start), parameter_(parameter), suspendCount_(suspendCount)
    {
        sem_init(&parked_, 0, 0);
    }
    ~Thread() override { sem_destroy(&parked_); }

    static void* main(void* arg);

    DWORD resume();

    BOOL terminate(DWORD exitCode);

    void closed() override;

    void setPriority(int priority)
    {
        // nice values run the other way: higher Win32 priority, lower nice
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), -priority);
        prioritySet_ = true;
    }

    LPTHREAD_START_ROUTINE start_;
    void* parameter_;
    DWORD suspendCount_;    // guarded by mutex_
    bool ended_ = false;    // guarded by mutex_: the routine returned or the thread was parked
    bool terminated_ = false;
    bool prioritySet_ = false;  // the carrier goes back to normal priority after the routine
    DWORD exitCode_ = 0;
    pid_t tid_ = 0;         // written before CreateThread returns
    pthread_t thread_{};
    sigset_t mask_;         // the creator's signal mask, without the park signal
    sem_t parked_;          // posted by the signal handler once the thread is parked
    Carrier* carrier_ = nullptr;  // the system thread that runs the routine
};

// A system thread that runs the routines of thread objects one after another.
// Making a pthread (clone, a stack, and waiting for its kernel id) costs far more
// than a request a worker answers, so a carrier whose routine has returned waits
// in the idle list for the next CreateThread instead of ending. A carrier is
// handed its thread object by CreateThread and woken (wake_) once the object is
// resumed or terminated unrun; a thread object that is never resumed keeps its
// carrier, as a suspended thread keeps its stack.
struct Carrier
{
    Carrier() { sem_init(&wake_, 0, 0); }
    ~Carrier() { sem_destroy(&wake_); }
    pthread_t thread_{};
    pid_t tid_ = 0;
    Thread* job_ = nullptr;
    sem_t wake_;
};

// Idle carriers; more than this many end instead of waiting.
constexpr size_t kIdleCarriers = 256;
pthread_mutex_t idleMutex = PTHREAD_MUTEX_INITIALIZER;
Carrier* idleCarriers[kIdleCarriers];
size_t idleCount = 0;

// The carrier that went idle last: its stack is the likeliest still in the cache.
Carrier* takeIdleCarrier()
{
    pthread_mutex_lock(&idleMutex);
    Carrier* c = idleCount ? idleCarriers[--idleCount] : nullptr;
    pthread_mutex_unlock(&idleMutex);
    return c;
}

bool parkIdleCarrier(Carrier* c)
{
    pthread_mutex_lock(&idleMutex);
    bool kept = idleCount < kIdleCarriers;
    if (kept)
        idleCarriers[idleCount++] = c;
    pthread_mutex_unlock(&idleMutex);
    return kept;
}

void wakeCarrier(Carrier* c)
{
    sem_post(&c->wake_);
}

void waitForWake(Carrier* c)
{
    while (sem_wait(&c->wake_) != 0 && errno == EINTR) {
    }
}

// The quota of one cgroup folder in processors; 0 when it sets none.
double quotaOf(const std::string& folder, bool v2)
{
    if (v2) {
        std::ifstream f(folder + "/cpu.max");
        std::string quota;
        double period = 0;
        if (f >> quota >> period && quota != "max" && period > 0)
            return std::stod(quota) / period;
        return 0;
    }
    std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
    double quota = 0, period = 0;
    if (q >> quota && p >> period && quota > 0 && period > 0)
        return quota / period;
    return 0;
}

// The smallest quota on the way from the process's cgroup up to the root of its
// hierarchy (cgroup v2, or v1's cpu controller); 0 when none is set.
double cgroupQuota()
{
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    double least = 0;
    while (std::getline(self, line)) {
        // hierarchy-id:controllers:path
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        const bool v2 = controllers.empty();
        bool cpu = v2;
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            cpu = cpu || name == "cpu";
        if (!cpu)
            continue;
        const char* const roots[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        const char* const v1roots[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
        for (const char* root : v2 ? roots : v1roots) {
            for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
                const double q = quotaOf(root + p, v2);
                if (q > 0)
                    least = least > 0 ? std::min(least, q) : q;
                if (p.empty() || p == "/")
                    break;
            }
        }
    }
    return least;
}

int usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const double quota = cgroupQuota();
    if (quota > 0)
        n = std::min(n, static_cast<int>(quota));
    return n;
}

thread_local Thread* currentThread = nullptr;

// The thread that takes this signal never returns to its own code. It waits
// with every signal blocked, so that a signal sent to the process is never
// taken (and acted on by default) by a parked thread.
void parkThread(int)
{
    if (currentThread)
        sem_post(&currentThread->parked_);
    sigset_t all;
    sigfillset(&all);
    for (;;)
        sigsuspend(&all);
}

int parkSignal()
{
    static const int signal = [] {
        struct sigaction action{};
        action.sa_handler = parkThread;
        sigfillset(&action.sa_mask);
        sigaction(SIGRTMIN + 3, &action, nullptr);
        return SIGRTMIN + 3;
    }();
    return signal;
}

// The park signal is blocked outside the routine (a carrier starts with it
// blocked and blocks every signal between routines), so a terminated thread
// never parks holding its handle's mutex.
void allowPark(bool allow)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, parkSignal());
    pthread_sigmask(allow ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
}

// Nobody can resume a suspended thread once its handle is closed: its carrier
// runs nothing and goes back to the idle ones.
void Thread::closed()
{
    pthread_mutex_lock(&mutex_);
    if (suspendCount_ > 0 && !ended_ && !terminated_) {
        terminated_ = true;
        wakeCarrier(carrier_);
    }
    pthread_mutex_unlock(&mutex_);
}

DWORD Thread::resume()
{
    pthread_mutex_lock(&mutex_);
    DWORD previous = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0 && !terminated_)
        wakeCarrier(carrier_);
    pthread_mutex_unlock(&mutex_);
    return previous;
}

void* Thread::main(void* arg)
{
    Carrier* carrier = static_cast<Carrier*>(arg);
    // Between routines a carrier is no thread of the program: signals sent to
    // the process go to the threads that run (or wait for) them.
    sigset_t idle;
    sigfillset(&idle);
    pthread_sigmask(SIG_SETMASK, &idle, nullptr);
    {
        Thread* first = carrier->job_;
        pthread_mutex_lock(&first->mutex_);
        carrier->tid_ = first->tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        pthread_cond_broadcast(&first->cond_);
        pthread_mutex_unlock(&first->mutex_);
    }
    do {
        waitForWake(carrier);
        Thread* self = carrier->job_;
        currentThread = self;
        SetLastError(0);
        pthread_mutex_lock(&self->mutex_);
        bool run = !self->terminated_;
        pthread_mutex_unlock(&self->mutex_);

        DWORD result = 0;
        if (run) {
            // A reused carrier runs the routine with the signal mask a new thread
            // would inherit from its creator, the park signal let through.
            pthread_sigmask(SIG_SETMASK, &self->mask_, nullptr);
            result = self->start_(self->parameter_);
            pthread_sigmask(SIG_SETMASK, &idle, nullptr);
        }

        pthread_mutex_lock(&self->mutex_);
        if (!self->terminated_) {
            self->exitCode_ = result;
            self->ended_ = true;
            self->signalled_ = true;
            pthread_cond_broadcast(&self->cond_);
        }
        bool terminated = self->terminated_;
        pthread_mutex_unlock(&self->mutex_);
        if (terminated) {
            allowPark(true);  // a pending park takes the thread here
            allowPark(false); // none was sent: the routine never ran
        }
        if (self->prioritySet_)
            setpriority(PRIO_PROCESS, static_cast<id_t>(carrier->tid_), 0);
        currentThread = nullptr;
        self->release();
    } while (parkIdleCarrier(carrier));
    delete carrier;
    return nullptr;
}

BOOL Thread::terminate(DWORD exitCode)
{
    pthread_mutex_lock(&mutex_);
    if (ended_ || terminated_) {
        pthread_mutex_unlock(&mutex_);
        return TRUE;
    }
    terminated_ = true;
    bool started = suspendCount_ == 0;
    // A thread still suspended wakes, sees terminated_ and leaves unrun.
    if (!started)
        wakeCarrier(carrier_);
    if (started) {
        // The thread is alive: it cannot pass main's last section, which
        // needs the mutex, before this is sent.
        if (pthread_kill(thread_, parkSignal()) != 0) {
            pthread_mutex_unlock(&mutex_);
            return TRUE;  // already gone
        }
    }
    pthread_mutex_unlock(&mutex_);
    if (started)
        while (sem_wait(&parked_) != 0 && errno == EINTR) {
        }
    pthread_mutex_lock(&mutex_);
    exitCode_ = exitCode;
    ended_ = true;
    signalled_ = true;
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
    return TRUE;
}

Thread* threadOf(HANDLE h)
{
    return dynamic_cast<Thread*>(CzzPlatformHandle::from(h));
}

Signalled* eventOf(HANDLE h)
{
    return dynamic_cast<Event*>(CzzPlatformHandle::from(h));
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutexOf(cs), &attr);
    pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(mutexOf(cs)); }
// Like a critical section with a spin count: a section that is held for a
// moment (a log line, a cache look-up) is waited for on the processor, which
// costs far less than sleeping and being woken.
constexpr int kCriticalSectionSpins = 200;

void EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutex_t* mutex = mutexOf(cs);
    for (int i = 0; i < kCriticalSectionSpins; ++i) {
        if (pthread_mutex_trylock(mutex) == 0)
            return;
        __builtin_ia32_pause();
    }
    pthread_mutex_lock(mutex);
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(mutexOf(cs)); }

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags,
                    DWORD* threadId)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller is not parked in here: it holds the idle list, or a new
    // carrier's mutex, and would hold it for good. A new carrier starts with
    // the park signal blocked as well.
    const bool suspended = (flags & CREATE_SUSPENDED) != 0;
    Thread* thread = new Thread(start, parameter, suspended ? 1 : 0);
    sigset_t park, creator;
    sigemptyset(&park);
    sigaddset(&park, parkSignal());
    pthread_sigmask(SIG_BLOCK, &park, &creator);
    thread->mask_ = creator;
    sigdelset(&thread->mask_, parkSignal());
    thread->retain();  // the carrier's reference, dropped when the routine ends
    Carrier* carrier = takeIdleCarrier();
    if (carrier) {
        carrier->job_ = thread;
        thread->carrier_ = carrier;
        thread->thread_ = carrier->thread_;
        thread->tid_ = carrier->tid_;
    } else {
        carrier = new Carrier;
        carrier->job_ = thread;
        thread->carrier_ = carrier;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // Hold the mutex so that thread_ is stored before the new thread can be
        // terminated, and wait for it to report its kernel id.
        pthread_mutex_lock(&thread->mutex_);
        int rc = pthread_create(&carrier->thread_, &attr, &Thread::main, carrier);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            pthread_mutex_unlock(&thread->mutex_);
            delete carrier;
            thread->release();
            thread->release();
            pthread_sigmask(SIG_SETMASK, &creator, nullptr);
            zzSetLastErrorFromErrno(rc);
            return nullptr;
        }
        thread->thread_ = carrier->thread_;
        while (thread->tid_ == 0)
            pthread_cond_wait(&thread->cond_, &thread->mutex_);
        pthread_mutex_unlock(&thread->mutex_);
    }
    if (!suspended)
        wakeCarrier(carrier);
    if (threadId)
        *threadId = static_cast<DWORD>(thread->tid_);
    pthread_sigmask(SIG_SETMASK, &creator, nullptr);
    return thread;
}

DWORD ResumeThread(HANDLE h)
{
    Thread* thread = threadOf(h);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    return thread->resume();
}

BOOL TerminateThread(HANDLE h, DWORD exitCode)
{
    Thread* thread = threadOf(h);
    if (!thread || thread == currentThread) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return thread->terminate(exitCode);
}

BOOL SetThreadPriority(HANDLE h, int priority)
{
    Thread* thread = threadOf(h);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (priority != THREAD_PRIORITY_NORMAL)
        thread->setPriority(priority);
    return TRUE;
}

DWORD GetActiveProcessorCount(WORD)
{
    static const DWORD n = static_cast<DWORD>(usableProcessors());
    return n;
}

namespace {
// Asked for every request answered: the system is asked once per thread (and
// again in a child process, whose thread is another).
thread_local DWORD t_threadId = 0;
[[maybe_unused]] const int g_threadIdReset = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
}

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_threadId;
}
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD ms)
{
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

BOOL SwitchToThread()
{
    sched_yield();
    return TRUE;
}

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, LPCSTR)
{
    return new Event(manualReset != FALSE, initialState != FALSE);
}

BOOL SetEvent(HANDLE h)
{
    Signalled* event = eventOf(h);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set(true);
    return TRUE;
}

BOOL ResetEvent(HANDLE h)
{
    Signalled* event = eventOf(h);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set(false);
    return TRUE;
}
