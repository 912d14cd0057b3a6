// Native (".dll") services, and what they share with Java services.
#include "server/zz_worker_thread.h"

#include "base/zz_memory_budget.h"

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "cgi/zz_cgi.h"
#include "inet/zz_http_request.h"
#include "platform/zz_module.h"
#include "server/zz_db.h"
#include "server/zz_db_pool.h"
#include "server/zz_library.h"
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"
#include "server/zz_service_sdk.h"
#include "server/zz_session_cookie.h"
#include "server/zz_session_handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace
{
const char* const kFile = "zz_worker_thread";
const int kArea = 1024;
// Every variable costs two areas: beyond this many a small request could ask
// for gigabytes. The decoding stops at the first name beyond it.
const size_t kMaxVariables = 4096;
// What a decoded variable costs beyond the bytes of its name and value: its
// node in the map and the blocks of two texts.
const int64_t kVariableCost = 256;

// The most the decoding of query can take at any moment: the decoded segment,
// its name and value before they replace a known one (at most the longest
// segment each), and at most kMaxVariables variables of two such texts (a name
// without "=" is its own value), never more than twice the query.
int64_t decodingBound(const std::string& query)
{
    size_t longest = 0;
    for (size_t at = 0;;) {
        const size_t end = query.find('&', at);
        longest = std::max(longest, (end == std::string::npos ? query.size() : end) - at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    const int64_t n = static_cast<int64_t>(query.size());
    const int64_t l = static_cast<int64_t>(longest);
    const int64_t most = static_cast<int64_t>(std::min(query.size(), kMaxVariables)) + 1;
    return 3 * l + std::min(2 * n, 2 * static_cast<int64_t>(kMaxVariables) * l) + most * kVariableCost;
}

// Grows held by bytes, against the server's memory budget; what the budget
// cannot give fails the call as a reply beyond it does.
void holdCallMemory(const CzzLog& log, CzzMemoryClaim& held, const std::string& script, int64_t bytes)
{
    if (held.growTo(held.bytes() + bytes))
        return;
    log.log(4, 0, __LINE__, kFile, "Variables of service %s do not fit the server's memory_mb", script.c_str());
    throw CzzException(__LINE__, kFile, 500, "Internal server error");
}

// By CzzLibrary::cacheKey; guarded by CzzLocks::worker(); the libraries live
// until the process ends.
std::map<std::string, std::unique_ptr<CzzLibrary>>& libraryCache()
{
    static auto* libraries = new std::map<std::string, std::unique_ptr<CzzLibrary>>;
    return *libraries;
}

// The names as asked that found a library, so that a call by a known name
// asks the file system nothing; guarded by CzzLocks::worker(). Bounded: names
// beyond it are found by their file each time.
const size_t kKnownNames = 256;
std::map<std::string, CzzLibrary*>& knownNames()
{
    static auto* names = new std::map<std::string, CzzLibrary*>;
    return *names;
}

// A connection lent for one call. It goes back to the pool when the call is
// done with it; one whose transaction was left open by a failure after the
// service ran is rolled back first, so the next borrower does not inherit it.
class CzzConnectionLoan
{
public:
    explicit CzzConnectionLoan(CzzDbPool* pool) : pool_(pool), db_(pool ? pool->getConnection() : nullptr) {}
    ~CzzConnectionLoan() { giveBack(); }
    CzzConnectionLoan(const CzzConnectionLoan&) = delete;
    CzzConnectionLoan& operator=(const CzzConnectionLoan&) = delete;

    CzzDb* db() const { return db_; }
    void used() { open_ = true; }
    void commit()
    {
        if (db_)
            db_->Commit();
        open_ = false;
    }
    void rollback()
    {
        if (db_)
            db_->Rollback();
        open_ = false;
    }
    void giveBack()
    {
        if (!db_)
            return;
        if (open_) {
            try {
                db_->Rollback();
            } catch (const CzzException&) {
            }
        }
        pool_->releaseConnection(db_->identity());
        db_ = nullptr;
    }

private:
    CzzDbPool* pool_;
    CzzDb* db_;
    bool open_ = false;
};

// The service's output block, freed with GlobalFree.
struct CzzOutputBlock
{
    void* data = nullptr;
    int32_t length = 0;
    ~CzzOutputBlock()
    {
        if (data)
            GlobalFree(data);
    }
};

// The argument vector: one 1024-byte area per text, and a null after the last.
class CzzServiceArguments
{
public:
    // What the vector of so many variables takes.
    static int64_t bytesFor(size_t variables)
    {
        const size_t count = 2 * variables + 1;
        return static_cast<int64_t>(count * kArea + (count + 1) * sizeof(char*));
    }

    CzzServiceArguments(const std::string& script, const std::map<std::string, std::string>& variables)
    {
        // Checked before anything is allocated.
        if (script.size() >= kArea - 1)
            tooLong(702, script.size());
        for (const auto& [name, value] : variables) {
            if (name.size() >= kArea - 1)
                tooLong(710, name.size());
            if (value.size() >= kArea)
                tooLong(715, value.size());
        }
        const size_t count = 2 * variables.size() + 1;
        areas_.reset(new char[count * kArea]);
        argv_.reserve(count + 1);
        add(script.data(), script.size());
        for (const auto& [name, value] : variables) {
            char* area = next();
            area[0] = '-';
            std::memcpy(area + 1, name.data(), name.size());
            area[name.size() + 1] = '\0';
            add(value.data(), value.size());
        }
        argv_.push_back(nullptr);
    }

    int32_t argc() const { return static_cast<int32_t>(argv_.size() - 1); }
    char** argv() { return argv_.data(); }

private:
    [[noreturn]] static void tooLong(int line, size_t length)
    {
        throw CzzLogException(line, kFile, 500, zzFormat("Parameter too long (%d)", static_cast<int>(length)));
    }
    char* next()
    {
        char* area = areas_.get() + argv_.size() * kArea;
        argv_.push_back(area);
        return area;
    }
    void add(const char* text, size_t length)
    {
        char* area = next();
        std::memcpy(area, text, length);
        area[length] = '\0';
    }

    std::unique_ptr<char[]> areas_;
    std::vector<char*> argv_;
};
}  // namespace

namespace
{
// The connection lent to the service call running on this thread. The
// record's connection field cannot serve: two requests of one session share
// the record, and the later one overwrites the field while the first runs.
thread_local const CzzDb* t_callConnection = nullptr;

class CzzCallConnection
{
public:
    explicit CzzCallConnection(const CzzDb* db) { t_callConnection = db; }
    ~CzzCallConnection() { t_callConnection = nullptr; }
};
}  // namespace

// Declared in the service SDK.
extern "C" void* zzOdbcConnection(const CzzSessionRecord* session)
{
    if (!session || !t_callConnection)
        return nullptr;
    return t_callConnection->handle();
}

std::map<std::string, std::string> CzzWorkerThread::serviceVariables(const std::string& script,
                                                                    const std::string& query, std::string& entry,
                                                                    CzzMemoryClaim& held)
{
    // Decoded as a GET's query string whatever the method: a POST's body is its
    // query string. An empty one is as unset, as the system's environment has it.
    std::map<std::string, const char*> environment{{"REQUEST_METHOD", "GET"}};
    if (!query.empty())
        environment.emplace("QUERY_STRING", query.c_str());
    // Claimed before it is decoded, then only what the variables keep.
    const int64_t base = held.bytes();
    holdCallMemory(log_, held, script, decodingBound(query));
    CzzCgi cgi(environment, kMaxVariables);
    if (cgi.cutShort())
        throw CzzLogException(__LINE__, kFile, 500,
                              zzFormat("Too many parameters (%d)", static_cast<int>(kMaxVariables + 1)));
    std::map<std::string, std::string> variables = cgi.takeVariables();
    int64_t kept = 0;
    for (const auto& [name, value] : variables)
        kept += kVariableCost + static_cast<int64_t>(name.size() + value.size());
    held.shrinkTo(base + kept);
    auto service = variables.find("service");
    entry = service == variables.end() ? std::string("execute") : service->second;
    return variables;
}

bool CzzWorkerThread::logoutCheck(const std::string& sessionId)
{
    if (m_request->url().find("logout") == std::string::npos)
        return false;
    CzzSessionHandler::LogoutSession(sessionId);
    serveFile(getConfig().logout_redirect_url());
    return true;
}

std::string CzzWorkerThread::askedSessionId()
{
    const std::string& header = m_request->headerValue("cookie");
    if (header.empty())
        return std::string();
    const CzzSessionCookie cookie(header);
    return CzzSessionCookie::isSessionId(cookie.getValue()) ? cookie.getValue() : std::string();
}

bool CzzWorkerThread::requestSession(std::optional<CzzSessionUse>& session, std::unique_ptr<CzzSessionCookie>& cookie,
                                     const std::string& asked, void* connection, int level, int kind)
{
    // An id the table does not hold (chosen by the client, or of a session
    // swept or on another instance) is no session of this client's: a new
    // one gets a new id, so that nobody can choose another's.
    if (!asked.empty()) {
        session.emplace(asked, m_userName, m_peerAddress, connection, level, kind, true);
        if (session->held())
            return false;
    }
    cookie = std::make_unique<CzzSessionCookie>(CzzSessionCookie::kName, "/", getConfig().session_cookie_secure());
    session.emplace(cookie->getValue(), m_userName, m_peerAddress, connection, level, kind);
    return true;
}

CzzLibrary& CzzWorkerThread::getLibrary(const std::string& script)
{
    log_.log(0, 0, 1398, kFile, "Trying to access library: %s", script.c_str());
    {
        CzzLockGuard guard(CzzLocks::worker());
        auto known = knownNames().find(script);
        if (known != knownNames().end()) {
            log_.log(0, 0, 1416, kFile, "Library: %s was in the cache", script.c_str());
            return *known->second;
        }
    }
    // Found before the lock that every service call takes: it asks the file system.
    const std::string key = CzzLibrary::cacheKey(script);
    CzzLockGuard guard(CzzLocks::worker());
    auto& cache = libraryCache();
    auto it = cache.find(key);
    CzzLibrary* library;
    if (it != cache.end()) {
        log_.log(0, 0, 1416, kFile, "Library: %s was in the cache", script.c_str());
        library = it->second.get();
    } else {
        auto loaded = std::make_unique<CzzLibrary>(script);
        library = loaded.get();
        cache.emplace(key, std::move(loaded));
    }
    if (knownNames().size() < kKnownNames)
        knownNames().emplace(script, library);
    return *library;
}

void CzzWorkerThread::callDllService(const std::string& script, const std::string& query)
{
    try {
        m_peerAddress = m_request->peerAddress();
        std::string entry;
        // The variables and the arguments made of them count against the
        // server's memory until the call is done.
        CzzMemoryClaim callMemory;
        const std::map<std::string, std::string> variables = serviceVariables(script, query, entry, callMemory);

        CzzLibrary& library = getLibrary(script);
        const CzzServiceEntry function = reinterpret_cast<CzzServiceEntry>(library.resolve(entry));

        // Declared in the reverse of the clean-up order: session, connection,
        // cookie, output.
        CzzOutputBlock output;
        std::unique_ptr<CzzSessionCookie> cookie;
        const std::string asked = askedSessionId();
        if (logoutCheck(asked))
            return;

        // While the hold lives the stop leaves the pool alone. It ends before
        // the reply is sent: a slow reader must not hold up the stop.
        std::optional<CzzServiceHold> hold(std::in_place, script + "!" + entry);
        CzzConnectionLoan connection(hold->pool());
        const int level = getConfig().admin(m_userName);
        std::optional<CzzSessionUse> use;
        const bool newCookie = requestSession(use, cookie, asked, connection.db(), level, 0);
        CzzSessionUse& session = *use;
        // console.dll gets no connection; the one lent still ends its transaction below.
        const bool console = script == "console.dll";
        if (console)
            session.record()->connection = nullptr;

        holdCallMemory(log_, callMemory, script, CzzServiceArguments::bytesFor(variables.size()));
        CzzServiceArguments arguments(script, variables);
        char errorText[kArea] = {};
        log_.log(0, 0, 723, kFile, "Calling: %s!%s()", script.c_str(), entry.c_str());
        connection.used();
        CzzCallConnection callConnection(console ? nullptr : connection.db());
        // A session that a Java service made holds a Java reference: the
        // library sees no user data, and what it leaves there is freed.
        CzzSessionRecord* record = session.record();
        void* const javaData = record->kind != 0 ? record->userData : nullptr;
        if (record->kind != 0)
            record->userData = nullptr;
        const int32_t result = function(record, arguments.argc(), arguments.argv(), &output.data, &output.length,
                                        errorText, kArea);
        if (record->kind != 0) {
            if (record->userData)
                GlobalFree(record->userData);
            record->userData = javaData;
        }
        log_.log(0, 0, 725, kFile, "%s!%s() returned: %d", script.c_str(), entry.c_str(), result);
        errorText[kArea - 1] = '\0';

        // A length the block cannot hold is never read: the call counts as failed.
        const bool badLength =
            output.data && (output.length < 0 || static_cast<size_t>(output.length) > GlobalSize(output.data));
        if (result != 0 || badLength) {
            log_.log(0, 0, 737, kFile, "Rollback transaction!");
            connection.rollback();
            if (badLength)
                throw CzzLogException(__LINE__, kFile, 500,
                                      zzFormat("'%s' gave an answer of %d bytes in a block of %ld", script.c_str(),
                                               static_cast<int>(output.length),
                                               static_cast<long>(GlobalSize(output.data))));
            if (!output.data)
                throw CzzLogException(743, kFile, 500,
                                      zzFormat("'%s' reported error %d) %s", script.c_str(), result, errorText));
        } else {
            log_.log(0, 0, 747, kFile, "Commiting transaction!");
            connection.commit();
            if (!output.data)
                throw CzzLogException(754, kFile, 500, zzFormat("'%s' gave no answer", script.c_str()));
        }
        // The call is done: a slow client must not keep the connection from
        // other requests while its reply is sent, and the session's next
        // request must find what this one kept, however soon it comes.
        connection.giveBack();
        session.release();
        hold.reset();
        CzzMemoryClaim held;
        holdServiceOutput(held, script, output.length);
        replyFromOutput(static_cast<const char*>(output.data), output.length,
                        newCookie ? cookie->toHeader() : std::string(), 816);
    } catch (const CzzException&) {
        throw;
    } catch (...) {
        throw CzzLogException(861, kFile, 500, "Undefined error");
    }
}
