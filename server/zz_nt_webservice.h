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
// It waits for those requests a bounded time; calls still running then are
// logged and the process ends under them (their pool and virtual machine are
// never released while they run).
#pragma once
#include "win/zz_nt_service.h"
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

class CzzAccessLog;
class CzzServerConfig;
class CzzDbPool;
class CzzKestoWebserver;
struct JavaVM_;
typedef JavaVM_ JavaVM;
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;

// A request's hold on the service's shared resources (the connection pool and
// the virtual machine): while one lives, OnStop waits before it releases them.
// A hold taken once the stop has begun sees no virtual machine (null) and,
// when a pool was made, a pool without connections (its getConnection fails
// as when all are lent). Short-lived, on the stack of one request thread;
// what names the call ("script!entry") is the name a stop that gives up on it
// logs.
class CzzServiceHold
{
public:
    explicit CzzServiceHold(std::string call = "");
    ~CzzServiceHold();
    CzzServiceHold(const CzzServiceHold&) = delete;
    CzzServiceHold& operator=(const CzzServiceHold&) = delete;

    CzzDbPool* pool() const;
    JavaVM* jvm() const;

    // The calls holding the resources now, oldest first: each named, with the
    // milliseconds it has run ("testsvc.dll!sleep (10012 ms)").
    static std::vector<std::string> running();

private:
    bool held_;
    // Set for a hold that took the lock (not one inside another of its thread):
    // it is among the running calls.
    bool listed_ = false;
    std::string call_;
    std::chrono::steady_clock::time_point since_;
    CzzServiceHold* prev_ = nullptr;
    CzzServiceHold* next_ = nullptr;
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
    // Waits (at most kStopSeconds) for the service calls under way, releases
    // the pool and the virtual machine, then sets the stop event. Calls that
    // still run then are logged and the process ends (result 0) without
    // releasing what they use.
    void OnStop() override;
    // Reopens the access log by its name (the logging library opens its files
    // for each line and needs nothing). Settings stay as they were read.
    void OnParamChange() override;

    static constexpr int kStopSeconds = 10;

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
    typedef std::chrono::steady_clock::time_point Deadline;
    void releaseDbPool();
    void releaseJvm(Deadline deadline);
    // DestroyJavaVM, waited for until the deadline (a second at least).
    void destroyJvm(JavaVM* vm, Deadline deadline);

    std::unique_ptr<CzzAccessLog> accessLog_;
    CzzServerConfig* config_;
    void* jvmLibrary_ = nullptr;
    JavaVM* jvm_ = nullptr;
    JNIEnv* startEnv_ = nullptr;
    bool listening_ = false;
    // Never destroyed (see above); set by OnStart, read by OnStop.
    std::atomic<CzzKestoWebserver*> listener_{nullptr};
};
