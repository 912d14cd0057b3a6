// Kernel-object handles of the platform layer: threads, events, and later
// processes and pipes, all behind the one HANDLE type.
//
// A HANDLE points to a CzzPlatformHandle. Each kind of object derives from it
// and supplies its own wait; CloseHandle drops the caller's reference, so an
// object that a running thread still uses (its own thread handle) lives until
// that thread lets go too. Every function here may be called from any thread.
#pragma once
#include "platform/zz_types.h"
#include <atomic>

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT  0x00000102u
#define WAIT_FAILED   0xFFFFFFFFu

class CzzPlatformHandle
{
public:
    CzzPlatformHandle(const CzzPlatformHandle&) = delete;
    CzzPlatformHandle& operator=(const CzzPlatformHandle&) = delete;

    // Blocks until the object is signalled or ms milliseconds (INFINITE: no
    // limit) have passed: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
    virtual DWORD wait(DWORD ms);

    // CloseHandle calls this before it drops the caller's reference.
    virtual void closed() {}

    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release();

    // The object behind h, or nullptr for null and INVALID_HANDLE_VALUE.
    static CzzPlatformHandle* from(HANDLE h);

protected:
    CzzPlatformHandle() = default;
    virtual ~CzzPlatformHandle() = default;

private:
    std::atomic<int> refs_{1};
};

// Drops the caller's reference; the object goes when the last one is dropped.
BOOL CloseHandle(HANDLE h);
// Waits for a thread to end, an event to be set (or, later, a process to end).
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
