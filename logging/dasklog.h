/* dasklog: the in-house logging library, exported by name from kesto and vornap.
 *
 * A fixed table of 20 log sessions per process. A handle (HLOG) is a slot index,
 * 0 to 19. Every function returns 1 for success and 0 for failure unless noted,
 * never throws and never crashes on bad input (null pointers, handles out of
 * range, unsupported conversions, over-long texts): those give the result 0.
 * Texts are NUL-terminated code page 1252.
 *
 * Levels: 0 Debug, 1 Trace, 2 Info, 3 Warning, 4 Error, 5 Fatal Error.
 * Destinations: 0 Dialog, 1 File, 2 Debug window, 3 Database (stored as 1),
 * 4 stderr (written to standard output), 5 Event log, 6 Null, 7 Messaging system.
 *
 * Threads: the library keeps one process-wide lock around every call, so code
 * loaded into the process may call it directly alongside the server's CzzLog.
 * Ownership: message records belong to their session until popped; a record made
 * by logCreateItem belongs to the caller, who frees its text, appName and the
 * record itself with free().
 */
#ifndef DASKLOG_H
#define DASKLOG_H

#include <stdarg.h>
#include <stdint.h>

typedef int32_t HLOG;

/* One record of a session's message stack (newest on top). */
typedef struct LOGITEM {
    int32_t code;
    char* text;
    char* appName;
    struct LOGITEM* next;
} LOGITEM;

/* One pair of a logMsgText table; a pair whose code is 0 ends the table. */
typedef struct LOGMSGTEXT {
    int32_t code;
    int32_t value;
} LOGMSGTEXT;

enum {
    LOG_SESSIONS = 20,
    LOG_APPNAME_MAX = 29,   /* application name as stored and shown */
    LOG_PATH_MAX = 259,     /* settings, log and error file paths */
    LOG_HOST_MAX = 255,
    LOG_TEXT_MAX = 1536,    /* longest formatted text accepted */
    LOG_TEXT_CUT = 512,     /* longer texts are cut to LOG_TEXT_CUT - 1 */
    LOG_STACK_MAX = 1000,   /* newest records kept per session */
    LOG_LINE_SIZE = 2048    /* output buffer of logMakeMsg */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Sessions */
int32_t logStart(void);
int32_t logGetVersion(int32_t* major, int32_t* minor);
int32_t logGetVersionEx(int32_t* major, int32_t* minor, int32_t* build);
int32_t logInit(HLOG* hlog);
int32_t logInitEx(HLOG* hlog, const char* appName);
int32_t logInitExEx(HLOG* hlog, const char* appName, const char* iniFile);
int32_t logFree(HLOG hlog);
int32_t logCheck(HLOG hlog);
int32_t logSetLogLevel(int32_t level);
int32_t logSetLogLevelEx(HLOG hlog, int32_t level);
int32_t logSetLogFile(const char* path);
int32_t logSetLogFileEx(HLOG hlog, const char* path);
int32_t logSetLogDest(int32_t dest);
int32_t logSetLogDestEx(HLOG hlog, int32_t dest);
int32_t logException(const char* text);

/* Messages; format conversions allowed: %d %i %u %f %s %ld %% */
int32_t logMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* format, ...);
int32_t logvMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                const char* format, va_list args);
int32_t logStr(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* text);
int32_t logLen(const char* format, ...);
int32_t vlogLen(const char* format, va_list args);
int32_t logWriteMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                    const char* text);
/* out must hold LOG_LINE_SIZE bytes */
int32_t logMakeMsg(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                   const char* text, const char* appName, char* out);

/* Destinations; the handle is taken on trust but checked for range */
int32_t logFile(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                const char* text);
int32_t logErrFile(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                   const char* text);
int32_t logMsgBox(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                  const char* text, const char* caption);
int32_t logEventLog(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                    const char* text, const char* appName);
int32_t logODS(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* text, const char* appName);
int32_t logMHS(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
               const char* text, const char* appName);
int32_t logStdErr(HLOG hlog, int32_t level, int32_t code, int32_t line, const char* file,
                  const char* text, const char* appName);

/* Message stack */
int32_t logPushMsg(HLOG hlog, int32_t code, const char* text, const char* appName);
int32_t logPopMsg(HLOG hlog);
int32_t logReset(HLOG hlog);
/* text must hold LOG_TEXT_CUT + 1 bytes and appName LOG_APPNAME_MAX + 1, enough for the
   records of the message path; longer records pushed directly are cut to those sizes */
int32_t logGetLastErrorEx(HLOG hlog, int32_t* code, char* text, char* appName);
int32_t logGetLastError(HLOG hlog, int32_t* code, char* text);
int32_t logCreateItem(int32_t code, const char* text, const char* appName, LOGITEM** item);
int32_t logMsgText(int32_t code, int32_t* value, const LOGMSGTEXT* table);

#ifdef __cplusplus
}
#endif

#endif
