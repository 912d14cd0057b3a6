// Service manager and console control, over systemd.
//
// A service is a systemd unit in the unit folder (/etc/systemd/system, or the
// folder named by the environment variable KESTO_UNIT_DIR, for tests and
// packaging). A package build also names its staging folder, which stands for
// "/" of the machine the package goes to, in KESTO_STAGING_ROOT: paths below it
// (the programs of ExecStart= and ExecStartPre=, the enable link) are written
// from there on, and systemd is not asked to reload.
//
// The unit's file name comes from the service name by one rule: ASCII letters lower-cased, digits kept, every run of other characters turned
// into one "-", no "-" at either end, then ".service"; so "Kesto application
// server (8080)" is kesto-application-server-8080.service.
//
// A process that systemd started (NOTIFY_SOCKET is set) is a service process:
// the dispatcher runs the service body on a thread of its own, SIGTERM arrives
// as the stop control, SIGHUP (what the unit's ExecReload= sends) as the
// parameter-change control, and status reports go out by the notify protocol.
// The console control events are SIGINT (Ctrl+C), SIGQUIT (Ctrl+Break) and
// SIGHUP, handled on a thread of their own, never inside a signal handler.
//
// Failures return FALSE or null with the Win32 number in GetLastError.
#pragma once
#include "platform/zz_types.h"

typedef struct CzzScObject* SC_HANDLE;
typedef struct CzzServiceStatusTarget* SERVICE_STATUS_HANDLE;

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);
typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);

struct SERVICE_TABLE_ENTRYA
{
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct SERVICE_DESCRIPTIONA
{
    LPSTR lpDescription;
};

enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };
struct SC_ACTION
{
    SC_ACTION_TYPE Type;
    DWORD Delay;  // ms
};
struct SERVICE_FAILURE_ACTIONSA
{
    DWORD dwResetPeriod;
    LPSTR lpRebootMsg;
    LPSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
};

// Linux only: a command line the service manager runs before each start; the
// start fails when it does.
struct SERVICE_START_CHECKA
{
    LPSTR lpCommandLine;
};

#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_ALL_ACCESS    0x000F01FFu

#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_AUTO_START        0x00000002u
#define SERVICE_DEMAND_START      0x00000003u
#define SERVICE_ERROR_NORMAL      0x00000001u
#define SERVICE_CONFIG_DESCRIPTION 1u
#define SERVICE_CONFIG_FAILURE_ACTIONS 2u
#define SERVICE_CONFIG_START_CHECK 0x1000u

#define SERVICE_CONTROL_STOP         0x00000001u
#define SERVICE_CONTROL_INTERROGATE  0x00000004u
#define SERVICE_CONTROL_SHUTDOWN     0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE  0x00000006u

#define SERVICE_STOPPED       1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING  3u
#define SERVICE_RUNNING       4u

#define SERVICE_ACCEPT_STOP     0x00000001u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

#define CTRL_C_EVENT     0u
#define CTRL_BREAK_EVENT 1u
// SIGHUP: Windows has no such console event; it stands for the parameter-change
// control of a console run.
#define CTRL_HANGUP_EVENT 0x100u

// ---- Service manager ---------------------------------------------------------
// The unit folder, for the local machine only (machine and database must be
// null): fails with ERROR_PATH_NOT_FOUND when it does not exist and with
// ERROR_ACCESS_DENIED when this process may not write it.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// Writes the unit file: Description= the display name, Type=notify, ExecStart=
// the command line (its first word, quoted or not, is the program path; the
// rest are its arguments), ExecReload= SIGHUP to the main process (the
// parameter-change control), LimitNOFILE=65536, Requires=/After= for each name of the
// double-NUL-ended dependency list; with SERVICE_AUTO_START also
// WantedBy=multi-user.target and the multi-user.target.wants link that
// "systemctl enable" makes. Then systemd reloads, when it runs. The unit runs
// as root: account and password must be null. ERROR_SERVICE_EXISTS when the
// unit file is there already.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCSTR binaryPathName, LPCSTR loadOrderGroup, DWORD* tagId,
                         LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password);
// SERVICE_CONFIG_DESCRIPTION: the unit's Description= becomes the display
// name, ": " and the description (systemd has one line for both).
// SERVICE_CONFIG_FAILURE_ACTIONS: a first action SC_ACTION_RESTART becomes
// Restart=on-failure and RestartSec= its delay (whole seconds, at least 1);
// any other first action, or none, Restart=no. The reset period and the other
// actions have no systemd meaning and are not kept.
// SERVICE_CONFIG_START_CHECK: ExecStartPre= the command line (written as
// ExecStart=). Each writes or replaces its lines in [Service].
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, void* info);
// The unit of that name: ERROR_SERVICE_DOES_NOT_EXIST when its file is missing.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access);
// systemd is reached as systemctl reaches it: as root through its own socket
// (/run/systemd/private, there without a bus daemon), otherwise, or when that
// fails, over the system bus.
//
// SERVICE_CONTROL_STOP only: asks systemd to stop the unit (StopUnit) and
// reports stop pending; ERROR_SERVICE_NOT_ACTIVE when the unit is not active,
// or systemd does not run.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
// The unit's state from systemd's ActiveState: activating is start pending,
// active and reloading running, deactivating stop pending, anything else (and a
// system without systemd) stopped.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Disables (removes the unit's links from every *.wants folder of the unit
// folder), deletes the unit file and lets systemd reload when it runs, so that
// it no longer knows the unit, also one that had failed.
BOOL DeleteService(SC_HANDLE service);
// Frees a handle of OpenSCManagerA, CreateServiceA or OpenServiceA.
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- Service process ---------------------------------------------------------
// Runs the table's first service: without NOTIFY_SOCKET (systemd did not start
// the process) fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
// Otherwise blocks SIGTERM, calls the service's function with its name as the
// only argument on a new thread, turns each SIGTERM into SERVICE_CONTROL_STOP
// for the registered control handler on this thread, and returns TRUE when the
// service function has returned. One dispatcher per process; SIGTERM is
// blocked in the calling thread and so in every thread made later: call it
// before the process makes other threads. SIGHUP is blocked likewise and
// becomes SERVICE_CONTROL_PARAMCHANGE (dropped while no handler is registered).
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable);
// Registers the control handler of the running dispatcher (a stop that came
// before is handed over now); ERROR_SERVICE_DOES_NOT_EXIST when no dispatcher
// runs.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
// sd_notify: start pending "STATUS=Start pending, check point N" and
// EXTEND_TIMEOUT_USEC= the wait hint; running "STATUS=Running" (readiness is
// zzServiceReady's);
// stop pending "STOPPING=1", "STATUS=Stop pending, check point N" and
// EXTEND_TIMEOUT_USEC= the wait hint; stopped "STATUS=Stopped" (a wait hint of
// 0 sends no EXTEND_TIMEOUT_USEC). ERROR_INVALID_HANDLE for a handle that is
// not the dispatcher's, ERROR_INVALID_PARAMETER for another state.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);
// sd_notify "READY=1": the service does its work now, and "systemctl start"
// returns. Errors as SetServiceStatus.
BOOL zzServiceReady(SERVICE_STATUS_HANDLE handle);

// ---- Console control ---------------------------------------------------------
// Adds (or removes) a handler for SIGINT (CTRL_C_EVENT), SIGQUIT
// (CTRL_BREAK_EVENT) and SIGHUP (CTRL_HANGUP_EVENT). The first addition blocks the signals in the calling
// thread, which every thread made later inherits, and starts the thread that
// waits for them (sigwait) and calls the handlers, the last added first. When
// none returns TRUE the process ends by the signal, as it would without
// handlers. Removing waits until a handler call under way has returned, so a
// removed handler never runs again. Call it before the process makes other
// threads.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// ---- The program's place -----------------------------------------------------
// module must be null: the program's path (/proc/self/exe) in 1252. Returns its
// length; a buffer too small gets size-1 characters and a NUL, returns size
// and sets ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HANDLE module, LPSTR fileName, DWORD size);
// chdir to the 1252 path (backslashes become slashes).
BOOL SetCurrentDirectoryA(LPCSTR pathName);
// The 1252 path made absolute against the current folder (getcwd), with "."
// segments dropped and slashes as the OS writes them; links are not resolved.
// Returns the length, or the size needed (with the NUL) when the buffer is too
// small; filePart, when given, points to the last segment in buffer.
DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart);
