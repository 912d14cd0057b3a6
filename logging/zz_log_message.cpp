// The message path: level filter, format check and limits, writing, the error record.
#include <cstring>

#include "logging/zz_log_table.h"
#include "platform/zz_threads.h"
#include "platform/zz_time.h"

namespace {

// Takes a message from the caller's format to its destination. logMsg and logStr end in logvMsg,
// which filters by level, formats into a local buffer, applies the length limits and hands the
// text to logWriteMsg, where the slot's settings choose the destination. Levels 4 and 5 are then
// also pushed on the session's message stack. logMakeMsg builds the line for the destinations that
// print one. logvMsg holds the lock from formatting to the push, and logWriteMsg takes it again
// inside.
const char* const kLevelNames[6] = {"Debug", "Trace", "Info", "Warning", "Error", "Fatal Error"};

}  // namespace

extern "C" {

int32_t logvMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                const char* format, va_list args)
{
    if (level < 0 || level > 5)
        return logException("Invalid log level");
    // Below the threshold nothing is done, so nothing is locked either.
    if (level <= 3 && static_cast<uint32_t>(hlog) < LOG_SESSIONS && zzLogLoad(zzLogSlots[hlog].inUse)
        && level < zzLogLoad(zzLogSlots[hlog].level))
        return 1;
    CzzLogGuard guard(zzLogLock());
    bool open = static_cast<uint32_t>(hlog) < LOG_SESSIONS && zzLogSlots[hlog].inUse;
    // Tested again under the lock, since the slot may have changed after the unlocked look. Levels
    // 4 and 5 pass whatever the threshold: with a threshold of 5, logWriteMsg does not write a
    // level 4 message, but it still reaches the stack.
    if (open && level < zzLogSlots[hlog].level && level <= 3)
        return 1;
    if (!format)
        return 0;

    // One byte more than the capacity given to zzLogFormat, which puts the terminator at out[cap]
    // when the text fills it.
    char text[LOG_TEXT_MAX + 1];
    va_list copy;
    va_copy(copy, args);
    int32_t estimate = zzLogFormat(format, copy, text, LOG_TEXT_MAX);
    va_end(copy);
    if (estimate < 0)
        return logException("Invalid format specifier, support only for: d, f, i, u, s, ld");
    if (estimate > LOG_TEXT_MAX)
        return logException("Logtext to long and can not be logged");
    // An estimate of 512 passes whole; a plain text of 600 keeps its first 511 characters.
    if (estimate > LOG_TEXT_CUT) {
        text[LOG_TEXT_CUT - 1] = '\0';
        logException("Logtext to long it will be truncated");
    }

    char source[257];
    // strnlen reads at most 257 bytes, enough to tell a name that fits from a longer one: 256
    // characters get the limit 256, 257 or more get 255.
    zzLogCopy(source, file, strnlen(file ? file : "", 257) > 256 ? 255 : 256);
    // The result is dropped: levels 0 to 3 return 1 even when the destination failed, and from
    // level 4 on the push decides.
    logWriteMsg(hlog, level, code, line, source, text);
    if (level >= 4)
        return logPushMsg(hlog, code, text, open ? zzLogSlots[hlog].appName : "");
    return 1;
}

int32_t logMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t result = logvMsg(hlog, level, code, line, file, format, args);
    va_end(args);
    return result;
}

int32_t logStr(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* text)
{
    if (!text)
        return 0;
    // Passed as an argument, so a percent sign in the text is not read as a conversion; "50% done"
    // used as the format would be refused.
    return logMsg(hlog, level, code, line, file, "%s", text);
}

int32_t logWriteMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                    const char* text)
{
    CzzLogGuard guard(zzLogLock());
    CzzLogSlot* slot = zzLogOpenSlot(hlog);
    if (!slot)
        return 0;
    // Comes before level and destination are read, so a change it makes to the slot already
    // applies to this message.
    zzLogCheckSettings(*slot);
    if (level < slot->level)
        return 1;
    const char* app = slot->appName;
    switch (slot->dest) {
    case 0:
        return logMsgBox(hlog, level, code, line, file, text, app);
    case 1: {
        int32_t result = logFile(hlog, level, code, line, file, text);
        // Writes from level 4 on; only the log file's result is returned.
        logErrFile(hlog, level, code, line, file, text);
        return result;
    }
    case 2:
        return logODS(hlog, level, code, line, file, text, app);
    case 3:
    case 6:
        return 1;
    case 4:
        return logStdErr(hlog, level, code, line, file, text, app);
    case 5:
        return logEventLog(hlog, level, code, line, file, text, app);
    case 7:
        return logMHS(hlog, level, code, line, file, text, app);
    default:
        return logException("Invalid logdestination");
    }
}

int32_t logMakeMsg(HLOG, int32_t level, int32_t code, int32_t line, const char* file,
                   const char* text, const char* appName, char* out)
{
    if (!out)
        return 0;
    // Leaves the caller an empty string when a check below fails. The level check also keeps the
    // index inside kLevelNames.
    out[0] = '\0';
    if (level < 0 || level > 5 || !text)
        return 0;
    SYSTEMTIME t;
    GetLocalTime(&t);
    const char* source = zzLogSourceName(file);
    const char* app = appName ? appName : "";
    unsigned long pid = GetCurrentProcessId();
    unsigned long tid = GetCurrentThreadId();
    // Cut, not rounded: 987 ms gives 9, so the value stays one digit.
    unsigned tenths = t.wMilliseconds / 100u;
    // Field widths bound the line to LOG_LINE_SIZE: source 256, application 29, text 1536.
    // "%-05d" of the long form is "%-5d": left alignment wins over the zero flag.
    if (level < 4)
        snprintf(out, LOG_LINE_SIZE,
                 "%-18s : %.4d-%.2d-%.2d %.2d:%.2d:%.2d.%1u : %-8.29s : %lu-%lu : %-12.256s : %.1536s\n",
                 kLevelNames[level], t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, tenths,
                 app, pid, tid, source, text);
    else
        snprintf(out, LOG_LINE_SIZE,
                 "%-11s #%-5d : %.4d-%.2d-%.2d %.2d:%.2d:%.2d.%1u : %-8.29s : %lu-%lu : %-12.256s "
                 "(%05d) : %.1536s\n",
                 kLevelNames[level], code, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                 tenths, app, pid, tid, source, line, text);
    return 1;
}

}  // extern "C"
