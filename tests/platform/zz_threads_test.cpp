/*
 * Checks the Win32 style calls for threads, events and critical sections. Most thread tests hand a
 * Probe to a routine, steer it through resume, release or terminate, and then read from the Probe
 * what the routine did. Several tests also rely on ended threads going back to a pool of idle
 * system threads, and so compare thread ids or pause briefly before the next creation. The signal
 * test checks which thread takes a signal sent to the whole process.
 */
#include "platform/zz_errors.h"
#include "platform/zz_threads.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// Shared by a test and its thread, hence the atomics. It has to outlive the routine, so a test
// that keeps it on the stack must see the thread ended before it returns.
struct Probe
{
    std::atomic<int> runs{0};
    std::atomic<DWORD> tid{0};
    std::atomic<bool> release{false};
};

// Stores the id before it counts the run, so whoever sees runs at 1 can rely on tid. The wait for
// release ends by itself after 5000 sleeps of 1 ms, so a failed test does not leave the thread
// hanging.
DWORD recordAndWait(void* arg)
{
    Probe* probe = static_cast<Probe*>(arg);
    probe->tid = GetCurrentThreadId();
    ++probe->runs;
    for (int i = 0; i < 5000 && !probe->release; ++i)
        Sleep(1);
    return 42;
}

// The sleep is far longer than the waits in the tests, so a thread seen to end early was ended by
// the call under test. A second count would show that the routine had gone on after the sleep.
DWORD sleepForever(void* arg)
{
    ++static_cast<Probe*>(arg)->runs;
    Sleep(60000);
    ++static_cast<Probe*>(arg)->runs;  // never reached once terminated
    return 0;
}

} // namespace

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndReportsItsKernelId)
{
    Probe probe;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, recordAndWait, &probe, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_EQ(probe.runs, 0);

    // ResumeThread returns the suspend count from before the call: 1 for the suspended thread,
    // then 0 for the running one. The routine is released only afterwards, so the second call
    // still meets a live thread.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    probe.release = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.tid, id);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, TerminateStopsAThreadInsideABlockingCall)
{
    Probe probe;
    HANDLE thread = CreateThread(nullptr, 0, sleepForever, &probe, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Terminating before the routine has started would test the suspended case instead, so first
    // wait until it has counted its run.
    for (int i = 0; i < 5000 && probe.runs == 0; ++i)
        Sleep(1);
    ASSERT_EQ(probe.runs, 1);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(TerminateThread(thread, 7));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(TerminateThread(thread, 8));  // already ended: nothing more happens
    // Leaves time for a routine that had survived to count a second run.
    Sleep(20);
    EXPECT_EQ(probe.runs, 1);
    CloseHandle(thread);
}

TEST(Threads, TerminatedSuspendedThreadNeverRuns)
{
    Probe probe;
    HANDLE thread = CreateThread(nullptr, 0, recordAndWait, &probe, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(TerminateThread(thread, 1));
    // The handle must be signalled although the routine never began; otherwise a waiter would hang
    // on a thread that cannot run any more.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    Sleep(20);
    EXPECT_EQ(probe.runs, 0);
    CloseHandle(thread);
}

TEST(Threads, ClosingTheHandleOfARunningThreadLetsItFinish)
{
    // Outlives the test: with its handle closed, the thread's end cannot be waited for.
    static Probe probe;
    HANDLE thread = CreateThread(nullptr, 0, recordAndWait, &probe, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    probe.release = true;
    // With the handle gone, the counter in the Probe is the only sign that the routine ran.
    for (int i = 0; i < 5000 && probe.runs == 0; ++i)
        Sleep(1);
    EXPECT_EQ(probe.runs, 1);
}

TEST(Threads, CallsOnHandlesThatAreNoThreadFail)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event is a valid handle of the wrong kind, so a test for null or INVALID_HANDLE_VALUE
    // alone would not be enough to pass.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
        // Clears the last error, so that the code read below must come from this ResumeThread and
        // not from the round before.
        SetLastError(0);
        EXPECT_EQ(ResumeThread(h), static_cast<DWORD>(-1));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(TerminateThread(h, 0));
    }
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    CloseHandle(event);
}

TEST(Events, ManualResetEventStaysSetUntilReset)
{
    // The second argument asks for manual reset, the third for the unset state at the start.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
    // The delay makes it likely that the main thread is already waiting when the event is set.
    std::thread setter([event] {
        Sleep(20);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    // The wait before this one must not have used up the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, AutoResetEventReleasesOneWait)
{
    // Automatic reset and set from the start: the first wait takes the signal, and the second
    // finds none.
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(CriticalSections, AreRecursiveAndFreeForOthersOnlyAfterTheLastLeave)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // Entered twice by the same thread, so it takes two leaves before the other thread can get in.
    EnterCriticalSection(&cs);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    LeaveCriticalSection(&cs);
    // Gives the other thread time to get in wrongly after only one leave.
    Sleep(30);
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&cs);
}

TEST(Threads, EndedThreadsAreReusedWithAFreshState)
{
    // Threads made one after another, each after the last has ended, run on a
    // few system threads; each starts only when resumed and sees no error of the
    // routine before it.
    static std::atomic<DWORD> errorSeen{99};
    std::set<DWORD> ids;
    for (int i = 0; i < 20; ++i) {
        Probe probe;
        // Released in advance, so the routine returns as soon as it is resumed.
        probe.release = true;
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, [](void* arg) -> DWORD {
            errorSeen = GetLastError();
            // Leaves an error behind on the system thread. If the next routine on that thread
            // started with it, errorSeen would be 5 instead of 0.
            SetLastError(5);
            return recordAndWait(arg);
        }, &probe, CREATE_SUSPENDED, &id);
        ASSERT_NE(h, nullptr);
        Sleep(1);
        EXPECT_EQ(probe.runs, 0);
        EXPECT_EQ(ResumeThread(h), 1u);
        ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(probe.tid, id);
        EXPECT_EQ(errorSeen, 0u);
        ids.insert(id);
        CloseHandle(h);
        Sleep(5);  // the ended thread gets back to the idle ones
    }
    // Twenty threads in a row may use at most five ids; a new system thread for each would give up
    // to twenty.
    EXPECT_LE(ids.size(), 5u);
}

namespace {
// With a null set, pthread_sigmask changes nothing and only reports the mask of the calling
// thread.
bool usr2Blocked()
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGUSR2) == 1;
}

void blockUsr2(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Written by the signal handler; 0 means that no thread has taken the signal yet.
std::atomic<DWORD> usr2TakenBy{0};
} // namespace

TEST(Threads, ARoutineHasItsCreatorsSignalMaskAndOtherwiseNoSignalIsTaken)
{
    // The same system thread, made from a creator that blocks SIGUSR2 and then
    // from one that does not: the routine sees the mask of its creator.
    static std::atomic<int> blocked{-1};
    DWORD ids[2] = {};
    for (int i = 0; i < 2; ++i) {
        blockUsr2(i == 0);
        HANDLE h = CreateThread(nullptr, 0, [](void*) -> DWORD {
            blocked = usr2Blocked() ? 1 : 0;
            return 0;
        }, nullptr, 0, &ids[i]);
        // Lifted as soon as the thread is made, perhaps before the routine runs. The routine must
        // therefore get the mask as it was at the CreateThread call, not the creator's present
        // one.
        blockUsr2(false);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(blocked, i == 0 ? 1 : 0) << i;
        CloseHandle(h);
        Sleep(5);  // back to the idle ones
    }
    // Equal ids show that one system thread served both rounds, so its mask really was changed
    // from blocked to unblocked.
    EXPECT_EQ(ids[0], ids[1]);

    // A signal for the process goes neither to an idle system thread nor to a
    // terminated one: it waits for a thread of the program that takes it.
    Probe probe;
    DWORD parked = 0;
    HANDLE h = CreateThread(nullptr, 0, sleepForever, &probe, 0, &parked);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 5000 && probe.runs == 0; ++i)
        Sleep(1);
    ASSERT_TRUE(TerminateThread(h, 1));
    CloseHandle(h);
    usr2TakenBy = 0;
    struct sigaction action{}, old{};
    action.sa_handler = [](int) { usr2TakenBy = GetCurrentThreadId(); };
    sigaction(SIGUSR2, &action, &old);
    // With the handler in place and this thread blocking the signal, it stays pending unless some
    // other thread takes it. A taker would store its id, so 0 after the pause means that none did.
    blockUsr2(true);
    kill(getpid(), SIGUSR2);
    Sleep(20);
    EXPECT_EQ(usr2TakenBy, 0u);
    // Unblocking delivers the pending signal to this thread before the call returns, so the check
    // below needs no wait.
    blockUsr2(false);
    EXPECT_EQ(usr2TakenBy, GetCurrentThreadId());
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(Threads, ClosingTheHandleOfASuspendedThreadEndsItUnrun)
{
    Probe probe;
    DWORD first = 0;
    HANDLE thread = CreateThread(nullptr, 0, recordAndWait, &probe, CREATE_SUSPENDED, &first);
    ASSERT_NE(thread, nullptr);
    // Nobody can resume the thread without its handle, so closing has to end it and free its
    // system thread. The equal ids below prove the second, the run count of 0 the first.
    CloseHandle(thread);
    Sleep(20);
    // its system thread is free again: the next thread runs on it
    Probe next;
    next.release = true;
    DWORD id = 0;
    HANDLE again = CreateThread(nullptr, 0, recordAndWait, &next, 0, &id);
    ASSERT_EQ(WaitForSingleObject(again, 5000), WAIT_OBJECT_0);
    CloseHandle(again);
    EXPECT_EQ(id, first);
    EXPECT_EQ(probe.runs, 0);
}
