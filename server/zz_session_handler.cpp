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
#include <utility>
#include <vector>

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
    // The GlobalAlloc blocks that views of requests still running began with,
    // each with the number of those requests; a block that is no longer the
    // record's is freed when its number reaches 0.
    std::vector<std::pair<void*, int>> held;
    bool returned;   // has had more than its first request
    uint64_t made;   // order of creation
};
// Standard layout is what makes a pointer to the first member convertible to one to the whole
// entry, as entryOf() needs.
static_assert(std::is_standard_layout_v<CzzSessionEntry>);

// Guarded by CzzLocks::session(). Never destroyed: request threads may still
// use it while the process ends.
std::map<std::string, std::unique_ptr<CzzSessionEntry>>& g_sessions =
    *new std::map<std::string, std::unique_ptr<CzzSessionEntry>>;
// Sessions made since the start, guarded likewise; the order of creation.
uint64_t g_made = 0;
std::atomic<JavaVM*> g_jvm{nullptr};
std::atomic<CzzSessionHandler::JavaRelease> g_javaRelease{nullptr};

// Cuts the text to leave room for a zero byte: "abcdefgh" in a field of 8 is stored as "abcdefg".
// Clearing the rest removes what a longer earlier value left behind.
void copyField(char* field, size_t size, const std::string& text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

// False when the data stays (a Java reference without a release function, or
// a kind that names nothing to free).
bool freeData(int kind, void* data)
{
    if (!data)
        return true;
    if (kind == 0) {
        GlobalFree(data);
        return true;
    }
    if (kind == 1) {
        CzzSessionHandler::JavaRelease release = g_javaRelease.load();
        if (!release)
            return false;
        release(g_jvm.load(), data);
        return true;
    }
    return false;
}

void freeUserData(CzzSessionRecord& record)
{
    if (freeData(record.kind, record.userData))
        record.userData = nullptr;
}

std::vector<std::pair<void*, int>>::iterator findHeld(CzzSessionEntry& entry, void* block)
{
    return std::find_if(entry.held.begin(), entry.held.end(),
                        [block](const std::pair<void*, int>& h) { return h.first == block; });
}

// Data that stopped being the record's: freed now unless a request still holds it.
void retire(CzzSessionEntry& entry, void* data)
{
    if (data && findHeld(entry, data) == entry.held.end())
        freeData(entry.record.kind, data);
}

// Valid only for a record inside a table entry. A request's view is a bare copy with no entry
// around it and must never come here.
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
        entry->made = ++g_made;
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
    CzzSessionEntry* entry = entryOf(record);
    // Only a GlobalAlloc block is counted: a Java reference is replaced on the
    // record itself, under this lock (withRecord).
    if (view && record->kind == 0 && record->userData) {
        auto held = findHeld(*entry, record->userData);
        if (held == entry->held.end())
            entry->held.emplace_back(record->userData, 1);
        else
            ++held->second;
    }
    ++entry->users;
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
    // The later replacement wins; what it replaces goes once no request holds it.
    if (userData != handed && userData != record->userData) {
        void* replaced = record->userData;
        record->userData = userData;
        retire(*entry, replaced);
    }
    auto held = handed ? findHeld(*entry, handed) : entry->held.end();
    if (held != entry->held.end() && --held->second == 0) {
        entry->held.erase(held);
        if (handed != record->userData)
            freeData(record->kind, handed);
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
    // Ownership moves out before the erase, which would otherwise destroy an entry that running
    // requests still point to.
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
        // The comparison is strict: with a timeout of 60 and a last access at 1000, the session
        // stays at 1060 and goes at 1061. lastAccess is set when a request begins, not when it
        // ends.
        if (entry.users == 0 && now - entry.record.lastAccess > timeout) {
            log.log(kDebug, 0, __LINE__, kFile, "Session %s timed out, removing it", it->first.c_str());
            freeUserData(entry.record);
            // erase() returns the next element; advancing the erased iterator instead would be
            // undefined.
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

uint64_t CzzSessionHandler::created()
{
    CzzLockGuard guard(CzzLocks::session());
    return g_made;
}

void CzzSessionHandler::setJavaRelease(JavaRelease release) { g_javaRelease.store(release); }

JavaVM* CzzSessionHandler::javaVm() { return g_jvm.load(); }

void CzzSessionHandler::setJavaVm(JavaVM* jvm) { g_jvm.store(jvm); }

// Stores the virtual machine at construction, before the thread can sweep, because freeing a Java
// session's user data passes it to the release function.
CzzSessionThread::CzzSessionThread(JavaVM* jvm) { CzzSessionHandler::setJavaVm(jvm); }

void CzzSessionThread::run()
{
    log_.log(kDebug, 0, __LINE__, kFile, "Starting session thread");
    int timeout = 0;
    try {
        // Read once, so the pause and the idle limit keep this value for the thread's whole life.
        timeout = getConfig().session_timeout();
    } catch (const CzzException& e) {
        log_.log(4, e.code(), __LINE__, kFile, "Session thread ends, no session_timeout: %s", e.text().c_str());
        clearRunning();
        return;
    }
    // A timeout below one second would sweep without a pause; the longest
    // pause Sleep takes is some 49 days.
    const DWORD pause = static_cast<DWORD>(std::clamp(timeout, 1, 4000000)) * 1000u;
    // The stop request is looked at once per round, so a stop during the sleep takes effect after
    // that pause and one more sweep.
    while (!stopRequested()) {
        log_.log(kDebug, 0, __LINE__, kFile, "Session thread sleeping");
        Sleep(pause);
        CzzSessionHandler::sweep(timeout, static_cast<int64_t>(std::time(nullptr)));
    }
    clearRunning();
}
