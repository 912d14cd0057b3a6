// Threads, critical sections, events and sleeping, over POSIX threads.
//
// Handles returned here are CzzPlatformHandle objects (platform/zz_handle.h);
// close them with CloseHandle. All functions may be called from any thread.
#pragma once
#include "platform/zz_handle.h"
#include "platform/zz_types.h"

// ---- Critical sections -------------------------------------------------------
// A recursive pthread mutex kept in place (no heap); opaque above the platform.
struct CRITICAL_SECTION
{
    alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

// pthread_mutex_init with PTHREAD_MUTEX_RECURSIVE.
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
// pthread_mutex_destroy.
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// pthread_mutex_lock after a short spin of trylock (a spin count); the owner may
// enter again and must leave as often.
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// pthread_mutex_unlock.
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---- Threads -----------------------------------------------------------------
typedef DWORD (*LPTHREAD_START_ROUTINE)(void* parameter);
#define CREATE_SUSPENDED 0x00000004u
#define THREAD_PRIORITY_NORMAL 0

// A detached pthread, taken from the idle ones whose routine has returned when
// there is one (so the kernel id of an ended thread comes back); the routine
// runs with the caller's signal mask, as on a new pthread. With
// CREATE_SUSPENDED it waits before the routine until ResumeThread (closing the
// handle of a thread never resumed ends it unrun); *threadId receives its kernel thread id (gettid). security and stackSize are accepted
// and ignored (default attributes, default stack).
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* threadId);
// Lowers the suspend count by one and lets the thread run when it reaches 0;
// returns the count before the call (1 for a new suspended thread, 0 for a
// running one), or (DWORD)-1 for a handle that is no thread.
DWORD ResumeThread(HANDLE thread);
// Linux has no way to end another thread at once and safely. The thread is sent
// a signal whose handler parks it for good (it never runs another line of its
// own code), then the handle is signalled with the exit code. What this can do:
// stop the thread at once, even inside a blocking call (accept, recv, Sleep,
// a wait). What it cannot do: unwind the thread's stack (no destructor runs,
// nothing it owns is freed, a lock it holds stays held, as on Windows) or give
// back its stack memory. A thread that was never resumed is simply never run.
// Fails (FALSE, ERROR_INVALID_HANDLE) for a handle that is no thread; on a thread
// that has already ended it only returns TRUE. A thread may not terminate itself.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
// THREAD_PRIORITY_NORMAL is the only priority the classes use; other values map
// to the thread's nice value (setpriority on its kernel id), best effort.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The processors this process may use: those of its affinity, and no more than
// its cgroup's CPU quota allows (rounded down; a quota below one processor gives
// 0). Read once. The group is accepted and ignored (ALL_PROCESSOR_GROUPS).
#define ALL_PROCESSOR_GROUPS 0xffff
DWORD GetActiveProcessorCount(WORD group);
// gettid: the kernel's id of the calling thread, as log lines show it.
DWORD GetCurrentThreadId();
// getpid.
DWORD GetCurrentProcessId();
// nanosleep for ms milliseconds.
void Sleep(DWORD ms);
// sched_yield: lets another ready thread run; TRUE.
BOOL SwitchToThread();

// ---- Events ------------------------------------------------------------------
// A mutex and condition variable with a signalled flag. security and name are
// accepted and ignored (events are not shared between processes). An auto-reset
// event is reset again by the wait that it releases.
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
// Signals the event and wakes its waiters.
BOOL SetEvent(HANDLE event);
// Clears the signalled state.
BOOL ResetEvent(HANDLE event);
