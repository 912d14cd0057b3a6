#include "platform/zz_process.h"

#include "platform/zz_errors.h"
#include "platform/zz_service.h"
#include "platform/zz_text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// One end of a pipe; owns its descriptor.
class CzzPipeEnd : public CzzPlatformHandle
{
public:
    explicit CzzPipeEnd(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    static CzzPipeEnd* from(HANDLE h) { return dynamic_cast<CzzPipeEnd*>(CzzPlatformHandle::from(h)); }

protected:
    ~CzzPipeEnd() override { ::close(fd_); }

private:
    int fd_;
};

// A started child. Reaping is the reaper's job, so the handle only names the
// pid and whether the child leads a process group.
class CzzProcess : public CzzPlatformHandle
{
public:
    CzzProcess(pid_t pid, bool leadsGroup) : pid_(pid), leadsGroup_(leadsGroup) {}
    pid_t pid() const { return pid_; }
    bool leadsGroup() const { return leadsGroup_; }
    DWORD wait(DWORD ms) override;

private:
    pid_t pid_;
    bool leadsGroup_;
};

// The calling process as DuplicateHandle names it; never released.
class CzzCurrentProcess : public CzzPlatformHandle
{
public:
    static CzzCurrentProcess* instance()
    {
        static CzzCurrentProcess* self = new CzzCurrentProcess;
        return self;
    }
};

// Waits for every started child on a thread of its own and collects its exit
// status, so no child lingers as a zombie whether or not anyone looks at it.
// Only the pids it was given are waited for: other code of the process may wait
// for its own children. A pidfd per child makes the ending visible to poll.
class CzzReaper
{
public:
    static CzzReaper& instance()
    {
        static CzzReaper* self = new CzzReaper;  // lives as long as the process
        return *self;
    }

    void add(pid_t pid)
    {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
        {
            std::lock_guard<std::mutex> guard(lock_);
            children_.push_back({pid, pidfd});
        }
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // The signal to a child not reaped yet (and to its group); false when it
    // has been. A group outlives its leader while any member is left, and its
    // number is not given to another process until the group is empty, so
    // what is left of it is signalled after the leader has gone too.
    bool kill(pid_t pid, bool group, int signal)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (group && ::kill(-pid, signal) == 0)
            return true;
        for (const Child& c : children_)
            if (c.pid == pid)
                return ::kill(pid, signal) == 0;
        return false;
    }

    bool reaped(pid_t pid)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Child& c : children_)
            if (c.pid == pid)
                return false;
        return true;
    }

private:
    struct Child
    {
        pid_t pid;
        int pidfd;  // -1 when pidfd_open is refused: then the reaper polls
    };

    CzzReaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        // A helper of the layer, not a thread of the program: it takes no signal
        // sent to the process (a stop request is for the threads that wait for it).
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::vector<pollfd> fds;
        std::vector<Child> watched;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                watched = children_;
            }
            bool polling = wake_ < 0;  // no eventfd: new children are found by polling too
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            for (const Child& c : watched) {
                fds.push_back(pollfd{c.pidfd, POLLIN, 0});  // poll skips a negative descriptor
                polling = polling || c.pidfd < 0;
            }
            if (::poll(fds.data(), fds.size(), polling ? 100 : -1) < 0)
                continue;
            if (fds[0].revents) {
                uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
            for (size_t i = 0; i < watched.size(); ++i) {
                if (watched[i].pidfd >= 0 && !fds[i + 1].revents)
                    continue;
                // The pidfd goes before the child is reaped, so a child that
                // has left the process table has left no descriptor behind.
                // Until it is reaped its pid cannot be reused; should it not
                // be reapable yet, it is polled for like one without a pidfd.
                if (watched[i].pidfd >= 0)
                    forgetPidfd(watched[i].pid);
                // Reaped under the lock, so that kill() never signals a pid
                // that has been reaped and may belong to another process.
                std::lock_guard<std::mutex> guard(lock_);
                int status;
                pid_t r = ::waitpid(watched[i].pid, &status, WNOHANG);
                if (r == 0 || (r < 0 && errno != ECHILD))
                    continue;
                for (Child& c : children_) {
                    if (c.pid == watched[i].pid) {
                        c = children_.back();
                        children_.pop_back();
                        break;
                    }
                }
            }
        }
    }

    void forgetPidfd(pid_t pid)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (Child& c : children_) {
            if (c.pid == pid && c.pidfd >= 0) {
                ::close(c.pidfd);
                c.pidfd = -1;
            }
        }
    }

    std::mutex lock_;
    std::vector<Child> children_;
    int wake_;
};

}  // namespace

DWORD CzzProcess::wait(DWORD ms)
{
    // The reaper owns the ending; rare waits look at it in short steps.
    const DWORD step = 5;
    for (DWORD waited = 0;; waited += step) {
        if (CzzReaper::instance().reaped(pid_))
            return WAIT_OBJECT_0;
        if (ms != INFINITE && waited >= ms)
            return WAIT_TIMEOUT;
        ::usleep(step * 1000);
    }
}

namespace {

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The descriptor a child gets as one of its standard handles; a descriptor
// below 3 is first moved up, so that placing one cannot overwrite another.
int childEnd(HANDLE h, std::vector<int>& moved)
{
    CzzPipeEnd* end = CzzPipeEnd::from(h);
    if (!end)
        return -1;
    if (end->fd() > 2)
        return end->fd();
    int fd = ::fcntl(end->fd(), F_DUPFD_CLOEXEC, 3);
    if (fd >= 0)
        moved.push_back(fd);
    return fd;
}

// The environment block as a NULL-ended array pointing into the block.
std::vector<char*> environmentOf(void* block)
{
    std::vector<char*> env;
    if (!block) {
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
    } else {
        for (char* e = static_cast<char*>(block); *e; e += std::strlen(e) + 1)
            env.push_back(e);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES*, DWORD)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        zzSetLastErrorFromErrno(errno);
        return FALSE;
    }
    *readEnd = new CzzPipeEnd(fds[0]);
    *writeEnd = new CzzPipeEnd(fds[1]);
    return TRUE;
}

HANDLE GetCurrentProcess()
{
    return CzzCurrentProcess::instance();
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD, BOOL, DWORD)
{
    CzzPipeEnd* end = CzzPipeEnd::from(source);
    if (!end || sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess())
        return fail(ERROR_INVALID_HANDLE);
    int fd = ::fcntl(end->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        zzSetLastErrorFromErrno(errno);
        return FALSE;
    }
    *target = new CzzPipeEnd(fd);
    return TRUE;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL, DWORD creationFlags, void* environment, LPCSTR currentDirectory,
                    STARTUPINFOA* startupInfo, PROCESS_INFORMATION* processInformation)
{
    if (currentDirectory || !commandLine || !startupInfo || !processInformation) {
        errno = EINVAL;
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::string path = zzOsPath(applicationName ? applicationName : commandLine);
    std::string argument = zzOsPath(commandLine);
    char* argv[] = {path.data(), applicationName ? argument.data() : nullptr, nullptr};
    const bool newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    std::vector<char*> env = environmentOf(environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    std::vector<int> moved;
    int err = 0;
    if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
        int in = childEnd(startupInfo->hStdInput, moved);
        int out = childEnd(startupInfo->hStdOutput, moved);
        int errOut = childEnd(startupInfo->hStdError, moved);
        if (in < 0 || out < 0 || errOut < 0)
            err = EBADF;
        else {
            // dup2 clears close-on-exec on the copy; everything else stays behind
            posix_spawn_file_actions_adddup2(&actions, in, 0);
            posix_spawn_file_actions_adddup2(&actions, out, 1);
            posix_spawn_file_actions_adddup2(&actions, errOut, 2);
            posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        }
    }
    // a worker thread may block signals and the server may ignore some: the
    // child starts as a freshly started program would
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    if (err == 0)
        err = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : moved)
        ::close(fd);
    if (err != 0) {
        zzSetLastErrorFromErrno(err);
        errno = err;
        return FALSE;
    }
    CzzReaper::instance().add(pid);
    processInformation->hProcess = new CzzProcess(pid, newGroup);
    processInformation->hThread = new CzzProcess(pid, newGroup);
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT)
{
    CzzProcess* child = dynamic_cast<CzzProcess*>(CzzPlatformHandle::from(process));
    if (!child)
        return fail(ERROR_INVALID_HANDLE);
    if (!CzzReaper::instance().kill(child->pid(), child->leadsGroup(), SIGKILL))
        return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processGroupId)
{
    if (ctrlEvent != CTRL_BREAK_EVENT || processGroupId == 0)
        return fail(ERROR_INVALID_PARAMETER);
    if (!CzzReaper::instance().kill(static_cast<pid_t>(processGroupId), true, SIGTERM))
        return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms)
{
    pollfd fds[8];
    if (waitAll || count == 0 || count > sizeof fds / sizeof fds[0])
        return fail(ERROR_INVALID_PARAMETER), WAIT_FAILED;
    for (DWORD i = 0; i < count; ++i) {
        CzzPipeEnd* end = CzzPipeEnd::from(handles[i]);
        if (!end)
            return fail(ERROR_INVALID_HANDLE), WAIT_FAILED;
        fds[i] = pollfd{end->fd(), POLLIN, 0};
    }
    const int timeout = ms == INFINITE ? -1 : static_cast<int>(ms);
    int n;
    do
        n = ::poll(fds, count, timeout);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        zzSetLastErrorFromErrno(errno);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i)
        if (fds[i].revents)
            return WAIT_OBJECT_0 + i;
    return WAIT_TIMEOUT;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* bytesRead, void* overlapped)
{
    *bytesRead = 0;
    CzzPipeEnd* end = CzzPipeEnd::from(file);
    if (!end || overlapped)
        return fail(ERROR_INVALID_HANDLE);
    ssize_t n;
    do
        n = ::read(end->fd(), buffer, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        zzSetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (n == 0 && count > 0)
        return fail(ERROR_BROKEN_PIPE);
    *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* bytesWritten, void* overlapped)
{
    *bytesWritten = 0;
    CzzPipeEnd* end = CzzPipeEnd::from(file);
    if (!end || overlapped)
        return fail(ERROR_INVALID_HANDLE);
    // SIGPIPE is held back for this thread while it writes and taken back if
    // the write raised it, so a reader that has gone is a plain failure
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const char* p = static_cast<const char*>(buffer);
    DWORD done = 0;
    int err = 0;
    while (done < count) {
        ssize_t n = ::write(end->fd(), p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += static_cast<DWORD>(n);
    }
    if (err == EPIPE) {
        timespec now{};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    *bytesWritten = done;
    if (err == EPIPE)
        return fail(ERROR_NO_DATA);
    if (err != 0) {
        zzSetLastErrorFromErrno(err);
        return FALSE;
    }
    return TRUE;
}

DWORD zzRaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(limit.rlim_cur);
}

void ExitProcess(UINT exitCode)
{
    std::fflush(nullptr);
    ::_exit(static_cast<int>(exitCode));
}
