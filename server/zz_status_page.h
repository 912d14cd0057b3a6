// CzzStatusPage: kesto's own answer to the status URL (status_url in
// [kesto]): the server's figures in the Prometheus text format, or as a small
// HTML page for a client that accepts text/html. Only the addresses of
// status_allow are answered (others get 403); the address is the
// connection's own peer, never one a header names. It is answered before
// any credentials are asked for, and its replies are counted nowhere.
//
// Threads: any worker thread; nothing is kept between calls but the
// status_url read on the first.
#pragma once
#include "base/zz_metrics.h"
#include "server/zz_db_pool.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class CzzHttpRequest;
class CzzHttpServer;

class CzzStatusPage
{
public:
    // True when the request asks for the status URL (its path, whatever the
    // query): the answer has then been sent through server and the request
    // taken.
    static bool answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request);

    // What one page shows.
    struct Figures
    {
        CzzMetrics::Snapshot counts;
        int workersMax = 0;
        int64_t sessions = 0;
        uint64_t sessionsCreated = 0;
        std::optional<CzzDbPool::Usage> odbc;  // none without that pool
        std::optional<CzzDbPool::Usage> jdbc;
        int64_t memoryUsed = 0;
        int64_t memoryLimit = 0;  // 0: no limit
        std::string version;
    };
    // The figures now, the worker that asks among the busy ones.
    static Figures gather();
    static std::string prometheus(const Figures& figures);
    static std::string html(const Figures& figures);

    // True when peer is one of the comma-separated addresses of list (blanks
    // around each are ignored).
    static bool allowed(const std::string& list, const std::string& peer);
};
