// Child processes and anonymous pipes, over posix_spawn and pipe2; the
// calling process's open-file limit and its end.
//
// Pipe ends and processes are CzzPlatformHandle objects (platform/zz_handle.h);
// close them with CloseHandle. Every descriptor of the layer is close-on-exec
// and a child receives exactly its three standard handles, so the inheritable
// flag of the security attributes decides nothing on Linux. Every function may
// be called from any thread; one pipe end belongs to one thread at a time.
#pragma once
#include "platform/zz_handle.h"
#include "platform/zz_types.h"

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

#define STARTF_USESTDHANDLES  0x00000100u
#define DUPLICATE_SAME_ACCESS 0x00000002u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u

// Only the members the layer reads; cb is sizeof(STARTUPINFOA).
struct STARTUPINFOA
{
    DWORD cb;
    DWORD dwFlags;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// pipe2 with O_CLOEXEC; attributes and size are accepted and ignored.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* attributes, DWORD size);
// Pseudo handle of the calling process, only for DuplicateHandle.
HANDLE GetCurrentProcess();
// dup of a pipe end within the calling process (close-on-exec whatever inherit
// says); access and options are ignored; another process is ERROR_INVALID_HANDLE.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);
// posix_spawn of commandLine as one path (relative to the current folder, not
// searched in PATH, converted by zzOsPath) with argv[0] = commandLine and no
// other argument; any executable file starts, "#!" scripts included. With an
// applicationName, that program (a full path) starts instead, with commandLine
// as its one argument, never split. The
// environment is the NAME=value block ending in an empty text (null: the
// server's own). With STARTF_USESTDHANDLES the three pipe ends become the child's
// descriptors 0, 1, 2 and no other descriptor is inherited; signal mask and
// dispositions start at their defaults. CREATE_NEW_PROCESS_GROUP: the child leads
// a process group of its own (setpgid), which its children join; other flags are
// ignored. currentDirectory must be null (the child starts in the current
// folder); the other arguments are ignored. On failure errno holds the cause
// (missing file, not executable) and the last error its Win32 number. The child
// is reaped by the layer when it ends, so it never lingers as a zombie; its
// handles only carry the pid, and waiting on one ends when it has been reaped.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation);
// SIGKILL to the child of a handle from CreateProcessA unless it has ended and
// been reaped (then FALSE with ERROR_ACCESS_DENIED, as for a process that has
// exited); for a child that leads a process group, to what is left of that
// group as well, also once the child itself has ended. The exit code is not used.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// CTRL_BREAK_EVENT (zz_service.h) to the group of a CREATE_NEW_PROCESS_GROUP child, named by its
// process id: SIGTERM to that process group. Other events are ERROR_INVALID_PARAMETER.
BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processGroupId);
// Until any of the pipe read ends has data or has reached the end of its data,
// at most ms (INFINITE: no limit; waitAll must be FALSE): WAIT_OBJECT_0 + the
// index of the first such end, WAIT_TIMEOUT, or WAIT_FAILED (another handle).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);
// read on a pipe end, retried when interrupted. The end of the data (every write
// end closed) is FALSE with ERROR_BROKEN_PIPE and 0 bytes, as for a Win32 pipe.
// overlapped must be null.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* bytesRead, void* overlapped);
// write of all count bytes on a pipe end (a blocking pipe write completes whole).
// A reader that has gone is FALSE with ERROR_NO_DATA and raises no SIGPIPE.
// overlapped must be null.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* bytesWritten, void* overlapped);

// ---- The calling process -----------------------------------------------------
// setrlimit(RLIMIT_NOFILE): the soft limit of open files raised to the hard
// limit (Windows has no such limit per process). Returns the soft limit in
// force afterwards, 0 when it cannot be read. Children started later inherit it.
DWORD zzRaiseOpenFileLimit();
// The standard streams flushed, then _exit(exitCode): the other threads end
// with the process at once, and no static destructor or exit handler runs
// while they may still use what it would destroy.
[[noreturn]] void ExitProcess(UINT exitCode);
