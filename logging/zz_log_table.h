// The session table of dasklog and the steps its functions share. Internal to logging/.
//
// One process-wide table of LOG_SESSIONS slots, zero at start (no constructors run, so
// it may be used during static initialisation). Every exported function holds
// zzLogLock() for its whole call; the helpers below expect it held.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "logging/dasklog.h"

struct CzzLogFile {
    char path[LOG_PATH_MAX + 1];
    int64_t age;  // seconds since 1970; drives the 12-hour restart
};

// inUse and level are also read without zzLogLock() (the below-threshold test
// of every message): write them with zzLogStore, read them there with zzLogLoad.
struct CzzLogSlot {
    int32_t inUse;
    char appName[LOG_APPNAME_MAX + 1];  // shown in lines and captions
    char section[256];                  // the name as opened, for reading the settings
    char iniFile[LOG_PATH_MAX + 1];
    int32_t level;
    int32_t dest;
    CzzLogFile errFile;
    CzzLogFile logFile;
    int64_t iniTime;    // last-modification time of iniFile at the last check
    int64_t nextCheck;  // iniFile is not looked at before this time
    LOGITEM* first;     // oldest record; null when the stack is empty
    LOGITEM* top;       // newest record
    int32_t records;
    // The records in push order, oldest at order[base], so that the oldest is dropped
    // without walking the stack.
    LOGITEM* order[LOG_STACK_MAX];
    int32_t base;
    void* eventSource;
    char logHost[LOG_HOST_MAX + 1];
};

extern CzzLogSlot zzLogSlots[LOG_SESSIONS];

inline void zzLogStore(int32_t& field, int32_t value)
{
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}
inline int32_t zzLogLoad(int32_t& field)
{
    return std::atomic_ref<int32_t>(field).load(std::memory_order_relaxed);
}

std::recursive_mutex& zzLogLock();
typedef std::lock_guard<std::recursive_mutex> CzzLogGuard;

// The slot of an open session, or null after reporting "Invalid HLOG"/"Invalid logstack".
CzzLogSlot* zzLogOpenSlot(HLOG hlog);
// The slot of any index 0 to 19 (open or not), or null after reporting "Invalid HLOG".
CzzLogSlot* zzLogAnySlot(HLOG hlog);

// Copies at most max characters of src into dst (max + 1 bytes) and terminates it.
void zzLogCopy(char* dst, const char* src, size_t max);
// The last part of a source file name: after the last backslash, then the last slash;
// a separator in the first position does not count.
const char* zzLogSourceName(const char* file);

// Reads the slot's settings for its section (at open and when the file changed).
void zzLogReadSettings(CzzLogSlot& slot);
// Reads the settings again when the settings file changed; at most once a second.
void zzLogCheckSettings(CzzLogSlot& slot);
// Sets the log file path and derives the error file path from it.
void zzLogSetPath(CzzLogSlot& slot, const char* path);
// Stores a destination; 3 and numbers outside 0 to 7 store 1 and are reported.
int32_t zzLogApplyDest(CzzLogSlot& slot, int32_t dest);
// Stores a level 0 to 5; other levels are reported and leave the slot's level.
int32_t zzLogApplyLevel(CzzLogSlot& slot, int32_t level);

// Formats with the conversions d, i, u, f, s, ld (32-bit integers) and %% into out
// (cap characters kept, NUL-terminated; out may be null). Returns the length estimate
// L, or -1 for an unsupported conversion.
int32_t zzLogFormat(const char* format, va_list args, char* out, size_t cap);
