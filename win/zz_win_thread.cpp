#include "win/zz_win_thread.h"
#include "base/zz_exception.h"
#include "platform/zz_errors.h"

CzzWinThread::CzzWinThread(Kind kind)
{
    if (kind == kOnCaller) {
        threadId_ = GetCurrentThreadId();
        return;
    }
    handle_ = CreateThread(nullptr, 0, &CzzWinThread::startRoutine, this, CREATE_SUSPENDED, &threadId_);
    if (!handle_) {
        handle_ = INVALID_HANDLE_VALUE;
        throw CzzWinException(23, "win/zz_win_thread", "Couldn't spawn new thread");
    }
    SetThreadPriority(handle_, priority_);
}

CzzWinThread::~CzzWinThread()
{
    if (running()) {
        try {
            stop(true, -1);
        } catch (const CzzException&) {
            // a destructor cannot report it; the handle is closed regardless
        }
    }
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

void CzzWinThread::start()
{
    running_.store(true, std::memory_order_relaxed);
    if (handle_ == INVALID_HANDLE_VALUE)
        return;
    DWORD previous = ResumeThread(handle_);
    resumeResult_ = static_cast<int>(previous);
    if (previous == static_cast<DWORD>(-1)) {
        // It never ran, so it is not running: the listener may reuse its slot.
        running_.store(false, std::memory_order_release);
        throw CzzWinException(92, "win/zz_win_thread", "Couldn't start thread");
    }
}

void CzzWinThread::stop(bool forced, int exitCode)
{
    exitCode_ = exitCode;
    if (!forced) {
        stopRequested_.store(true, std::memory_order_relaxed);
        return;
    }
    if (handle_ == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        throw CzzWinException(105, "win/zz_win_thread", "Couldn't terminate thread");
    }
    if (!TerminateThread(handle_, static_cast<DWORD>(exitCode)))
        throw CzzWinException(105, "win/zz_win_thread", "Couldn't terminate thread");
    clearRunning();
}

void CzzWinThread::run()
{
    exitCode_ = 0;
    clearRunning();  // last: an owner that sees it clear may destroy the object
}

DWORD CzzWinThread::startRoutine(void* self)
{
    static_cast<CzzWinThread*>(self)->run();
    return 0;
}
