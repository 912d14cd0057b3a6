// The status page: its rendering read back by a Prometheus text parser, the
// address rule, and through the real server every count exact after a known
// mix of requests, the 403 of an address not allowed and the HTML form.
#include "server/zz_status_page.h"
#include "tests/support/zz_java_site.h"
#include "tests/support/zz_odbc_driver.h"
#include "tests/support/zz_program_run.h"
#include "tests/support/zz_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Every sample as "name{label=value,...}" (labels sorted) -> value, read by
// the parser of the Prometheus client library; a text it cannot read fails.
const char* const kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))
        print('%s{%s} %r %s' % (s.name, labels, s.value, family.type))
)";

// Both maps are filled from the lines kParse prints. values keeps the labels in its key, while
// types is keyed by the bare name before the brace, so the samples of one name share one entry.
struct Parsed
{
    std::map<std::string, double> values;
    std::map<std::string, std::string> types;  // by sample name
    // A missing sample is recorded as a failure and answered with -1, a value none of the tests
    // expects, so the remaining samples are still compared. find is used because operator[] would
    // add the sample and cannot be called on a const object.
    double at(const std::string& sample) const
    {
        auto it = values.find(sample);
        EXPECT_NE(it, values.end()) << sample << " missing";
        return it == values.end() ? -1 : it->second;
    }
};

Parsed parse(const std::string& text)
{
    // The text goes to the parser on its standard input. When the parser rejects it, the exit code
    // fails the test with both the Python error and the text shown, and parsing goes on with
    // whatever was printed.
    CzzProgramRun run = zzRunCommand({"/usr/bin/python3", "-c", kParse}, {}, text);
    EXPECT_EQ(0, run.exitCode) << run.output << "\n" << text;
    Parsed parsed;
    std::istringstream lines(run.output);
    std::string sample, value, type;
    // Each line is three fields split at white space, such as "kesto_workers_busy{} 3.0 gauge".
    // This holds only while no label value contains a space, since one would shift all the fields
    // after it.
    while (lines >> sample >> value >> type) {
        parsed.values[sample] = std::stod(value);
        // The type is that of the family, so a name ending in _bucket is stored as "histogram".
        parsed.types[sample.substr(0, sample.find('{'))] = type;
    }
    return parsed;
}

// Gives each figure a value that can be told apart in the output. The second index of requests is
// the status class: 0 is 2xx, 2 is 4xx and 3 is 5xx, as the expected samples show.
CzzStatusPage::Figures knownFigures()
{
    CzzStatusPage::Figures f;
    f.counts.requests[CzzMetrics::kStatic][0] = 7;
    f.counts.requests[CzzMetrics::kCgi][2] = 2;
    f.counts.requests[CzzMetrics::kJava][3] = 1;
    f.counts.sentBytes = 123456;
    // Buckets hold their own counts here, while the Prometheus text adds them up: 5 in bucket 0
    // and 2 in bucket 3 read back as 5 up to le=0.025 and as 7 from le=0.05 on.
    f.counts.buckets[CzzMetrics::kStatic][0] = 5;
    f.counts.buckets[CzzMetrics::kStatic][3] = 2;
    // The index kBounds lies past the last bound, so this request shows up in le=+Inf alone and
    // le=10 stays 0.
    f.counts.buckets[CzzMetrics::kJava][CzzMetrics::kBounds] = 1;
    // Milliseconds here, seconds in both outputs: the sum reads 1.5, and the HTML mean is 1500 / 7
    // = 214.3 ms, shown as 0.214.
    f.counts.durationMs[CzzMetrics::kStatic] = 1500;
    f.counts.workersBusy = 3;
    f.counts.cgiRunning = 1;
    f.counts.cgiTimeouts = 4;
    f.counts.uptimeSeconds = 61.5;
    f.workersMax = 100;
    f.sessions = 9;
    f.sessionsCreated = 11;
    // In order: lent, free, waits, failures. The JDBC pool is left unset on purpose, so that both
    // forms can be checked for leaving it out.
    f.odbc = CzzDbPool::Usage{1, 3, 5, 2};
    f.memoryUsed = 4096;
    f.memoryLimit = 1 << 20;
    f.version = "1.2.3";
    return f;
}

}  // namespace

TEST(StatusPage, PrometheusTextReadsBackAsTheFigures)
{
    const Parsed p = parse(CzzStatusPage::prometheus(knownFigures()));
    const std::map<std::string, double> expected = {
        {"kesto_requests_total{code=2xx,source=static}", 7},
        {"kesto_requests_total{code=4xx,source=cgi}", 2},
        {"kesto_requests_total{code=5xx,source=java}", 1},
        {"kesto_requests_total{code=2xx,source=native}", 0},
        {"kesto_sent_bytes_total{}", 123456},
        {"kesto_request_duration_seconds_bucket{le=0.005,source=static}", 5},
        {"kesto_request_duration_seconds_bucket{le=0.025,source=static}", 5},
        {"kesto_request_duration_seconds_bucket{le=0.05,source=static}", 7},
        {"kesto_request_duration_seconds_bucket{le=+Inf,source=static}", 7},
        {"kesto_request_duration_seconds_count{source=static}", 7},
        {"kesto_request_duration_seconds_sum{source=static}", 1.5},
        {"kesto_request_duration_seconds_bucket{le=10,source=java}", 0},
        {"kesto_request_duration_seconds_bucket{le=+Inf,source=java}", 1},
        {"kesto_workers_busy{}", 3},
        {"kesto_workers_max{}", 100},
        {"kesto_sessions{}", 9},
        {"kesto_sessions_created_total{}", 11},
        {"kesto_pool_connections{pool=odbc,state=lent}", 1},
        {"kesto_pool_connections{pool=odbc,state=free}", 3},
        {"kesto_pool_waits_total{pool=odbc}", 5},
        {"kesto_pool_failures_total{pool=odbc}", 2},
        {"kesto_memory_budget_bytes{state=used}", 4096},
        {"kesto_memory_budget_bytes{state=limit}", 1 << 20},
        {"kesto_cgi_running{}", 1},
        {"kesto_cgi_timeouts_total{}", 4},
        {"kesto_uptime_seconds{}", 61.5},
        {"kesto_build_info{version=1.2.3}", 1},
    };
    // Only the listed samples are compared; further ones in the text do not fail the test.
    for (const auto& [sample, value] : expected)
        EXPECT_DOUBLE_EQ(value, p.at(sample)) << sample;
    // A pool that is not there has no samples rather than zeros.
    EXPECT_EQ(0u, p.values.count("kesto_pool_connections{pool=jdbc,state=free}"));
    EXPECT_EQ("histogram", p.types.at("kesto_request_duration_seconds_bucket"));
    EXPECT_EQ("counter", p.types.at("kesto_requests_total"));
    EXPECT_EQ("gauge", p.types.at("kesto_workers_busy"));
}

TEST(StatusPage, HtmlShowsTheSameNumbers)
{
    const std::string page = CzzStatusPage::html(knownFigures());
    // The static row holds the four status classes and then the mean duration in seconds. The cgi
    // fragment stops before its mean, as knownFigures sets no duration for that source.
    for (const char* part : {"<tr><th>static</th><td>7</td><td>0</td><td>0</td><td>0</td><td>0.214</td></tr>",
                             "<tr><th>cgi</th><td>0</td><td>0</td><td>2</td><td>0</td>",
                             "<td>123456</td>", "<td>3 of 100</td>", "<td>9 (11 made)</td>",
                             "<td>1 lent, 3 free, 5 waits, 2 failures</td>", "<td>4096 of 1048576 bytes</td>",
                             "kesto 1.2.3"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    EXPECT_EQ(page.find("jdbc"), std::string::npos);
}

TEST(StatusPage, OnlyTheListedAddressesAreAllowed)
{
    struct Case
    {
        const char* list;
        const char* peer;
        bool allowed;
    };
    // Entries are split at commas and lose the blanks and tabs around them. The last case shows
    // that the empty entries of ",," do not match an empty peer address.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.5, 127.0.0.1", "127.0.0.1", true},
        {" 10.0.0.5 ,\t127.0.0.3 ", "10.0.0.5", true},
        {"10.0.0.5,127.0.0.3", "127.0.0.3", true},
        // Whole addresses only: no prefixes, no parts of an entry.
        {"127.0.0.1", "127.0.0.10", false},
        {"127.0.0.10", "127.0.0.1", false},
        {"127.0.0.1", "", false},
        {"", "127.0.0.1", false},
        {",,", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, CzzStatusPage::allowed(c.list, c.peer)) << "'" << c.list << "' '" << c.peer << "'";
}

namespace {

// A server with every source: static files, vornap as a CGI program, the test
// service library with an ODBC pool of two on SQLite, and the virtual machine
// with a JDBC pool of two.
class StatusPageServerTest : public ::testing::Test
{
protected:
    // The ini text must be complete before server_ is built from it. The files are laid out here,
    // but starting is left to each test, so that a test can check its needs or add to the site
    // first.
    StatusPageServerTest()
        : server_(withOdbcPool(zzJavaIni(zzJavaSection(), 2, "jdbc:sqlite:@DIR@/java.db",
                                         {{"status_url", "/server-status"}})))
    {
        zzLayJavaLib(server_);
        server_.writeFile("htdocs/a.html", std::string(4096, 'a'));
        fs::copy_file(VORNAP_BIN, server_.path("cgi-bin/vornap.cgi"));
        fs::copy_file(TESTSVC_DLL, server_.path("cgi-bin/testsvc.dll"));
    }

    // Static because it runs while server_ is still being initialised. It swaps the first empty
    // pool_connect line for a SQLite connection and a pool size of 2; if the ini has no such line,
    // find gives npos and replace throws std::out_of_range.
    static std::string withOdbcPool(std::string ini)
    {
        // The newline is part of the search text, so a pool_connect that already has a value is
        // not matched.
        const std::string empty = "pool_connect=\n";
        return ini.replace(ini.find(empty), empty.size(),
                           "pool_connect=DRIVER=" + zzSqliteOdbcDriver() + ";Database=@DIR@/shop.db\npool_size=2\n");
    }

    // Sends no Accept header of its own and expects the Prometheus text, unlike the browser test
    // below, which asks for text/html. The checks do not stop the test, so a wrong reply also
    // shows up as samples missing from the result.
    Parsed scrape()
    {
        CzzTestServer::Reply r = server_.get("/server-status");
        EXPECT_EQ(200, r.status);
        EXPECT_EQ("text/plain; version=0.0.4", r.header("content-type"));
        return parse(r.body);
    }

    CzzTestServer server_;
};

}  // namespace

TEST_F(StatusPageServerTest, EveryCountIsExactAfterAKnownMixOfRequests)
{
    // An empty driver name would leave the ODBC pool without a usable connection string, so the
    // test ends here with a clear message instead of failing later on counts.
    ASSERT_FALSE(zzSqliteOdbcDriver().empty()) << "SQLite ODBC driver (Debian libsqliteodbc) not found";
    ASSERT_TRUE(server_.start());
    struct Request
    {
        std::string path;
        std::string method;
        int status;
    };
    // Twelve requests: four static, three cgi, two native and three java. The expected counts
    // further down are tallied from this table, so a row added here changes them too.
    const Request mix[] = {
        {"/a.html", "GET", 200},
        {"/a.html", "GET", 200},
        {"/a.html", "HEAD", 200},
        {"/missing.html", "GET", 404},
        {"/cgi-bin/vornap.cgi?test=1", "GET", 200},
        {"/cgi-bin/vornap.cgi?test=2", "GET", 200},
        // A program that is not there counts under the route it was going to.
        {"/cgi-bin/missing.cgi?x=1", "GET", 404},
        {"/cgi-bin/testsvc.dll?id=7", "GET", 200},
        {"/cgi-bin/testsvc.dll?service=fail", "GET", 500},
        {"/cgi-bin/kestotest.Probe.class?n=2", "GET", 200},
        {"/cgi-bin/kestotest.Refuses.class?a=1", "GET", 500},
        {"/cgi-bin/kestotest.Refuses.class?a=2", "GET", 500},
    };
    // ASSERT rather than EXPECT, because one unexpected status would make every later comparison
    // misleading.
    for (const Request& r : mix)
        ASSERT_EQ(r.status, server_.get(r.path, {}, r.method).status) << r.method << " " << r.path;
    // The status URL's own answers, the refused one among them, count nowhere.
    auto refused = server_.curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.2",
                                 server_.url("/server-status")});
    EXPECT_EQ("403", refused.output);
    // The result is dropped: this scrape is here so that the next one can show that it was not
    // counted.
    scrape();

    // The worker that answered the last request may still be ending.
    Parsed p = scrape();
    // Waits at most 100 times 20 ms, about two seconds. Scraping again does not disturb the other
    // counts, because requests to the status URL are left out of them, and the gauge can reach 0
    // although a scrape is itself being served.
    for (int i = 0; i < 100 && p.at("kesto_workers_busy{}") != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p = scrape();
    }
    // Each duration count is the sum of its source's status classes, for example static 3 + 1 = 4.
    // The five sessions are the two native and three java calls, failed ones included.
    const std::map<std::string, double> expected = {
        {"kesto_requests_total{code=2xx,source=static}", 3},
        {"kesto_requests_total{code=4xx,source=static}", 1},
        {"kesto_requests_total{code=5xx,source=static}", 0},
        {"kesto_requests_total{code=2xx,source=cgi}", 2},
        {"kesto_requests_total{code=4xx,source=cgi}", 1},
        {"kesto_requests_total{code=2xx,source=native}", 1},
        {"kesto_requests_total{code=5xx,source=native}", 1},
        {"kesto_requests_total{code=2xx,source=java}", 1},
        {"kesto_requests_total{code=5xx,source=java}", 2},
        {"kesto_requests_total{code=3xx,source=java}", 0},
        {"kesto_request_duration_seconds_count{source=static}", 4},
        {"kesto_request_duration_seconds_count{source=cgi}", 3},
        {"kesto_request_duration_seconds_count{source=native}", 2},
        {"kesto_request_duration_seconds_count{source=java}", 3},
        {"kesto_request_duration_seconds_bucket{le=+Inf,source=java}", 3},
        {"kesto_workers_busy{}", 0},
        {"kesto_workers_max{}", 100},
        // Each service call without a cookie made a session.
        {"kesto_sessions{}", 5},
        {"kesto_sessions_created_total{}", 5},
        {"kesto_pool_connections{pool=odbc,state=lent}", 0},
        {"kesto_pool_connections{pool=odbc,state=free}", 2},
        {"kesto_pool_waits_total{pool=odbc}", 0},
        {"kesto_pool_failures_total{pool=odbc}", 0},
        {"kesto_pool_connections{pool=jdbc,state=lent}", 0},
        {"kesto_pool_connections{pool=jdbc,state=free}", 2},
        {"kesto_pool_waits_total{pool=jdbc}", 0},
        {"kesto_pool_failures_total{pool=jdbc}", 0},
        {"kesto_memory_budget_bytes{state=limit}", 512.0 * 1024 * 1024},
        {"kesto_cgi_running{}", 0},
        {"kesto_cgi_timeouts_total{}", 0},
    };
    // Exact comparison works for these doubles because all the values are whole numbers small
    // enough to be held without rounding.
    for (const auto& [sample, value] : expected)
        EXPECT_EQ(value, p.at(sample)) << sample;
    EXPECT_GT(p.at("kesto_uptime_seconds{}"), 0);
    EXPECT_GT(p.at("kesto_memory_budget_bytes{state=used}"), 0);  // this very request's bytes
    bool version = false;
    // The version text is not known here, so the sample is found by its prefix: rfind with
    // position 0 matches at the start of the name only.
    for (const auto& [sample, value] : p.values)
        version |= sample.rfind("kesto_build_info{version=", 0) == 0 && value == 1;
    EXPECT_TRUE(version);

    // The bytes are those the access log has for the same replies.
    double bytes = 0;
    // The groups are the method, the path, the status and the byte count of a log entry.
    const std::regex line(R"re("(\S+) (\S+) [^"]*" (\d+) (\d+) )re");
    for (const std::string& entry : server_.accessLog()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(entry, m, line)) << entry;
        // The log also lists the scrapes and the refused request, which the byte counter leaves
        // out, so they must be skipped for the sums to agree.
        if (m[2] != "/server-status")
            bytes += std::stod(m[4]);
    }
    EXPECT_EQ(bytes, p.at("kesto_sent_bytes_total{}"));
}

TEST_F(StatusPageServerTest, ABrowserGetsTheNumbersAsAPage)
{
    ASSERT_TRUE(server_.start());
    ASSERT_EQ(200, server_.get("/a.html").status);
    // The query shows that the status URL is recognised by its path alone, and the Accept header
    // is what selects the HTML form.
    CzzTestServer::Reply r = server_.get("/server-status?x", {"Accept: text/html,application/xhtml+xml,*/*;q=0.8"});
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("text/html", r.header("content-type"));
    // The fragment ends before the mean duration, which differs from run to run.
    EXPECT_NE(r.body.find("<tr><th>static</th><td>1</td><td>0</td><td>0</td><td>0</td>"), std::string::npos)
        << r.body;
    // No service has been called yet, but both pooled connections already count as free.
    EXPECT_NE(r.body.find("<tr><th>odbc pool</th><td>0 lent, 2 free, 0 waits, 0 failures</td></tr>"),
              std::string::npos) << r.body;
    // Lines with "# TYPE" belong to the Prometheus text, so none may appear in the page.
    EXPECT_EQ(r.body.find("# TYPE"), std::string::npos);
}

// With no status_url set, the path is served from htdocs like any other, and no other URL such as
// /metrics takes over the role.
TEST(StatusPageOff, WithoutStatusUrlTheUrlIsAnOrdinaryFile)
{
    CzzTestServer server;
    server.writeFile("htdocs/server-status", "mine");
    ASSERT_TRUE(server.start());
    EXPECT_EQ("mine", server.get("/server-status").body);
    EXPECT_EQ(404, server.get("/metrics").status);
}
