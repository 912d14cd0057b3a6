// Child processes and pipes as the CGI path uses them: start, standard
// handles, environment, inheritance, start failures, reaping, broken pipes.
#include "platform/zz_errors.h"
#include "platform/zz_process.h"
#include "tests/support/zz_proc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Scripts are written to and started from a temporary folder that is the current folder during the
// test, so plain names are enough to start them.
class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("zz-process-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    static void script(const std::string& name, const std::string& text, mode_t mode = 0755)
    {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // and no longer open for writing when it is started.
        std::ofstream(name) << text;
        ::chmod(name.c_str(), mode);
    }

    // Starts name with the block and input and collects stdout+stderr, as the
    // worker does: its own ends duplicated, the child's ends closed after the start.
    struct Result
    {
        BOOL started = FALSE;
        int error = 0;
        // Stays TRUE when there is no input, as nothing is written then.
        BOOL written = TRUE;
        DWORD writeError = 0;
        std::string output;
    };
    static Result run(const std::string& name, const std::string& block, const std::string& input = "")
    {
        Result r;
        // TRUE makes both ends of each pipe inheritable, which the child's ends need to be.
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE outRead, outWrite, inRead, inWrite, ownOut, ownIn;
        EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &sa, 0));
        EXPECT_TRUE(CreatePipe(&inRead, &inWrite, &sa, 0));
        // The FALSE makes the test's own copies non-inheritable. The inheritable originals are
        // closed afterwards, so the child can't hold the far end of its own pipes; with a write
        // end of its own input it would never see that input end.
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), outRead, GetCurrentProcess(), &ownOut, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), inWrite, GetCurrentProcess(), &ownIn, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        CloseHandle(outRead);
        CloseHandle(inWrite);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = outWrite;
        si.hStdError = outWrite;
        PROCESS_INFORMATION pi{};
        std::string command = name;
        // Each variable in the block brings its own terminator; this extra zero byte ends the
        // whole block.
        std::string env = block + std::string(1, '\0');
        r.started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, env.data(), nullptr,
                                   &si, &pi);
        // Read at once, since the CloseHandle calls below may change errno.
        r.error = errno;
        // The child has its own copies by now. If outWrite stayed open here, the read loop below
        // would never see the end of the output; if inRead did, writing to a child that has closed
        // its input would not fail.
        CloseHandle(inRead);
        CloseHandle(outWrite);
        if (r.started) {
            // Nothing here waits for the child: both handles go at once and its end is left to be
            // collected elsewhere.
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            DWORD written = 0;
            // All input is written before any output is read, so a large input needs a child that
            // reads it or closes its end.
            if (!input.empty()) {
                r.written = WriteFile(ownIn, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
                r.writeError = GetLastError();
            }
            // This is the end of input for the child; a script that runs cat would otherwise wait
            // for ever.
            CloseHandle(ownIn);
            char buffer[4096];
            DWORD n = 0;
            while (ReadFile(ownOut, buffer, sizeof buffer, &n, nullptr) && n > 0)
                r.output.append(buffer, n);
            // The end of output arrives as a failed read with ERROR_BROKEN_PIPE, not as a
            // successful read of 0 bytes.
            EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        } else {
            CloseHandle(ownIn);
        }
        CloseHandle(ownOut);
        return r;
    }

    // Children of this process that are zombies now (with all: children in any state).
    static int zombies(bool all = false)
    {
        const auto [children, zombies] = zzChildrenOf(::getpid());
        return all ? children : zombies;
    }

    fs::path previous_;
    fs::path dir_;
};

TEST_F(ProcessTest, ChildGetsItsNameTheBlockAndTheStandardHandles)
{
    script("show.sh",
           "#!/bin/sh\n"
           "echo \"argv0=$0 args=$#\"\n"
           "echo to-stderr >&2\n"
           "echo \"stdin=$(cat)\"\n"
           "unset PWD\n"  // the shell adds it and keeps its own order
           "/usr/bin/env | /usr/bin/sort\n");
    std::string block = std::string("A=1") + '\0' + "B=two words" + '\0' + "EMPTY=" + '\0';
    Result r = run("show.sh", block, "posted body");
    ASSERT_TRUE(r.started);
    // The list holds just the three variables given: the block replaces the parent's environment
    // and isn't added to it. The stderr line is among the output because both handles are the same
    // pipe end.
    EXPECT_EQ(r.output,
              "argv0=show.sh args=0\n"
              "to-stderr\n"
              "stdin=posted body\n"
              "A=1\nB=two words\nEMPTY=\n");
}

TEST_F(ProcessTest, StartFailuresReportTheCause)
{
    script("plain.pl", "print 1;\n", 0644);
    script("noshebang.cgi", "echo hi\n", 0755);
    fs::create_directory("folder");
    // In turn: no such file, no execute permission, an executable text without a #! line, and a
    // folder. The third must fail with ENOEXEC and not be handed to a shell.
    const std::vector<std::pair<const char*, int>> cases = {
        {"missing.exe", ENOENT}, {"plain.pl", EACCES}, {"noshebang.cgi", ENOEXEC}, {"folder", EACCES}};
    for (const auto& [name, error] : cases) {
        Result r = run(name, "");
        EXPECT_FALSE(r.started) << name;
        EXPECT_EQ(r.error, error) << name;
    }
    // A failed start must not leave an ended child behind either.
    EXPECT_EQ(zombies(), 0);
}

TEST_F(ProcessTest, ChildInheritsOnlyItsStandardHandles)
{
    // Left open on purpose: a child would inherit this descriptor unless the start closes it.
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    // exec lets ls take over the shell's process, so the list shows what the child was started
    // with.
    script("fds.sh", "#!/bin/sh\nexec /bin/ls /proc/self/fd\n");
    Result r = run("fds.sh", "");
    ::close(leaked);
    EXPECT_EQ(r.output, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignals)
{
    // Blocked and ignored signals survive both fork and exec, so the start has to reset them. This
    // thread blocks two and ignores SIGPIPE to have something to reset.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    script("signals.sh", "#!/bin/sh\nexec /bin/grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
    Result r = run("signals.sh", "");
    // Put back before the ASSERT below, which may leave the test early.
    std::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // the C library's own real-time signals (32, 33) are its business
    unsigned long long blocked = 1, ignored = 1;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.output;
    // Signal n is bit n - 1, so the mask covers signals 1 to 31. An ignored SIGPIPE, number 13,
    // would show as 0x1000.
    EXPECT_EQ(blocked & 0x7fffffffu, 0u);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u);
}

TEST_F(ProcessTest, EndedChildrenAreReaped)
{
    script("quick.sh", "#!/bin/sh\necho x\n");
    // run() returns at the end of output while this child still sleeps, so a child can't be
    // collected merely because its pipe has closed.
    script("closes.sh", "#!/bin/sh\nexec >&- 2>&-\nsleep 0.3\n");  // ends its output before itself
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(run("quick.sh", "").output, "x\n");
    EXPECT_EQ(run("closes.sh", "").output, "");
    int left = -1;
    // Waits at most 200 times 10 ms, about 2 seconds. Children in any state are counted, so the
    // sleeping one has to end and be collected as well.
    for (int i = 0; i < 200 && left != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = zombies(true);
    }
    EXPECT_EQ(left, 0);
    // a child that has left the process table has left no descriptor here
    int pidfds = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Adds 1 for each link that names a pidfd. A descriptor that is gone by the time its link
        // is read gives an empty path and counts as 0.
        pidfds += fs::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]";
    }
    EXPECT_EQ(pidfds, 0);
}

TEST_F(ProcessTest, WritingToAChildThatDoesNotReadFailsWithoutSignal)
{
    // The child closes its input unread but goes on to print, so the write has to fail while the
    // output still arrives in full.
    script("deaf.sh", "#!/bin/sh\nexec 0<&-\necho done\n");
    std::string big(1 << 20, 'x');  // far more than a pipe holds
    Result r = run("deaf.sh", "", big);
    EXPECT_EQ(r.output, "done\n");
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.writeError, ERROR_NO_DATA);
}

TEST_F(ProcessTest, BrokenPipeAndWrongHandles)
{
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
    DWORD n = 7;
    ASSERT_TRUE(WriteFile(writeEnd, "abc", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    // Closing the writer doesn't lose the three bytes already in the pipe: the first read gets
    // them and only the second reports the broken pipe.
    CloseHandle(writeEnd);
    char buffer[8];
    ASSERT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "abc");
    EXPECT_FALSE(ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr));
    // A failed read sets the count to 0, so the 3 from the read before doesn't linger.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

    HANDLE r2, w2;
    ASSERT_TRUE(CreatePipe(&r2, &w2, &sa, 0));
    CloseHandle(r2);
    EXPECT_FALSE(WriteFile(w2, "abc", 3, &n, nullptr));  // no reader: no SIGPIPE, a failure
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(w2);

    HANDLE copy = nullptr;
    // There is no target process to receive the copy, so the call must refuse.
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), readEnd, nullptr, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // The process handle is valid for DuplicateHandle but can't be read from.
    EXPECT_FALSE(ReadFile(GetCurrentProcess(), buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(readEnd);
}

}  // namespace
