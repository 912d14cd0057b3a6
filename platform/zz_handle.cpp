/*
 * Implements the shared reference counting and the handle calls that forward to the object behind
 * a HANDLE.
 */
#include "platform/zz_handle.h"
#include "platform/zz_errors.h"

// Fallback for kinds that do not override wait: it fails at once instead of blocking.
DWORD CzzPlatformHandle::wait(DWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

void CzzPlatformHandle::release()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

CzzPlatformHandle* CzzPlatformHandle::from(HANDLE h)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    // The cast checks nothing, so h must really point to a CzzPlatformHandle.
    return static_cast<CzzPlatformHandle*>(h);
}

BOOL CloseHandle(HANDLE h)
{
    CzzPlatformHandle* object = CzzPlatformHandle::from(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // closed() must come first, since release() may delete the object.
    object->closed();
    object->release();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms)
{
    CzzPlatformHandle* object = CzzPlatformHandle::from(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->wait(ms);
}
