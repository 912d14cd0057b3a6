#include "win/zz_nt_service.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_errors.h"
#include "platform/zz_text.h"
#include "platform/zz_threads.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {
const char* const kFile = "win/zz_nt_service";
enum { kDebug = 0, kTrace = 1, kInfo = 2, kError = 4 };
}

CzzNtService* CzzNtService::current_ = nullptr;

CzzNtService::CzzNtService(const char* logName, const char* serviceName, const char* startParameters,
                           const char* displayName, const char* dependencies, const char* description,
                           DWORD startType)
    : log_(logName),
      logName_(logName),
      serviceName_(serviceName),
      startParameters_(startParameters),
      displayName_(displayName),
      description_(description),
      dependencies_(dependencies),
      startType_(startType)
{
    // A zero state differs from SERVICE_RUNNING, so ReportReady sends nothing until a running
    // state has been recorded.
    std::memset(&status_, 0, sizeof status_);
    current_ = this;
}

CzzNtService::~CzzNtService()
{
    // A late Ctrl+C must not reach an object that is going.
    if (debug_)
        SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    if (stopEvent_)
        CloseHandle(stopEvent_);
    // A later object may have taken over current_; clearing it then would cut that one off from
    // its callbacks.
    if (current_ == this)
        current_ = nullptr;
}

void CzzNtService::Install()
{
    log_.log(kTrace, 0, __LINE__, kFile, "Trying to install service (%s)", displayName_.c_str());
    // Linux paths run longer than Windows' 256 bytes; a cut path would install a
    // unit that cannot start, so a full buffer counts as a failure.
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        throw CzzWinException(__LINE__, kFile, "Couldn't install service");
    std::string commandLine = zzFormat("\"%s\" %s", path, startParameters_.c_str());

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        throw CzzWinException(__LINE__, kFile, "Couldn't install service");
    // The dependency list ends with two NULs, as the manager reads it.
    std::vector<char> dependencies(dependencies_.begin(), dependencies_.end());
    dependencies.resize(dependencies.size() + 2, '\0');
    SC_HANDLE service = CreateServiceA(manager, serviceName_.c_str(), displayName_.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, startType_, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, dependencies.data(), nullptr,
                                       nullptr);
    if (!service) {
        DWORD err = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(err);
        throw CzzWinException(__LINE__, kFile, "Couldn't install service");
    }
    std::vector<char> description(description_.begin(), description_.end());
    description.push_back('\0');
    SERVICE_DESCRIPTIONA info = {description.data()};
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &info))
        zzConsoleWrite(zzFormat("Couldn't change description to '%s'.\n", description_.c_str()));
    if (restartDelay_ > 0) {
        SC_ACTION restart = {SC_ACTION_RESTART, restartDelay_};
        SERVICE_FAILURE_ACTIONSA actions = {0, nullptr, nullptr, 1, &restart};
        if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
            zzConsoleWrite(zzFormat("Couldn't change failure actions to restart after %u ms.\n",
                                    static_cast<unsigned>(restartDelay_)));
    }
    if (!startCheck_.empty()) {
        std::string check = zzFormat("\"%s\" %s", path, startCheck_.c_str());
        SERVICE_START_CHECKA info = {check.data()};
        if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_START_CHECK, &info))
            zzConsoleWrite(zzFormat("Couldn't change start check to '%s'.\n", check.c_str()));
    }

    log_.log(kInfo, 0, __LINE__, kFile, "Service installed");
    zzConsoleWrite(zzFormat("%s installerad.\n", displayName_.c_str()));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

void CzzNtService::Remove()
{
    log_.log(kTrace, 0, __LINE__, kFile, "Trying to remove service (%s)", displayName_.c_str());
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        throw CzzWinException(__LINE__, kFile, "Couldn't remove service");
    SC_HANDLE service = OpenServiceA(manager, serviceName_.c_str(), SERVICE_ALL_ACCESS);
    if (!service) {
        DWORD err = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(err);
        throw CzzWinException(__LINE__, kFile, "Couldn't remove service");
    }
    SERVICE_STATUS status;
    // A refused stop, as for a service that is not running, skips the wait and goes straight to
    // deletion. Otherwise the state is polled each second until it leaves stop pending or the
    // query fails.
    if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        Sleep(1000);
        while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING)
            Sleep(1000);
    }
    BOOL deleted = DeleteService(service);
    // Read directly after DeleteService, because both handle closings that follow may replace the
    // error.
    DWORD err = GetLastError();
    CloseServiceHandle(service);
    if (!deleted) {
        CloseServiceHandle(manager);
        SetLastError(err);
        throw CzzWinException(__LINE__, kFile, "Couldn't remove service");
    }
    CloseServiceHandle(manager);
    log_.log(kInfo, 0, __LINE__, kFile, "Service removed");
    zzConsoleWrite(zzFormat("%s raderad.\n", displayName_.c_str()));
}

void CzzNtService::Debug(int argc, char* argv[])
{
    log_.log(kTrace, 0, __LINE__, kFile, "Debug-mode for service (%s)", displayName_.c_str());
    // Set before the handler is registered and the body runs: it makes ReportStatus and
    // ReportReady return without contacting a manager, and tells the destructor to take the
    // handler out again.
    debug_ = true;
    if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE))
        throw CzzWinException(__LINE__, kFile, "Couldn't register console-handler");
    // Runs on the caller's thread, so Debug returns when the body ends and a failure in it reaches
    // the caller directly.
    OnStart(argc, argv);
}

BOOL CzzNtService::ConsoleHandler(DWORD ctrlType)
{
    CzzNtService* service = current_;
    if (!service)
        return FALSE;
    if (ctrlType == CTRL_HANGUP_EVENT) {
        service->changeParameters();
        return TRUE;
    }
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT)
        return FALSE;
    zzConsoleWrite(zzFormat("Stoppar %s...\n", service->serviceName_.c_str()));
    try {
        service->OnStop();
    } catch (const CzzException& e) {
        service->log_.log(kError, e.code(), __LINE__, kFile, "%s", e.text().c_str());
    } catch (...) {
        service->log_.log(kError, 0, __LINE__, kFile, "OnStop() failed");
    }
    return TRUE;
}

void CzzNtService::Start()
{
    log_.log(kTrace, 0, __LINE__, kFile, "Trying to start service (%s)", displayName_.c_str());
    std::vector<char> name(serviceName_.begin(), serviceName_.end());
    name.push_back('\0');
    // The dispatcher reads entries up to the null pair. The name is a local writable copy, which
    // lives until the dispatcher call returns.
    SERVICE_TABLE_ENTRYA table[] = {{name.data(), Entrypoint}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table))
        throw CzzWinException(__LINE__, kFile, "Couldn't start service");
    // Entrypoint leaves the body's exception here, since it cannot throw through the dispatcher.
    // The exchange empties failure_, so a later Start does not throw an old failure again.
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
}

void CzzNtService::Entrypoint(DWORD argc, LPSTR* argv)
{
    CzzNtService* service = current_;
    if (!service)
        return;
    service->log_.log(kTrace, 0, __LINE__, kFile, "Entrypoint()");
    try {
        // Comes first because every status report needs the handle this call stores.
        service->RegisterControlFunction();
        {
            CzzLockGuard guard(service->statusLock_);
            service->status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
            service->status_.dwServiceSpecificExitCode = 0;
        }
        service->ReportStatus(SERVICE_START_PENDING, 0, 3000);
        service->OnStart(static_cast<int>(argc), argv);
    } catch (const CzzException& e) {
        service->log_.log(kError, e.code(), __LINE__, kFile, "Service failed: %d) %s", e.code(), e.text().c_str());
        service->failed(static_cast<DWORD>(e.code()));
    } catch (...) {
        service->log_.log(kError, 0, __LINE__, kFile, "Service failed");
        service->failed(0);
    }
    // A failed body is no normal stop: the manager is given an exit code.
    DWORD exitCode = service->failure_ ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    // This report can itself throw, for instance after a failed registration, and no exception may
    // leave the callback.
    try {
        service->ReportStatus(SERVICE_STOPPED, exitCode, 0);
    } catch (...) {
    }
}

void CzzNtService::ControlHandler(DWORD control)
{
    CzzNtService* service = current_;
    if (!service)
        return;
    service->log_.log(kDebug, 0, __LINE__, kFile, "Received command %d from SCM", static_cast<int>(control));
    // Nothing may escape into the dispatcher; a failed report or stop is logged.
    try {
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
            // A report that fails must not cost the stop itself.
            try {
                service->ReportStatus(SERVICE_STOP_PENDING, 0, service->stopWaitHint_);
            } catch (...) {
                service->OnStop();
                throw;
            }
            service->OnStop();
        } else if (control == SERVICE_CONTROL_PARAMCHANGE) {
            service->changeParameters();
        } else {
            DWORD state;
            {
                CzzLockGuard guard(service->statusLock_);
                state = service->status_.dwCurrentState;
            }
            service->ReportStatus(state, 0, 0);
        }
    } catch (const CzzException& e) {
        service->log_.log(kError, e.code(), __LINE__, kFile, "%s", e.text().c_str());
    } catch (...) {
        service->log_.log(kError, 0, __LINE__, kFile, "Control %d failed", static_cast<int>(control));
    }
}

// The default body, and the order an override has to keep: Init creates the event that WaitForStop
// waits on, and Exit closes it after the wait.
void CzzNtService::OnStart(int argc, char* argv[])
{
    log_.log(kDebug, 0, __LINE__, kFile, "OnStart( %s )", argc > 0 && argv && argv[0] ? argv[0] : "");
    Init();
    ReportReady();
    WaitForStop();
    Exit();
}

void CzzNtService::OnParamChange()
{
    log_.log(kTrace, 0, __LINE__, kFile, "OnParamChange()");
}

void CzzNtService::changeParameters()
{
    try {
        OnParamChange();
    } catch (const CzzException& e) {
        log_.log(kError, e.code(), __LINE__, kFile, "%s", e.text().c_str());
    } catch (...) {
        log_.log(kError, 0, __LINE__, kFile, "OnParamChange() failed");
    }
}

void CzzNtService::OnStop()
{
    log_.log(kTrace, 0, __LINE__, kFile, "OnStop()");
    // Flag and event change under one lock, the same one Init holds while creating the event. A
    // stop therefore either finds the event or leaves the flag for Init to see.
    CzzLockGuard guard(stopLock_);
    stopRequested_ = true;
    if (stopEvent_)
        SetEvent(stopEvent_);
}

void CzzNtService::Init()
{
    log_.log(kTrace, 0, __LINE__, kFile, "Init() : Initializing");
    try {
        ReportStatus(SERVICE_START_PENDING, 0, 3000);
        {
            CzzLockGuard guard(stopLock_);
            // A stop that came before the event existed must not be lost.
            stopEvent_ = CreateEventA(nullptr, TRUE, stopRequested_ ? TRUE : FALSE, nullptr);
            if (!stopEvent_)
                throw CzzWinException(__LINE__, kFile, "Couldn't create stop event");
        }
        ReportStatus(SERVICE_RUNNING, 0, 0);
        log_.log(kTrace, 0, __LINE__, kFile, "Init() : Initialize OK");
    } catch (...) {
        // The failure is not passed on. Exit drops the event, initialised() then gives false, and
        // WaitForStop logs the missing event and returns at once.
        Exit();
    }
}

void CzzNtService::Exit()
{
    log_.log(kTrace, 0, __LINE__, kFile, "Exit()");
    CzzLockGuard guard(stopLock_);
    if (stopEvent_) {
        CloseHandle(stopEvent_);
        // Cleared under the lock, so a second Exit does nothing and a late OnStop sets its flag
        // without touching a closed handle.
        stopEvent_ = nullptr;
    }
}

bool CzzNtService::initialised() const
{
    CzzLockGuard guard(stopLock_);
    return stopEvent_ != nullptr;
}

void CzzNtService::WaitForStop()
{
    // Only this thread's Exit closes the event, so it stays valid while waited on.
    HANDLE event;
    {
        // Held just for the copy: OnStop needs this lock to set the event, so waiting with it held
        // would never end.
        CzzLockGuard guard(stopLock_);
        event = stopEvent_;
    }
    if (!event) {
        log_.log(kError, 0, __LINE__, kFile, "No stop event: the service ends at once");
        return;
    }
    WaitForSingleObject(event, INFINITE);
}

void CzzNtService::ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint)
{
    log_.log(kDebug, 0, __LINE__, kFile, "Reporting status to SCM, state=%d, exit=%d, wait=%d",
             static_cast<int>(state), static_cast<int>(exitCode), static_cast<int>(waitHint));
    if (debug_)
        return;
    CzzLockGuard guard(statusLock_);
    // No stop is accepted while starting; the first report of another state adds stop and
    // shutdown.
    if (state == SERVICE_START_PENDING)
        status_.dwControlsAccepted = 0;
    else
        status_.dwControlsAccepted |= SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status_.dwCurrentState = state;
    status_.dwWin32ExitCode = exitCode;
    status_.dwWaitHint = waitHint;
    // Pending states take the next check point to show progress, settled ones report 0 without
    // resetting the counter. Two start reports, running and a stop give 1, 2, 0 and 3. The lock is
    // held through SetServiceStatus, so reports go out in the order of their numbers.
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        status_.dwCheckPoint = 0;
    else
        status_.dwCheckPoint = checkPoint_++;
    if (!SetServiceStatus(statusHandle_, &status_))
        throw CzzWinException(__LINE__, kFile, "Couldn't change status for service");
}

void CzzNtService::failed(DWORD code)
{
    // Must be called inside a catch block; elsewhere current_exception() is null and Start would
    // have nothing to rethrow.
    failure_ = std::current_exception();
    CzzLockGuard guard(statusLock_);
    status_.dwServiceSpecificExitCode = code;
}

void CzzNtService::ReportReady()
{
    log_.log(kDebug, 0, __LINE__, kFile, "Reporting ready to SCM");
    if (debug_)
        return;
    CzzLockGuard guard(statusLock_);
    // A stop may have been reported since Init; the state is then stop pending and no ready
    // message follows it. The check and the message share the lock, so no other report comes
    // between them.
    if (status_.dwCurrentState != SERVICE_RUNNING)
        return;
    if (!zzServiceReady(statusHandle_))
        throw CzzWinException(__LINE__, kFile, "Couldn't change status for service");
}

void CzzNtService::RegisterControlFunction()
{
    log_.log(kTrace, 0, __LINE__, kFile, "Registring controlfunction");
    // A stop that came earlier reaches ControlHandler as soon as it is
    // registered; its report waits here until the handle is stored.
    CzzLockGuard guard(statusLock_);
    statusHandle_ = RegisterServiceCtrlHandlerA(serviceName_.c_str(), ControlHandler);
    // Thrown to Entrypoint, which logs it and keeps it for Start; the body is then never called.
    if (!statusHandle_)
        throw CzzWinException(__LINE__, kFile, "Couldn't registrate service control function");
}
