// Settings from the session's INI file, and the setters with their "lock".
#include <cstring>
#include <ctime>

#include "logging/zz_log_table.h"
#include "platform/zz_profile.h"
#include "platform/zz_text.h"

namespace {

int32_t readInt(const char* section, const char* key, int32_t def, const char* file)
{
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, def, file));
}

// The setters change nothing while ".\log.ini" of the current folder says lock=1,
// whatever file the session reads its settings from.
bool settersLocked()
{
    // The default of 1 makes a missing file or key count as locked; any value other than 1 opens
    // the setters.
    return readInt("Default", "lock", 1, ".\\log.ini") == 1;
}

// An Ex setter: nothing while locked, then any slot 0 to 19, open or not.
template <class Setter>
int32_t oneSlot(HLOG hlog, Setter set)
{
    CzzLogGuard guard(zzLogLock());
    // Locked counts as success and is tested before the handle, so even an invalid hlog gives 1
    // here.
    if (settersLocked())
        return 1;
    CzzLogSlot* slot = zzLogAnySlot(hlog);
    return slot ? set(*slot) : 0;
}

// The setters without Ex: the Ex form for every slot, stopping at the first failure.
template <class Setter>
int32_t everySlot(Setter set)
{
    // The lock is recursive, so the Ex setters can take it again; holding it here keeps other
    // threads out between two slots. Slots set before a failure keep their new value.
    CzzLogGuard guard(zzLogLock());
    for (HLOG h = 0; h < LOG_SESSIONS; ++h)
        if (!set(h))
            return 0;
    return 1;
}

}  // namespace

// For example, app.log gives app.err; a path with no dot, or with only a leading one as in .log,
// gives default.err; an empty path empties both.
void zzLogSetPath(CzzLogSlot& slot, const char* path)
{
    zzLogCopy(slot.logFile.path, path, LOG_PATH_MAX);
    const char* p = slot.logFile.path;
    const char* dot = strrchr(p, '.');
    if (!*p)
        slot.errFile.path[0] = '\0';
    else if (!dot || dot == p)
        zzLogCopy(slot.errFile.path, "default.err", LOG_PATH_MAX);
    else {
        size_t n = static_cast<size_t>(dot - p);
        // Leaves room for the four characters of .err and the terminator: n + 5 is then at most
        // LOG_PATH_MAX + 1, the size of the array.
        if (n > LOG_PATH_MAX - 4)
            n = LOG_PATH_MAX - 4;
        memcpy(slot.errFile.path, p, n);
        memcpy(slot.errFile.path + n, ".err", 5);
    }
}

int32_t zzLogApplyDest(CzzLogSlot& slot, int32_t dest)
{
    if (dest >= 0 && dest <= 7 && dest != 3) {
        slot.dest = dest;
        return 1;
    }
    slot.dest = 1;
    return logException(dest == 3 ? "logdestination not implemented" : "Invalid logdestination");
}

int32_t zzLogApplyLevel(CzzLogSlot& slot, int32_t level)
{
    if (level < 0 || level > 5)
        return logException("Ogiltig loggniv\345");
    zzLogStore(slot.level, level);
    return 1;
}

// Values of the Default section stand in for keys the session's own section lacks: with level=2
// there and no level in the section, the session gets 2. With neither, the level is 4 and the
// destination 1.
void zzLogReadSettings(CzzLogSlot& slot)
{
    const char* ini = slot.iniFile;
    const char* app = slot.section;
    char defFile[LOG_PATH_MAX + 1] = "";
    char defHost[LOG_HOST_MAX + 1] = "";
    char file[LOG_PATH_MAX + 1] = "";
    char host[LOG_HOST_MAX + 1] = "";

    int32_t defLevel = readInt("Default", "level", 4, ini);
    int32_t defDest = readInt("Default", "destination", 1, ini);
    // The default file name is read only when the default destination is 1 too; otherwise a
    // section with destination 1 has to name its own file.
    if (defDest == 1)
        GetPrivateProfileStringA("Default", "filename", "", defFile, sizeof defFile, ini);
    GetPrivateProfileStringA("Default", "loghost", "", defHost, sizeof defHost, ini);

    int32_t level = readInt(app, "level", defLevel, ini);
    int32_t dest = readInt(app, "destination", defDest, ini);
    if (dest == 1)
        GetPrivateProfileStringA(app, "filename", defFile, file, sizeof file, ini);
    GetPrivateProfileStringA(app, "loghost", defHost, host, sizeof host, ini);

    zzLogApplyDest(slot, dest);
    zzLogApplyLevel(slot, level);
    // For other destinations both paths in the slot stay as they were.
    if (slot.dest == 1)
        zzLogSetPath(slot, file);
    // An empty host leaves the slot's logHost as it is; logInitExEx clears it at opening.
    if (host[0])
        zzLogCopy(slot.logHost, host, LOG_HOST_MAX);
}

void zzLogCheckSettings(CzzLogSlot& slot)
{
    int64_t now = time(nullptr);
    if (now < slot.nextCheck)
        return;
    // Set before the file is looked at, so that a missing file also waits for its next try. After
    // a look at second 100, calls return at once until 101.
    slot.nextCheck = now + 1;
    int64_t mtime;
    if (!zzFileStatus(slot.iniFile, nullptr, &mtime))
        return;
    // Any difference counts, so a file replaced by an older one is read as well. Reading again
    // replaces the destination a setter stored, and the level if the file's is valid.
    if (mtime != slot.iniTime) {
        zzLogReadSettings(slot);
        slot.iniTime = mtime;
    }
}

extern "C" {

int32_t logSetLogLevelEx(HLOG hlog, int32_t level)
{
    return oneSlot(hlog, [level](CzzLogSlot& slot) { return zzLogApplyLevel(slot, level); });
}

int32_t logSetLogFileEx(HLOG hlog, const char* path)
{
    return oneSlot(hlog, [path](CzzLogSlot& slot) {
        // Refused here because zzLogSetPath would take null as an empty path and clear both file
        // names.
        if (!path)
            return 0;
        zzLogSetPath(slot, path);
        return 1;
    });
}

int32_t logSetLogDestEx(HLOG hlog, int32_t dest)
{
    return oneSlot(hlog, [dest](CzzLogSlot& slot) { return zzLogApplyDest(slot, dest); });
}

int32_t logSetLogLevel(int32_t level)
{
    return everySlot([level](HLOG h) { return logSetLogLevelEx(h, level); });
}

int32_t logSetLogFile(const char* path)
{
    return everySlot([path](HLOG h) { return logSetLogFileEx(h, path); });
}

int32_t logSetLogDest(int32_t dest)
{
    return everySlot([dest](HLOG h) { return logSetLogDestEx(h, dest); });
}

}  // extern "C"
