// The destinations of a finished text. Each takes the handle on trust as to being
// open, but an index outside the table gives 0.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/zz_log_table.h"
#include "platform/zz_eventlog.h"
#include "platform/zz_text.h"
#include "platform/zz_threads.h"
#include "platform/zz_time.h"

namespace {

// Turns one finished text into output: a line in the log or error file, a message box, a debugger
// string, a line on standard output or an event log entry. logWriteMsg picks the destination from
// the slot; file, debugger and standard output lines are built by logMakeMsg, while the box and
// the event log format their own. Both files go through appendLine, which finds the path, empties
// a stale file and appends. Functions that read zzLogSlots lock and check the handle first.
// logWriteMsg already holds that lock when it calls them, so the lock must be re-entrant.
const int64_t kRestartAge = 43200;  // a file unwritten for 12 hours starts empty

// The file's path, or the default file in the temp folder when none is set.
std::string pathOf(const CzzLogFile& file, const char* ext)
{
    if (file.path[0])
        return file.path;
    std::string folder = zzTempFolder();
    if (folder.empty() || (folder.back() != '\\' && folder.back() != '/'))
        folder += '\\';
    return folder + "default." + ext;
}

// file.age caches the last known write time, so the disk is asked only once that is 12 hours old.
// With age 100000 and now 143200, an mtime of 140000 becomes the new age and the file is kept; an
// mtime of 90000 is 53200 seconds back, so the file is emptied and age becomes 143200.
void restartCheck(CzzLogFile& file, const char* path)
{
    int64_t now = time(nullptr);
    if (now - file.age < kRestartAge)
        return;
    if (FILE* f = zzFopen(path, "r")) {
        int64_t mtime;
        // A status that cannot be read counts as written now, so the file is kept rather than
        // emptied.
        file.age = zzFileStatus(path, nullptr, &mtime) ? mtime : now;
        fclose(f);
    } else {
        file.age = now;
    }
    if (now - file.age >= kRestartAge) {
        if (FILE* f = zzFopen(path, "w"))
            fclose(f);
        file.age = now;
    }
}

int32_t appendLine(HLOG hlog, CzzLogFile& file, const char* ext, int32_t level, int32_t code,
                   int32_t line, const char* source, const char* text)
{
    std::string path = pathOf(file, ext);
    // Must come before the append, which would renew the file's write time and so keep the old
    // content.
    restartCheck(file, path.c_str());
    char out[LOG_LINE_SIZE];
    if (!logMakeMsg(hlog, level, code, line, source, text, zzLogSlots[hlog].appName, out))
        return 0;
    FILE* f = zzFopen(path.c_str(), "a");
    if (!f)
        return 0;
    fputs(out, f);
    fclose(f);
    return 1;
}

bool inTable(HLOG hlog)
{
    // The cast turns -1 into 4294967295, so one comparison rejects both ends. For a bad handle the
    // result is that of logException, which the callers need to be 0.
    return static_cast<uint32_t>(hlog) < LOG_SESSIONS || logException("Invalid HLOG");
}

}  // namespace

extern "C" {

int32_t logFile(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                const char* text)
{
    CzzLogGuard guard(zzLogLock());
    if (!inTable(hlog))
        return 0;
    return appendLine(hlog, zzLogSlots[hlog].logFile, "log", level, code, line, file, text);
}

int32_t logErrFile(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                   const char* text)
{
    // Lower levels count as done, so logWriteMsg can call this for every message.
    if (level < 4)
        return 1;
    CzzLogGuard guard(zzLogLock());
    if (!inTable(hlog))
        return 0;
    return appendLine(hlog, zzLogSlots[hlog].errFile, "err", level, code, line, file, text);
}

int32_t logMsgBox(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                  const char* text, const char* caption)
{
    if (!text)
        return 0;
    char box[LOG_LINE_SIZE];
    // The precisions cap name and text at 1792 characters together, which leaves 256 bytes of the
    // buffer for numbers and punctuation.
    snprintf(box, sizeof box, "%.256s (%d)\n\n#%d: %.1536s\n", zzLogSourceName(file), line, code,
             text);
    DWORD icon = level <= 2 ? MB_ICONINFORMATION : level == 3 ? MB_ICONWARNING : MB_ICONERROR;
    return MessageBoxA(nullptr, box, caption ? caption : "", MB_OK | icon) != 0 ? 1 : 0;
}

int32_t logODS(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* text, const char* appName)
{
    // No lock or range check here: the handle goes only to logMakeMsg, which ignores it.
    char out[LOG_LINE_SIZE];
    if (!logMakeMsg(hlog, level, code, line, file, text, appName, out))
        return 0;
    OutputDebugStringA(out);
    return 1;
}

int32_t logStdErr(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                  const char* text, const char* appName)
{
    char out[LOG_LINE_SIZE];
    if (!logMakeMsg(hlog, level, code, line, file, text, appName, out))
        return 0;
    // standard output, not standard error: a CGI program's lines join its reply
    printf("%s", out);
    fflush(stdout);
    return 1;
}

int32_t logMHS(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* text, const char* appName)
{
    char out[LOG_LINE_SIZE];
    logMakeMsg(hlog, level, code, line, file, text, appName, out);
    return logException("Logdestination not implemented");
}

int32_t logEventLog(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                    const char* text, const char*)
{
    CzzLogGuard guard(zzLogLock());
    if (!text || !inTable(hlog) || !zzLogSlots[hlog].eventSource)
        return 0;
    char ids[64];
    char where[300];
    snprintf(ids, sizeof ids, "p=%lu t=%lu: ", static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(GetCurrentThreadId()));
    snprintf(where, sizeof where, "%.256s (%05d) : ", zzLogSourceName(file), line);
    LPCSTR strings[3] = {ids, where, text};
    WORD type;
    DWORD id;
    switch (level) {
    case 0: type = EVENTLOG_AUDIT_SUCCESS; id = 0x200003E8; break;
    case 1: type = EVENTLOG_AUDIT_SUCCESS; id = 0x200003E9; break;
    case 2: type = EVENTLOG_INFORMATION_TYPE; id = 0x600003EA; break;
    case 3: type = EVENTLOG_WARNING_TYPE; id = 0xA00003EB; break;
    case 4:
    case 5: type = EVENTLOG_ERROR_TYPE; id = 0xE00003ED; break;
    // Levels outside 0 to 5 get here only when logvMsg, which rejects them, is bypassed.
    default: type = EVENTLOG_ERROR_TYPE; id = 0xE00003EC; break;
    }
    return ReportEventA(zzLogSlots[hlog].eventSource, type, 0, id, nullptr, 3, 0, strings, nullptr)
               ? 1
               : 0;
}

}  // extern "C"
