// Placeholder bodies until the library lands.
#include "logging/dasklog.h"

int32_t logStart() { return 0; }
int32_t logGetVersion(int32_t* /*major*/, int32_t* /*minor*/) { return 0; }
int32_t logGetVersionEx(int32_t* /*major*/, int32_t* /*minor*/, int32_t* /*build*/) { return 0; }
int32_t logInit(HLOG* /*hlog*/) { return 0; }
int32_t logInitEx(HLOG* /*hlog*/, const char* /*appName*/) { return 0; }
int32_t logInitExEx(HLOG* /*hlog*/, const char* /*appName*/, const char* /*iniFile*/) { return 0; }
int32_t logFree(HLOG /*hlog*/) { return 0; }
int32_t logCheck(HLOG /*hlog*/) { return 0; }
int32_t logSetLogLevel(int32_t /*level*/) { return 0; }
int32_t logSetLogLevelEx(HLOG /*hlog*/, int32_t /*level*/) { return 0; }
int32_t logSetLogFile(const char* /*path*/) { return 0; }
int32_t logSetLogFileEx(HLOG /*hlog*/, const char* /*path*/) { return 0; }
int32_t logSetLogDest(int32_t /*dest*/) { return 0; }
int32_t logSetLogDestEx(HLOG /*hlog*/, int32_t /*dest*/) { return 0; }
int32_t logException(const char* /*text*/) { return 0; }
int32_t logMsg(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*format*/, ...) { return 0; }
int32_t logvMsg(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*format*/, va_list /*args*/) { return 0; }
int32_t logStr(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/) { return 0; }
int32_t logLen(const char* /*format*/, ...) { return 0; }
int32_t vlogLen(const char* /*format*/, va_list /*args*/) { return 0; }
int32_t logWriteMsg(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/) { return 0; }
int32_t logMakeMsg(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/, const char* /*appName*/, char* /*out*/) { return 0; }
int32_t logFile(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/) { return 0; }
int32_t logErrFile(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/) { return 0; }
int32_t logMsgBox(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/, const char* /*caption*/) { return 0; }
int32_t logEventLog(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/, const char* /*appName*/) { return 0; }
int32_t logODS(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/, const char* /*appName*/) { return 0; }
int32_t logMHS(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/, const char* /*appName*/) { return 0; }
int32_t logStdErr(HLOG /*hlog*/, int32_t /*level*/, int32_t /*code*/, int32_t /*line*/, const char* /*file*/, const char* /*text*/, const char* /*appName*/) { return 0; }
int32_t logPushMsg(HLOG /*hlog*/, int32_t /*code*/, const char* /*text*/, const char* /*appName*/) { return 0; }
int32_t logPopMsg(HLOG /*hlog*/) { return 0; }
int32_t logReset(HLOG /*hlog*/) { return 0; }
int32_t logGetLastErrorEx(HLOG /*hlog*/, int32_t* /*code*/, char* /*text*/, char* /*appName*/) { return 0; }
int32_t logGetLastError(HLOG /*hlog*/, int32_t* /*code*/, char* /*text*/) { return 0; }
int32_t logCreateItem(int32_t /*code*/, const char* /*text*/, const char* /*appName*/, LOGITEM** /*item*/) { return 0; }
int32_t logMsgText(int32_t /*code*/, int32_t* /*value*/, const LOGMSGTEXT* /*table*/) { return 0; }
