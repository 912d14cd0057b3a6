/*
 * Holds the session table and its lock, and turns a handle into a slot: a range check first, then,
 * for zzLogOpenSlot, a check that the slot is in use.
 */
#include "logging/zz_log_table.h"

#include <cstring>

CzzLogSlot zzLogSlots[LOG_SESSIONS];

std::recursive_mutex& zzLogLock()
{
    // never destroyed: threads that outlive main still log
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

CzzLogSlot* zzLogAnySlot(HLOG hlog)
{
    // The unsigned cast lets one comparison reject negative handles too: -1 becomes 4294967295.
    if (static_cast<uint32_t>(hlog) >= LOG_SESSIONS) {
        logException("Invalid HLOG");
        return nullptr;
    }
    return &zzLogSlots[hlog];
}

CzzLogSlot* zzLogOpenSlot(HLOG hlog)
{
    CzzLogSlot* slot = zzLogAnySlot(hlog);
    if (slot && !slot->inUse) {
        logException("Invalid logstack");
        return nullptr;
    }
    return slot;
}

void zzLogCopy(char* dst, const char* src, size_t max)
{
    size_t n = src ? strnlen(src, max) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

const char* zzLogSourceName(const char* file)
{
    if (!file)
        return "";
    // For example, src\a/b.cpp becomes a/b.cpp, then b.cpp.
    for (char sep : {'\\', '/'}) {
        const char* p = strrchr(file, sep);
        if (p && p != file)
            file = p + 1;
    }
    return file;
}
