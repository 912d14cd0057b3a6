// CzzNtService: a program as a service of the service manager.
//
// The program's service class derives from it and supplies the body (OnStart)
// and the stop request (OnStop, which calls the base version last). Main makes
// one object and calls exactly one of Install, Remove, Debug or Start; each
// throws CzzWinException on a service-manager failure.
//
// The three system callbacks reach the object through the current service, the
// most recently constructed one: a process hosts one service.
//
// Threads: OnStart runs on the dispatcher's service thread (main's thread in
// debug mode); OnStop and OnParamChange run on the control-handler thread (inside Start) or the
// console-handler thread, so it may run at the same time as OnStart and more
// than once. The stop event is the hand-over between them; it and the status
// record are guarded by locks of this object, so OnStop, Exit and ReportStatus
// may be called from any thread.
#pragma once
#include "base/zz_lock.h"
#include "base/zz_log.h"
#include "platform/zz_service.h"
#include <exception>
#include <string>

class CzzNtService
{
public:
    CzzNtService(const char* logName, const char* serviceName, const char* startParameters,
                 const char* displayName, const char* dependencies, const char* description,
                 DWORD startType);
    virtual ~CzzNtService();
    CzzNtService(const CzzNtService&) = delete;
    CzzNtService& operator=(const CzzNtService&) = delete;

    virtual void Install();
    virtual void Remove();
    // Runs OnStart on this thread; Ctrl+C and Ctrl+Break call OnStop.
    virtual void Debug(int argc, char* argv[]);
    // The service dispatcher: returns when the service has stopped. A body
    // that failed is reported stopped with ERROR_SERVICE_SPECIFIC_ERROR and its
    // failure is thrown here, as Debug throws it, so the process ends with a
    // failure result.
    virtual void Start();
    // The body: Init, ReportReady, wait for the stop event, Exit.
    virtual void OnStart(int argc, char* argv[]);
    // Sets the stop event (once there is one; a stop that comes earlier is kept
    // and the event is made set).
    virtual void OnStop();
    // The parameter-change control (SIGHUP, the unit's reload; in a console
    // run too): files the service keeps open are opened again by name. The
    // base version only logs. Runs on the control or console handler thread,
    // beside OnStart; a failure is logged, never passed on.
    virtual void OnParamChange();

    const std::string& serviceName() const { return serviceName_; }

protected:
    // Reports start pending, makes the stop event, reports running. Catches
    // every failure (Exit runs then); initialised() tells whether it worked.
    void Init();
    // Closes the stop event.
    void Exit();
    bool initialised() const;
    // Blocks until the stop event is set; returns at once when there is none.
    void WaitForStop();
    void ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint);
    // Tells the service manager that the running service does its work now
    // (Init's running report does not); nothing once a stop has begun.
    void ReportReady();
    void RegisterControlFunction();
    // What Install adds to the service: the manager starts it again this long
    // after it ended by a failure (0, the default: never), and runs the program
    // with these parameters before each start, which fails when that run does
    // ("" the default: nothing runs).
    void SetRestartOnFailure(DWORD delayMs) { restartDelay_ = delayMs; }
    void SetStartCheck(const std::string& parameters) { startCheck_ = parameters; }
    // The wait hint of the stop-pending report that a stop control sends
    // before OnStop: how long the stop may take (0, the default: none given).
    void SetStopWaitHint(DWORD ms) { stopWaitHint_ = ms; }

    CzzLog log_;

private:
    static void Entrypoint(DWORD argc, LPSTR* argv);
    // Keeps the exception being handled for Start, with its code for the manager.
    void failed(DWORD code);
    static void ControlHandler(DWORD control);
    // OnParamChange with its failures logged.
    void changeParameters();
    static BOOL ConsoleHandler(DWORD ctrlType);

    SERVICE_STATUS status_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    std::string logName_;
    std::string serviceName_;
    std::string startParameters_;
    std::string displayName_;
    std::string description_;
    std::string dependencies_;
    bool debug_ = false;
    DWORD checkPoint_ = 1;
    DWORD startType_;
    DWORD restartDelay_ = 0;
    std::string startCheck_;
    DWORD stopWaitHint_ = 0;
    HANDLE stopEvent_ = nullptr;
    bool stopRequested_ = false;
    mutable CzzCriticalSection stopLock_;    // stopEvent_, stopRequested_
    CzzCriticalSection statusLock_;          // status_, checkPoint_, statusHandle_
    std::exception_ptr failure_;             // the body's failure, for Start

    static CzzNtService* current_;
};
