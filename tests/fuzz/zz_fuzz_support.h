// What the fuzz targets share: a private temporary folder that is the process's TMP
// (the log's default files and the upload folder land there), an install folder with a
// kesto.ini for the targets that need the server's settings, and loopback connections.
// Everything here is made once per process and used by its one fuzzing thread.
#pragma once
#include "sock/zz_socket.h"

#include <memory>
#include <string>

// Makes the temporary folder (TMP) once and returns it; removed at exit.
const std::string& zzFuzzFolder();

// Writes kesto.ini (the given text, @DIR@ replaced by the folder) into the folder and
// makes it the program folder of getConfig(). Call once, before the first getConfig().
void zzFuzzConfig(const std::string& kestoIni);

// A new loopback connection: the client's descriptor (blocking) and the accepted end as
// the server sees it, through the loopback listener of zzFuzzListener().
struct CzzFuzzConnection
{
    int client = -1;
    std::unique_ptr<CzzSocket> accepted;
};
CzzFuzzConnection zzFuzzConnect();
// The listening socket on 127.0.0.1, made on first use.
CzzSocket& zzFuzzListener();
// Connects a new client to zzFuzzListener() without accepting it; -1 on failure.
int zzFuzzConnectClient();

#include "server/zz_worker_thread.h"

// A worker that is never started, for calling its handlers on the fuzzing thread.
class CzzFuzzWorker : public CzzWorkerThread
{
public:
    explicit CzzFuzzWorker(std::unique_ptr<CzzHttpRequest> request)
        : CzzWorkerThread(nullptr, nullptr, std::move(request))
    {
    }
    using CzzWorkerThread::authenticate;
    using CzzWorkerThread::replyFromOutput;
    using CzzWorkerThread::resolvePath;
    const std::string& userName() const { return m_userName; }
};

// A request parsed from bytes, on the given connection (none: a socket without handle).
std::unique_ptr<CzzHttpRequest> zzFuzzRequest(const std::string& bytes, std::unique_ptr<CzzSocket> connection = nullptr);
