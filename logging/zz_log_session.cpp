// Opening and closing sessions, and the functions that need none.
#include <cstring>
#include <ctime>
#include <string>

#include "logging/zz_log_table.h"
#include "platform/zz_eventlog.h"
#include "platform/zz_text.h"

namespace {

// Registers the application as an event source; failures leave the handle null.
void registerEventSource(CzzLogSlot& slot, const char* app)
{
    char messageFile[LOG_PATH_MAX + 1] = "";
    // When the library is not found the path becomes empty, and EventMessageFile below is still
    // written, as an empty string.
    if (SearchPathA(nullptr, "dasklog32.dll", nullptr, sizeof messageFile, messageFile, nullptr) == 0)
        messageFile[0] = '\0';
    std::string keyName = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + app;
    HKEY key = nullptr;
    // Only the registry values depend on this key: when it can be neither opened nor created, the
    // source is still registered below.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == static_cast<LONG>(ERROR_SUCCESS)) {
        DWORD types = 31;
        RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                       reinterpret_cast<const BYTE*>(messageFile),
                       static_cast<DWORD>(strlen(messageFile) + 1));
        RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                       sizeof types);
        RegSetValueExA(key, "CreatedBy", 0, REG_SZ, reinterpret_cast<const BYTE*>("DASKLOG"), 7);
        RegCloseKey(key);
    }
    // A null server name means the local machine, so an empty logHost is passed as null.
    slot.eventSource = RegisterEventSourceA(slot.logHost[0] ? slot.logHost : nullptr, app);
}

}  // namespace

extern "C" {

// Callers write "return logException(...)", so that reporting and failing with 0 are one step; the
// text is not used here.
int32_t logException(const char*)
{
    // The library has no session of its own to report in; the caller sees the 0.
    return 0;
}

int32_t logStart(void)
{
    return 1;
}

int32_t logGetVersion(int32_t* major, int32_t* minor)
{
    return logGetVersionEx(major, minor, nullptr);
}

int32_t logGetVersionEx(int32_t* major, int32_t* minor, int32_t* build)
{
    // Null pointers are skipped, which is how logGetVersion asks for two of the numbers only.
    for (int32_t* p : {major, minor, build})
        if (p)
            *p = 1;
    return 1;
}

int32_t logInit(HLOG* hlog)
{
    return logInitEx(hlog, "DEFAULT");
}

int32_t logInitEx(HLOG* hlog, const char* appName)
{
    return logInitExEx(hlog, appName, ".\\log.ini");
}

int32_t logInitExEx(HLOG* hlog, const char* appName, const char* iniFile)
{
    if (!hlog || !appName || !iniFile)
        return 0;
    CzzLogGuard guard(zzLogLock());
    HLOG h = 0;
    while (h < LOG_SESSIONS && zzLogSlots[h].inUse)
        ++h;
    if (h == LOG_SESSIONS)
        return logException("All log sessions consumed");
    CzzLogSlot& slot = zzLogSlots[h];
    slot.eventSource = nullptr;
    slot.logHost[0] = '\0';
    zzLogCopy(slot.iniFile, iniFile, LOG_PATH_MAX);
    zzLogCopy(slot.section, appName, sizeof slot.section - 1);
    zzLogReadSettings(slot);
    // The file as just read, unless its time stamp (in seconds) cannot yet
    // tell a later change: the first record must not read it again for
    // nothing, which fails (and falls back to the defaults) when no descriptor
    // is free then.
    int64_t mtime;
    slot.iniTime = zzFileStatus(slot.iniFile, nullptr, &mtime) && mtime < time(nullptr) ? mtime : 0;
    zzLogCopy(slot.appName, appName, LOG_APPNAME_MAX);
    registerEventSource(slot, appName);
    *hlog = h;
    zzLogStore(slot.inUse, 1);
    return 1;
}

int32_t logFree(HLOG hlog)
{
    CzzLogGuard guard(zzLogLock());
    CzzLogSlot* slot = zzLogOpenSlot(hlog);
    if (!slot)
        return 0;
    // Must run while inUse is still set, since logReset refuses a closed slot. Its 0 for an empty
    // stack is no failure here.
    logReset(hlog);
    if (slot->eventSource)
        DeregisterEventSource(slot->eventSource);
    slot->eventSource = nullptr;
    zzLogStore(slot->inUse, 0);
    return 1;
}

int32_t logCheck(HLOG hlog)
{
    CzzLogGuard guard(zzLogLock());
    return zzLogOpenSlot(hlog) ? 1 : 0;
}

}  // extern "C"
