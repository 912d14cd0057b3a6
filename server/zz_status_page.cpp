#include "server/zz_status_page.h"

#include "base/zz_buffer.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_log.h"
#include "base/zz_memory_budget.h"
#include "inet/zz_http_request.h"
#include "inet/zz_http_server.h"
#include "server/zz_java_vm.h"
#include "server/zz_kesto_webserver.h"
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"
#include "server/zz_session_handler.h"
#include "sock/zz_socket.h"

#include <cinttypes>

#ifndef KESTO_VERSION
#define KESTO_VERSION "unknown"
#endif

namespace
{
const char* const kFile = "zz_status_page";
const int kOk = 1;
const int kForbidden = 3;
const char* const kClassNames[CzzMetrics::kClasses] = {"2xx", "3xx", "4xx", "5xx"};

std::optional<CzzDbPool::Usage> jdbcUsage(JavaVM* vm)
{
    CzzServerConfig& config = getConfig();
    try {
        if (!vm || !config.java() || config.pool_size_jdbc() <= 0)
            return std::nullopt;
    } catch (const CzzException&) {
        return std::nullopt;
    }
    CzzJavaThread thread(vm, "WorkerThread", true);
    JNIEnv* env = thread.env();
    if (!env)
        return std::nullopt;
    jclass pool = CzzJavaVm::findClass(env, "velmor/kesto/server/DatabasePool");
    jmethodID counts = pool ? CzzJavaVm::staticMethod(env, pool, "counts", "()[J") : nullptr;
    if (!counts)
        return std::nullopt;
    auto array = static_cast<jlongArray>(env->CallStaticObjectMethod(pool, counts));
    std::optional<CzzDbPool::Usage> usage;
    if (CzzJavaVm::takeException(env).empty() && array && env->GetArrayLength(array) == 4) {
        jlong n[4];
        env->GetLongArrayRegion(array, 0, 4, n);
        usage = CzzDbPool::Usage{static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<uint64_t>(n[2]),
                                 static_cast<uint64_t>(n[3])};
    }
    if (array)
        env->DeleteLocalRef(array);
    return usage;
}

uint64_t requestCount(const CzzMetrics::Snapshot& counts, int source)
{
    uint64_t n = 0;
    for (uint64_t b : counts.buckets[source])
        n += b;
    return n;
}

void family(std::string& out, const char* name, const char* type, const char* help)
{
    out += zzFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void poolLines(std::string& out, const char* metric, const char* pool, const std::optional<CzzDbPool::Usage>& usage,
               uint64_t CzzDbPool::Usage::*field)
{
    if (usage)
        out += zzFormat("%s{pool=\"%s\"} %" PRIu64 "\n", metric, pool, (*usage).*field);
}

void htmlRow(std::string& out, const std::string& name, const std::string& value)
{
    out += "<tr><th>" + name + "</th><td>" + value + "</td></tr>\n";
}
}  // namespace

bool CzzStatusPage::answered(CzzHttpServer& server, std::unique_ptr<CzzHttpRequest>& request)
{
    // Read once: settings are kept as read until the restart, and every
    // request passes here. Never destroyed: requests are still answered while
    // the process's statics go at its end.
    static const std::string& url = *new std::string(getConfig().status_url());
    if (!request->asksFor(url))
        return false;
    request->setSource(CzzMetrics::kUncounted);
    const std::string peer = request->connection() ? request->connection()->host() : std::string();
    if (!allowed(getConfig().status_allow(), peer)) {
        CzzLog().log(3, 0, __LINE__, kFile, "Status page refused to '%s'", peer.c_str());
        server.replyErrorPage(std::move(request), kForbidden, "Forbidden");
        return true;
    }
    Figures figures = gather();
    // The worker answering this very request is not one of the busy ones.
    if (figures.counts.workersBusy > 0)
        --figures.counts.workersBusy;
    const bool page = request->headerValue("accept").find("text/html") != std::string::npos;
    const std::string text = page ? html(figures) : prometheus(figures);
    CzzBuffer body(static_cast<int>(text.size()));
    body.append(text.data(), static_cast<int>(text.size()));
    server.reply(std::move(request), kOk, page ? "text/html" : "text/plain; version=0.0.4", body, "");
    return true;
}

CzzStatusPage::Figures CzzStatusPage::gather()
{
    Figures f;
    f.counts = CzzMetrics::server().snapshot();
    f.workersMax = CzzKestoWebserver::kSlots;
    f.sessions = CzzSessionHandler::count();
    f.sessionsCreated = CzzSessionHandler::created();
    {
        // While the hold lives the stop leaves the pools alone.
        CzzServiceHold hold;
        if (CzzDbPool* pool = hold.pool())
            f.odbc = pool->usage();
        f.jdbc = jdbcUsage(hold.jvm());
    }
    f.memoryUsed = CzzMemoryBudget::server().held();
    f.memoryLimit = CzzMemoryBudget::server().total();
    f.version = KESTO_VERSION;
    return f;
}

std::string CzzStatusPage::prometheus(const Figures& f)
{
    const CzzMetrics::Snapshot& c = f.counts;
    std::string out;
    out.reserve(8192);
    family(out, "kesto_requests_total", "counter", "Replies sent, by the route that answered and the status class.");
    for (int s = 0; s < CzzMetrics::kSources; ++s)
        for (int k = 0; k < CzzMetrics::kClasses; ++k)
            out += zzFormat("kesto_requests_total{source=\"%s\",code=\"%s\"} %" PRIu64 "\n", CzzMetrics::sourceName(s),
                            kClassNames[k], c.requests[s][k]);
    family(out, "kesto_sent_bytes_total", "counter", "Bytes of replies sent, headers included.");
    out += zzFormat("kesto_sent_bytes_total %" PRIu64 "\n", c.sentBytes);
    family(out, "kesto_request_duration_seconds", "histogram",
           "Time from a request's arrival until its reply had gone, by route.");
    for (int s = 0; s < CzzMetrics::kSources; ++s) {
        const char* source = CzzMetrics::sourceName(s);
        uint64_t cumulative = 0;
        for (int b = 0; b < CzzMetrics::kBounds; ++b) {
            cumulative += c.buckets[s][b];
            out += zzFormat("kesto_request_duration_seconds_bucket{source=\"%s\",le=\"%g\"} %" PRIu64 "\n", source,
                            CzzMetrics::kBoundMs[b] / 1000.0, cumulative);
        }
        cumulative += c.buckets[s][CzzMetrics::kBounds];
        out += zzFormat("kesto_request_duration_seconds_bucket{source=\"%s\",le=\"+Inf\"} %" PRIu64 "\n", source,
                        cumulative);
        out += zzFormat("kesto_request_duration_seconds_sum{source=\"%s\"} %.3f\n", source, c.durationMs[s] / 1000.0);
        out += zzFormat("kesto_request_duration_seconds_count{source=\"%s\"} %" PRIu64 "\n", source, cumulative);
    }
    family(out, "kesto_workers_busy", "gauge", "Workers answering a request.");
    out += zzFormat("kesto_workers_busy %" PRId64 "\n", c.workersBusy);
    family(out, "kesto_workers_max", "gauge", "Workers that may answer at once.");
    out += zzFormat("kesto_workers_max %d\n", f.workersMax);
    family(out, "kesto_sessions", "gauge", "Sessions in the table.");
    out += zzFormat("kesto_sessions %" PRId64 "\n", f.sessions);
    family(out, "kesto_sessions_created_total", "counter", "Sessions made.");
    out += zzFormat("kesto_sessions_created_total %" PRIu64 "\n", f.sessionsCreated);
    family(out, "kesto_pool_connections", "gauge", "Database connections of each pool, lent or free.");
    const std::pair<const char*, const std::optional<CzzDbPool::Usage>*> pools[] = {{"odbc", &f.odbc},
                                                                                   {"jdbc", &f.jdbc}};
    for (const auto& [name, usage] : pools)
        if (*usage)
            out += zzFormat("kesto_pool_connections{pool=\"%s\",state=\"lent\"} %d\n"
                            "kesto_pool_connections{pool=\"%s\",state=\"free\"} %d\n",
                            name, (*usage)->lent, name, (*usage)->free);
    family(out, "kesto_pool_waits_total", "counter", "Borrowers that had to wait for a connection.");
    for (const auto& [name, usage] : pools)
        poolLines(out, "kesto_pool_waits_total", name, *usage, &CzzDbPool::Usage::waits);
    family(out, "kesto_pool_failures_total", "counter",
           "Borrowers that got no connection (none came in time, or it could not be made).");
    for (const auto& [name, usage] : pools)
        poolLines(out, "kesto_pool_failures_total", name, *usage, &CzzDbPool::Usage::failures);
    family(out, "kesto_memory_budget_bytes", "gauge", "Bytes held for requests and output, and the limit (0: none).");
    out += zzFormat("kesto_memory_budget_bytes{state=\"used\"} %" PRId64 "\n"
                    "kesto_memory_budget_bytes{state=\"limit\"} %" PRId64 "\n",
                    f.memoryUsed, f.memoryLimit);
    family(out, "kesto_cgi_running", "gauge", "CGI programs running.");
    out += zzFormat("kesto_cgi_running %" PRId64 "\n", c.cgiRunning);
    family(out, "kesto_cgi_timeouts_total", "counter", "CGI programs ended for running past their time.");
    out += zzFormat("kesto_cgi_timeouts_total %" PRIu64 "\n", c.cgiTimeouts);
    family(out, "kesto_uptime_seconds", "gauge", "Seconds since the start.");
    out += zzFormat("kesto_uptime_seconds %.3f\n", c.uptimeSeconds);
    family(out, "kesto_build_info", "gauge", "The version running.");
    out += "kesto_build_info{version=\"" + f.version + "\"} 1\n";
    return out;
}

std::string CzzStatusPage::html(const Figures& f)
{
    const CzzMetrics::Snapshot& c = f.counts;
    std::string out = "<!DOCTYPE html>\n<html><head><title>kesto status</title></head><body>\n"
                      "<h1>kesto " + zzHtmlEscape(f.version) + "</h1>\n"
                      "<table border=\"1\">\n<tr><th>source</th>";
    for (const char* name : kClassNames)
        out += std::string("<th>") + name + "</th>";
    out += "<th>mean seconds</th></tr>\n";
    for (int s = 0; s < CzzMetrics::kSources; ++s) {
        out += std::string("<tr><th>") + CzzMetrics::sourceName(s) + "</th>";
        for (int k = 0; k < CzzMetrics::kClasses; ++k)
            out += zzFormat("<td>%" PRIu64 "</td>", c.requests[s][k]);
        const uint64_t n = requestCount(c, s);
        out += zzFormat("<td>%.3f</td></tr>\n", n ? c.durationMs[s] / 1000.0 / static_cast<double>(n) : 0.0);
    }
    out += "</table>\n<table border=\"1\">\n";
    htmlRow(out, "sent bytes", zzFormat("%" PRIu64, c.sentBytes));
    htmlRow(out, "workers busy", zzFormat("%" PRId64 " of %d", c.workersBusy, f.workersMax));
    htmlRow(out, "sessions", zzFormat("%" PRId64 " (%" PRIu64 " made)", f.sessions, f.sessionsCreated));
    const std::pair<const char*, const std::optional<CzzDbPool::Usage>*> pools[] = {{"odbc", &f.odbc},
                                                                                   {"jdbc", &f.jdbc}};
    for (const auto& [name, usage] : pools)
        if (*usage)
            htmlRow(out, std::string(name) + " pool",
                    zzFormat("%d lent, %d free, %" PRIu64 " waits, %" PRIu64 " failures", (*usage)->lent,
                             (*usage)->free, (*usage)->waits, (*usage)->failures));
    htmlRow(out, "memory budget", zzFormat("%" PRId64 " of %" PRId64 " bytes", f.memoryUsed, f.memoryLimit));
    htmlRow(out, "CGI programs running", zzFormat("%" PRId64, c.cgiRunning));
    htmlRow(out, "CGI timeouts", zzFormat("%" PRIu64, c.cgiTimeouts));
    htmlRow(out, "uptime seconds", zzFormat("%.0f", c.uptimeSeconds));
    out += "</table>\n</body></html>\n";
    return out;
}

bool CzzStatusPage::allowed(const std::string& list, const std::string& peer)
{
    if (peer.empty())
        return false;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        const size_t b = list.find_first_not_of(" \t", start);
        size_t e = end;
        while (e > start && (list[e - 1] == ' ' || list[e - 1] == '\t'))
            --e;
        if (b < e && list.compare(b, e - b, peer) == 0)
            return true;
        start = end + 1;
    }
    return false;
}
