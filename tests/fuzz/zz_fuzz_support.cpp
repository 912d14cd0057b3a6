/*
 * Sets up what a fuzz target needs around the code under test: folder, settings file, listening
 * socket and requests. Folder and listener are made on first use and kept in static variables
 * without a lock, so one thread must do all calls. A connection is made by connecting a client to
 * the listener and then accepting it on that same thread.
 */
#include "tests/fuzz/zz_fuzz_support.h"
#include "base/zz_buffer.h"
#include "inet/zz_http_request.h"
#include "server/zz_server_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

std::string g_folder;

void removeFolder()
{
    // With an error code the removal does not throw, which would end the process during exit.
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

} // namespace

const std::string& zzFuzzFolder()
{
    if (g_folder.empty()) {
        // mkdtemp replaces the six X in place, so the string holds the real name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "kesto-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        g_folder = pattern;
        ::setenv("TMP", g_folder.c_str(), 1);
        std::atexit(removeFolder);
    }
    return g_folder;
}

void zzFuzzConfig(const std::string& kestoIni)
{
    const std::string& dir = zzFuzzFolder();
    std::string text = kestoIni;
    // The search goes on behind the inserted folder, so its text is not searched again.
    for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at + dir.size()))
        text.replace(at, 5, dir);
    // The unnamed stream closes the file at the end of this statement, before the folder is
    // announced.
    std::ofstream(dir + "/kesto.ini", std::ios::binary) << text;
    CzzServerConfig::setProgramFolder(dir);
}

CzzSocket& zzFuzzListener()
{
    static std::unique_ptr<CzzSocket> listener;
    if (!listener) {
        SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the system choose a free port; zzFuzzConnectClient asks for it with
        // getsockname.
        sockaddr_in a = loopback(0);
        if (fd == INVALID_SOCKET || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0)
            std::abort();
        listener = std::make_unique<CzzSocket>(fd, "127.0.0.1");
    }
    return *listener;
}

int zzFuzzConnectClient()
{
    sockaddr_in a{};
    int len = sizeof a;
    if (getsockname(zzFuzzListener().handle(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd != INVALID_SOCKET && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(fd);
        fd = INVALID_SOCKET;
    }
    return fd;
}

CzzFuzzConnection zzFuzzConnect()
{
    CzzFuzzConnection c;
    // The client has to connect first, since no other thread would do so during accept. Closing
    // this descriptor is left to the caller.
    c.client = zzFuzzConnectClient();
    if (c.client < 0)
        std::abort();
    c.accepted.reset(zzFuzzListener().accept());
    if (!c.accepted)
        std::abort();
    return c;
}

std::unique_ptr<CzzHttpRequest> zzFuzzRequest(const std::string& bytes, std::unique_ptr<CzzSocket> connection)
{
    // One byte more than the message, so the size is at least 1 even for empty input.
    auto message = std::make_unique<CzzBuffer>(static_cast<int>(bytes.size()) + 1);
    message->append(bytes.data(), static_cast<int>(bytes.size()));
    if (!connection)
        connection = std::make_unique<CzzSocket>(INVALID_SOCKET, "10.1.2.3");
    return std::make_unique<CzzHttpRequest>(std::move(message), std::move(connection));
}
