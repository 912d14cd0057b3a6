#include "server/zz_session_handler.h"

#include "base/zz_exception.h"
#include "base/zz_lock.h"
#include "platform/zz_module.h"
#include "platform/zz_threads.h"
#include "server/zz_server_config.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

namespace
{
const char* const kFile = "zz_session_handler";
enum { kDebug = 0, kInfo = 2 };

// A record with the count of requests that hold it. The record comes first,
// so a record pointer handed out is also its entry's.
struct CzzSessionEntry
{
    CzzSessionRecord record;
    int users;
    bool loggedOut;  // out of the table, freed by its last release
    bool returned;   // has had more than its first request
    uint64_t made;   // order of creation
};
static_assert(std::is_standard_layout_v<CzzSessionEntry>);

// Guarded by CzzLocks::session(). Never destroyed: request threads may still
// use it while the process ends.
std::map<std::string, std::unique_ptr<CzzSessionEntry>>& g_sessions =
    *new std::map<std::string, std::unique_ptr<CzzSessionEntry>>;
std::atomic<JavaVM*> g_jvm{nullptr};
std::atomic<CzzSessionHandler::JavaRelease> g_javaRelease{nullptr};

void copyField(char* field, size_t size, const std::string& text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

void freeUserData(CzzSessionRecord& record)
{
    if (!record.userData)
        return;
    if (record.kind == 0) {
        GlobalFree(record.userData);
    } else if (record.kind == 1) {
        CzzSessionHandler::JavaRelease release = g_javaRelease.load();
        if (!release)
            return;
        release(g_jvm.load(), record.userData);
    } else {
        return;
    }
    record.userData = nullptr;
}

CzzSessionEntry* entryOf(CzzSessionRecord* record) { return reinterpret_cast<CzzSessionEntry*>(record); }

// Under the lock, in a full table: the oldest session of a client that never
// came back, which no request holds, or end().
std::map<std::string, std::unique_ptr<CzzSessionEntry>>::iterator abandonedSession()
{
    auto oldest = g_sessions.end();
    for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it) {
        const CzzSessionEntry& entry = *it->second;
        if (entry.users == 0 && !entry.returned && (oldest == g_sessions.end() || entry.made < oldest->second->made))
            oldest = it;
    }
    return oldest;
}

// The table's holder, made once: a holder per call would take the shared log
// lock on every request. Never destroyed, as the table.
const CzzLog& sessionLog()
{
    static const CzzLog* log = new CzzLog;
    return *log;
}
}  // namespace

CzzSessionRecord* CzzSessionHandler::RequestSession(const std::string& id, const std::string& userName,
                                                     const std::string& address, void* connection, int level,
                                                     int kind, CzzSessionRecord* view, bool onlyExisting)
{
    static uint64_t made = 0;  // guarded by the session lock
    const CzzLog& log = sessionLog();
    CzzLockGuard guard(CzzLocks::session());
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    log.log(kInfo, 0, __LINE__, kFile, "Request for a session (%d)", static_cast<int>(g_sessions.size()));
    // The table is keyed by what the record can hold.
    const std::string key = id.substr(0, sizeof(CzzSessionRecord::id) - 1);
    auto it = g_sessions.find(key);
    CzzSessionRecord* record;
    if (it == g_sessions.end()) {
        if (onlyExisting)
            return nullptr;
        // A flood of new sessions displaces only its own: a session that came
        // back is kept.
        if (static_cast<int>(g_sessions.size()) >= getConfig().session_size()) {
            auto abandoned = abandonedSession();
            if (abandoned == g_sessions.end())
                throw CzzLogException(__LINE__, kFile, 4100, "Maximum number of users reached");
            log.log(kDebug, 0, __LINE__, kFile, "Session %s gives way to a new one", abandoned->first.c_str());
            freeUserData(abandoned->second->record);
            g_sessions.erase(abandoned);
        }
        auto entry = std::make_unique<CzzSessionEntry>();
        std::memset(&entry->record, 0, sizeof entry->record);
        entry->users = 0;
        entry->loggedOut = false;
        entry->returned = false;
        entry->made = ++made;
        record = &entry->record;
        copyField(record->id, sizeof record->id, key);
        record->kind = kind;
        g_sessions.emplace(key, std::move(entry));
        log.log(kDebug, 0, __LINE__, kFile, "Created session %s", key.c_str());
    } else {
        record = &it->second->record;
        it->second->returned = true;
        log.log(kDebug, 0, __LINE__, kFile, "Updated session %s", key.c_str());
    }
    copyField(record->user, sizeof record->user, userName);
    copyField(record->address, sizeof record->address, address);
    record->lastAccess = now;
    record->level = level;
    record->connection = connection;
    record->sessionCount = static_cast<int32_t>(g_sessions.size());
    record->inUse = 1;
    ++entryOf(record)->users;
    if (view)
        *view = *record;
    return record;
}

void CzzSessionHandler::ReleaseSession(CzzSessionRecord* record) { ReleaseSession(record, nullptr, nullptr); }

void CzzSessionHandler::ReleaseSession(CzzSessionRecord* record, void* handed, void* userData)
{
    if (!record)
        return;
    CzzLockGuard guard(CzzLocks::session());
    CzzSessionEntry* entry = entryOf(record);
    if (userData != handed) {
        if (record->userData == handed) {
            record->userData = userData;
        } else {
            CzzSessionRecord lost = *record;
            lost.userData = userData;
            freeUserData(lost);
        }
    }
    if (--entry->users > 0)
        return;
    record->inUse = 0;
    if (entry->loggedOut) {
        freeUserData(*record);
        delete entry;
    }
}

void CzzSessionHandler::LogoutSession(const std::string& id)
{
    const CzzLog& log = sessionLog();
    CzzLockGuard guard(CzzLocks::session());
    log.log(kDebug, 0, __LINE__, kFile, "Loging out session %s", id.c_str());
    auto it = g_sessions.find(id);
    if (it == g_sessions.end())
        return;
    std::unique_ptr<CzzSessionEntry> entry = std::move(it->second);
    g_sessions.erase(it);
    if (entry->users > 0) {
        entry->loggedOut = true;
        (void)entry.release();  // the last ReleaseSession deletes it
        return;
    }
    freeUserData(entry->record);
}

void CzzSessionHandler::sweep(int timeout, int64_t now)
{
    const CzzLog& log = sessionLog();
    CzzLockGuard guard(CzzLocks::session());
    log.log(kDebug, 0, __LINE__, kFile, "Checking session timeouts (sessions=%d)", static_cast<int>(g_sessions.size()));
    for (auto it = g_sessions.begin(); it != g_sessions.end();) {
        CzzSessionEntry& entry = *it->second;
        if (entry.users == 0 && now - entry.record.lastAccess > timeout) {
            log.log(kDebug, 0, __LINE__, kFile, "Session %s timed out, removing it", it->first.c_str());
            freeUserData(entry.record);
            it = g_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

int CzzSessionHandler::count()
{
    CzzLockGuard guard(CzzLocks::session());
    return static_cast<int>(g_sessions.size());
}

void CzzSessionHandler::setJavaRelease(JavaRelease release) { g_javaRelease.store(release); }

JavaVM* CzzSessionHandler::javaVm() { return g_jvm.load(); }

void CzzSessionHandler::setJavaVm(JavaVM* jvm) { g_jvm.store(jvm); }

CzzSessionThread::CzzSessionThread(JavaVM* jvm) { CzzSessionHandler::setJavaVm(jvm); }

void CzzSessionThread::run()
{
    log_.log(kDebug, 0, __LINE__, kFile, "Starting session thread");
    int timeout = 0;
    try {
        timeout = getConfig().session_timeout();
    } catch (const CzzException& e) {
        log_.log(4, e.code(), __LINE__, kFile, "Session thread ends, no session_timeout: %s", e.text().c_str());
        clearRunning();
        return;
    }
    // A timeout below one second would sweep without a pause; the longest
    // pause Sleep takes is some 49 days.
    const DWORD pause = static_cast<DWORD>(std::clamp(timeout, 1, 4000000)) * 1000u;
    while (!stopRequested()) {
        log_.log(kDebug, 0, __LINE__, kFile, "Session thread sleeping");
        Sleep(pause);
        CzzSessionHandler::sweep(timeout, static_cast<int64_t>(std::time(nullptr)));
    }
    clearRunning();
}
