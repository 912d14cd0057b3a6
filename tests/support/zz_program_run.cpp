/*
 * Forks the program with pipes for its input and output, feeds and drains both from one poll loop,
 * then collects the exit code. A single deadline covers the loop and the wait after it. SIGPIPE
 * stays ignored in the calling process afterwards.
 */
#include "tests/support/zz_program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

CzzProgramRun zzRunProgram(const std::string& path, const std::vector<std::string>& env,
                           const std::string& input, const std::string& cwd, bool mergeStderr,
                           int timeoutMs)
{
    return zzRunCommand({path}, env, input, cwd, mergeStderr, timeoutMs);
}

CzzProgramRun zzRunCommand(const std::vector<std::string>& command, const std::vector<std::string>& env,
                           const std::string& input, const std::string& cwd, bool mergeStderr,
                           int timeoutMs)
{
    // exitCode starts as -1, so the early returns below report a failure without further work.
    CzzProgramRun run;
    ::signal(SIGPIPE, SIG_IGN);  // a program that does not read its input must not end the test
    // Close-on-exec keeps the parent's ends out of the program; holding the write end of its own
    // input, it would never see the end of it.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return run;
    }
    if (command.empty())
        return run;
    const std::string& path = command[0];
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    // An ignored signal stays ignored across exec, hence the reset to the default. Exit code 126
    // means the folder could not be entered, 127 that the program could not be run.
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (mergeStderr)
            ::dup2(out[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return run;
    }
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    // Closing at once gives the program an immediate end of input.
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    // Writing and reading take turns, since a program blocked on a full output pipe would stop
    // reading its input. poll skips a descriptor of -1, and its 100 ms limit lets the deadline be
    // checked.
    while (out[0] >= 0 && std::chrono::steady_clock::now() < end) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (::poll(fds, 2, 100) < 0)
            continue;
        if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // Closed when everything is written or the program no longer reads.
            if (n < 0 || written == input.size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
        if (fds[0].revents) {
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0)
                run.output.append(buffer, static_cast<size_t>(n));
            else {
                ::close(out[0]);
                out[0] = -1;
            }
        }
    }
    if (in[1] >= 0)
        ::close(in[1]);
    if (out[0] >= 0)
        ::close(out[0]);
    // End of output is not yet the end of the program, so the wait goes on to the same deadline. A
    // program ended by signal 15 gives 128 + 15 = 143.
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.exitCode = -1;
            return run;
        }
        ::usleep(1000);
    }
}
