// CzzNtWebService: the server as a service. Its start brings up the
// connection pool, the Java virtual machine, the session thread, the listener
// and the address registration; its stop releases the pool and the virtual
// machine and lets the body return.
//
// Main makes the one object and deletes it when the run mode has finished.
// The object owns the access log; the configuration is the process's
// singleton. The listener, its workers and the session thread are never
// stopped: they end with the process, so once the listener runs the access
// log is left to the process's end as well (a worker may still write a line).
//
// Threads: OnStart runs on the service thread (main's in debug mode), OnStop
// on the control or console handler thread, possibly twice. Request threads
// reach the pool and the virtual machine only through a CzzServiceHold, so
// OnStop releases them after the last request that uses them, and only once.
#pragma once
#include "win/zz_nt_service.h"
#include <memory>
#include <string>

class CzzAccessLog;
class CzzServerConfig;
class CzzDbPool;
struct JavaVM_;
typedef JavaVM_ JavaVM;
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;

// A request's hold on the service's shared resources (the connection pool and
// the virtual machine): while one lives, OnStop waits before it releases them.
// A hold taken once the stop has begun sees no virtual machine (null) and,
// when a pool was made, a pool without connections (its getConnection fails
// as when all are lent). Short-lived, on the stack of one request thread.
class CzzServiceHold
{
public:
    CzzServiceHold();
    ~CzzServiceHold();
    CzzServiceHold(const CzzServiceHold&) = delete;
    CzzServiceHold& operator=(const CzzServiceHold&) = delete;

    CzzDbPool* pool() const;
    JavaVM* jvm() const;

private:
    bool held_;
};

class CzzNtWebService : public CzzNtService
{
public:
    // programFolder is accepted and not used. Opens the access log when the
    // log flag is on; a missing log or accesslog key throws the read error.
    CzzNtWebService(const char* programFolder, const char* displayName, const char* description);
    ~CzzNtWebService() override;

    // Init, StartServer, wait for the stop, Exit.
    void OnStart(int argc, char* argv[]) override;
    // Releases the pool and the virtual machine, then sets the stop event.
    void OnStop() override;
    // Reopens the access log by its name (the logging library opens its files
    // for each line and needs nothing). Settings stay as they were read.
    void OnParamChange() override;

    // The process-wide connection pool, or null when none is configured. Read
    // it inside a CzzServiceHold.
    static CzzDbPool* getDbPool();

private:
    void StartServer();
    void startDbPool();
    void startJvm();
    // Makes the Java-side connection pool; the Java failure's text, or "".
    std::string startJdbcPool(JavaVM* vm);
    void startSessionThread();
    void startListener();
    void registerAddress();
    void releaseDbPool();
    void releaseJvm();
    // DestroyJavaVM, waited for a bounded time.
    void destroyJvm(JavaVM* vm);

    std::unique_ptr<CzzAccessLog> accessLog_;
    CzzServerConfig* config_;
    void* jvmLibrary_ = nullptr;
    JavaVM* jvm_ = nullptr;
    JNIEnv* startEnv_ = nullptr;
    bool listening_ = false;
};
