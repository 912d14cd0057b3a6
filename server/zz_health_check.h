// CzzHealthCheck: kesto's own answer to the health URL (health_url in
// [kesto]), for a balancer's check: 200 "ok" when the connection pool, and
// the Java-side pool when there is one, each ran a trivial statement; 503
// naming what failed otherwise. It is answered before any credentials are
// asked for; a borrow waits at most a second, so a busy pool reads as failed.
//
// Threads: any worker thread; nothing is kept between calls.
#pragma once
#include <memory>
#include <string>

class CzzHttpRequest;
class CzzHttpServer;

class CzzHealthCheck
{
public:
    // True when the request asks for the health URL (its path, whatever the
    // query): the answer has then been sent through server and the request
    // taken.
    static bool answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request);
    // True when the request's URL is the health URL, with or without a query.
    static bool asks(const CzzHttpRequest& request);
    // What failed, a line per pool ("odbcpool: ...", "jdbc pool: ..."); "" when all is well.
    static std::string failures();
};
