// Thread object: a subclass supplies the body in run().
//
// The system thread is made suspended by the constructor and starts with
// start(). The object owns its thread handle, closed when the object goes; a
// thread that is still running then is terminated first (see TerminateThread in
// platform/zz_threads.h for what that can and cannot do on Linux). A subclass's
// run must call clearRunning() as the last touch of the object when it ends:
// owners reuse (and destroy) objects whose running flag is clear.
//
// An object made kOnCaller has no system thread of its own: start() only sets
// running, and the owner then runs the body on its own thread with runHere().
// Such a body cannot be stopped forced; its thread id is that of the thread
// that made it, which is the one meant to run it.
//
// Threads: start and stop are called by the owner; run on the new thread (on
// the owner's, kOnCaller). The two flags are single bytes written by one thread
// and read by another without a lock; a reader may see the old value a little
// longer.
#pragma once
#include "platform/zz_threads.h"
#include <atomic>
#include <cstdint>

class CzzWinThread
{
public:
    enum Kind { kOwnThread, kOnCaller };
    // Throws CzzWinException "Couldn't spawn new thread".
    explicit CzzWinThread(Kind kind = kOwnThread);
    virtual ~CzzWinThread();
    CzzWinThread(const CzzWinThread&) = delete;
    CzzWinThread& operator=(const CzzWinThread&) = delete;

    // Sets running and resumes the thread; throws CzzWinException
    // "Couldn't start thread". kOnCaller: sets running only.
    void start();
    // kOnCaller, once started: runs the body on the calling thread and
    // returns when it ends.
    void runHere() { run(); }
    // Stores the exit code. Not forced: sets stop requested, which the body
    // tests. Forced: terminates the thread now and clears running; throws
    // CzzWinException "Couldn't terminate thread" (always for kOnCaller).
    void stop(bool forced, int exitCode);

    // Acquire: an owner that sees the flag clear sees everything the body did
    // before it cleared it, so it may destroy the object.
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }
    int exitCode() const { return exitCode_.load(std::memory_order_relaxed); }
    DWORD threadId() const { return threadId_; }
    int resumeResult() const { return resumeResult_; }

protected:
    // The body, on the new thread. This one clears running and the exit code.
    virtual void run();
    void clearRunning() { running_.store(false, std::memory_order_release); }

private:
    static DWORD startRoutine(void* self);

    std::atomic<int> exitCode_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    DWORD threadId_ = 0;
    int resumeResult_ = 0;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    int priority_ = 0;
};
