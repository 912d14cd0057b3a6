// The session table in this process: creation, update, the full table, users
// counted beside the record, logout of a session in use, the sweep's bound,
// user data release, and many threads at once.
#include "base/zz_exception.h"
#include "platform/zz_module.h"
#include "server/zz_server_config.h"
#include "server/zz_session_handler.h"
#include "tests/support/zz_temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The table and the configuration are shared by the whole process, so the settings are made once
// for the suite and the table is cleared around each test.
class SessionHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so that the folder and its file outlast this function.
        static CzzTempDir folder;
        // Three places are few enough for the tests to fill the table.
        folder.write("kesto.ini", "[session]\nsession_size=3\nsession_timeout=60\n");
        CzzServerConfig::setProgramFolder(folder.dir());
    }
    // Every test starts and ends with an empty table.
    void SetUp() override { CzzSessionHandler::sweep(-1, INT64_MAX / 2); }
    // A timeout of -1 also removes sessions still held, which a timeout of 0 or more spares. Tests
    // rely on this when they leave their requests unreleased.
    void TearDown() override { CzzSessionHandler::sweep(-1, INT64_MAX / 2); }

    // Takes a hold on the session, which lasts until ReleaseSession() or the clearing in
    // TearDown(). The returned record is the shared one, so two requests of one id get the same
    // pointer.
    static CzzSessionRecord* request(const std::string& id, const std::string& user = "", int kind = 0)
    {
        return CzzSessionHandler::RequestSession(id, user, "10.0.0.1", nullptr, 2, kind);
    }
};

TEST_F(SessionHandlerTest, NewSessionIsFilledAndALaterRequestUpdatesIt)
{
    // Only the address counts; the record keeps the pointer as it was given.
    int connection = 0;
    CzzSessionRecord* r = CzzSessionHandler::RequestSession("abc", "anna", "10.1.2.3", &connection, 5, 0);
    EXPECT_STREQ(r->id, "abc");
    EXPECT_STREQ(r->user, "anna");
    EXPECT_STREQ(r->address, "10.1.2.3");
    EXPECT_EQ(r->level, 5);
    EXPECT_EQ(r->connection, &connection);
    EXPECT_EQ(r->inUse, 1);
    EXPECT_EQ(r->sessionCount, 1);
    EXPECT_EQ(r->kind, 0);
    EXPECT_EQ(r->userData, nullptr);
    // The clock may move on between the request and this check, so one second of difference is
    // allowed.
    EXPECT_LE(std::abs(r->lastAccess - static_cast<int32_t>(std::time(nullptr))), 1);
    r->userData = GlobalAlloc(GMEM_FIXED, 8);
    CzzSessionHandler::ReleaseSession(r);
    EXPECT_EQ(r->inUse, 0);

    // With a second session in the table, "abc" must be found by its id.
    request("other");
    // Found: user, address, level and connection follow the request; kind and user data stay.
    CzzSessionRecord* again = CzzSessionHandler::RequestSession("abc", "bo", "10.9.9.9", nullptr, 0, 1);
    EXPECT_EQ(again, r);
    EXPECT_STREQ(r->user, "bo");
    EXPECT_STREQ(r->address, "10.9.9.9");
    EXPECT_EQ(r->level, 0);
    EXPECT_EQ(r->connection, nullptr);
    EXPECT_EQ(r->kind, 0);
    EXPECT_NE(r->userData, nullptr);
    // Counts the sessions in the table, not the requests of this one: "abc" and "other" make 2.
    EXPECT_EQ(r->sessionCount, 2);
    // Back to 1 and not 2, because the first request was released above.
    EXPECT_EQ(r->inUse, 1);
}

TEST_F(SessionHandlerTest, FullTableRefusesNewIdsOnly)
{
    request("a");
    request("b");
    request("c");
    try {
        request("d");
        FAIL() << "a fourth session was made";
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 4100);
        EXPECT_EQ(e.text(), "Maximum number of users reached");
    }
    // The refused request left nothing behind, and an id already in the table is still served when
    // it is full.
    EXPECT_EQ(CzzSessionHandler::count(), 3);
    EXPECT_NE(request("b"), nullptr);
}

// A new session in a full table takes the place of the oldest one that had
// only its first request and is not in use; sessions that came back stay.
TEST_F(SessionHandlerTest, FullTableGivesAnAbandonedSessionsPlace)
{
    auto known = [](const std::string& id) {
        return CzzSessionHandler::RequestSession(id, "", "", nullptr, 0, 0, nullptr, true);
    };
    CzzSessionRecord* held = request("held");  // its first request still runs
    CzzSessionHandler::ReleaseSession(request("once"));
    CzzSessionRecord* back = request("back");
    CzzSessionHandler::ReleaseSession(back);
    CzzSessionHandler::ReleaseSession(request("back"));

    CzzSessionRecord* fresh = request("new");  // in the place of "once"
    EXPECT_EQ(known("once"), nullptr);
    try {
        request("more");
        FAIL() << "a session in use or one that came back gave way";
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 4100);
    }
    fresh->userData = GlobalAlloc(GMEM_FIXED, 8);  // freed as it gives way (leak check)
    CzzSessionHandler::ReleaseSession(fresh);
    CzzSessionHandler::ReleaseSession(request("more"));
    EXPECT_EQ(known("new"), nullptr);
    EXPECT_EQ(CzzSessionHandler::count(), 3);
    EXPECT_EQ(known("held"), held);
    EXPECT_EQ(known("back"), back);
    CzzSessionHandler::ReleaseSession(held);
    CzzSessionHandler::ReleaseSession(held);
    CzzSessionHandler::ReleaseSession(back);
}

// An id not in the table gives no record with onlyExisting, and makes nothing.
TEST_F(SessionHandlerTest, OnlyExistingIdsAreFoundWithoutMakingOne)
{
    CzzSessionRecord* known = request("known");
    EXPECT_EQ(CzzSessionHandler::RequestSession("known", "", "", nullptr, 0, 0, nullptr, true), known);
    EXPECT_EQ(CzzSessionHandler::RequestSession("deadbeef", "", "", nullptr, 0, 0, nullptr, true), nullptr);
    EXPECT_EQ(CzzSessionHandler::count(), 1);
    CzzSessionUse none("deadbeef", "", "", nullptr, 0, 0, true);
    EXPECT_FALSE(none.held());
    EXPECT_EQ(CzzSessionHandler::count(), 1);
}

TEST_F(SessionHandlerTest, LongIdsAndFieldsAreCutToTheRecord)
{
    const std::string id(60, 'a');
    CzzSessionRecord* r = CzzSessionHandler::RequestSession(id, std::string(300, 'u'), std::string(80, '1'), nullptr, 0, 0);
    // The id is cut to 39 characters on storing, and the last check finds the same record by that
    // cut form. Long ids that agree in their first 39 characters therefore cannot be told apart.
    EXPECT_EQ(std::string(r->id), id.substr(0, 39));
    EXPECT_EQ(std::string(r->user).size(), 255u);
    EXPECT_EQ(std::string(r->address).size(), 51u);
    EXPECT_EQ(request(id.substr(0, 39)), r);
}

TEST_F(SessionHandlerTest, SweepRemovesOnlyIdleSessionsPastTheTimeout)
{
    CzzSessionRecord* held = request("held");
    CzzSessionRecord* idle = request("idle");
    CzzSessionHandler::ReleaseSession(idle);
    const int64_t last = idle->lastAccess;
    // The idle time must exceed the timeout: exactly 60 seconds keeps the session, 61 removes it.
    CzzSessionHandler::sweep(60, last + 60);
    EXPECT_EQ(CzzSessionHandler::count(), 2);
    CzzSessionHandler::sweep(60, last + 61);
    EXPECT_EQ(CzzSessionHandler::count(), 1);
    // Never swept while a request holds it, however old.
    CzzSessionHandler::sweep(60, last + 100000);
    EXPECT_EQ(CzzSessionHandler::count(), 1);
    EXPECT_STREQ(held->id, "held");
}

TEST_F(SessionHandlerTest, TwoRequestsOfOneSessionKeepItInUseUntilBothRelease)
{
    CzzSessionRecord* first = request("s");
    CzzSessionRecord* second = request("s");
    ASSERT_EQ(first, second);
    CzzSessionHandler::ReleaseSession(first);
    // Two requests made the count 2, so one release leaves 1 and the sweep below must pass the
    // session by.
    EXPECT_EQ(second->inUse, 1);
    CzzSessionHandler::sweep(0, INT64_MAX / 2);
    EXPECT_EQ(CzzSessionHandler::count(), 1);
    CzzSessionHandler::ReleaseSession(second);
    EXPECT_EQ(second->inUse, 0);
}

TEST_F(SessionHandlerTest, EachRequestHasItsOwnView)
{
    CzzSessionUse first("v", "anna", "10.0.0.1", nullptr, 1, 0);
    CzzSessionUse second("v", "bo", "10.0.0.2", nullptr, 2, 0);
    EXPECT_STREQ(first.record()->user, "anna");
    EXPECT_STREQ(second.record()->user, "bo");
    EXPECT_EQ(first.record()->inUse, 1);
    EXPECT_EQ(second.record()->sessionCount, 1);
}

// A block of one int, value, as a service stores it.
void* block(int value)
{
    void* b = GlobalAlloc(GMEM_FIXED, sizeof value);
    std::memcpy(b, &value, sizeof value);
    return b;
}
int valueOf(CzzSessionUse& use)
{
    int value = 0;
    std::memcpy(&value, use.record()->userData, sizeof value);
    return value;
}

// Overlapping requests of one session that replace its block and never free
// one: each block stays readable while a request that found it runs, the later
// release wins, and every block the session no longer needs is freed (the
// sanitizer runs tell a use after free and a leak).
TEST_F(SessionHandlerTest, ReplacedBlocksLiveUntilTheLastRequestHoldingThemReleases)
{
    auto use = [] { return std::make_unique<CzzSessionUse>("grow", "", "", nullptr, 0, 0); };
    auto a = use();
    a->record()->userData = block(1);
    a.reset();

    auto b = use(), c = use();
    EXPECT_EQ(valueOf(*b), 1);
    b->record()->userData = block(2);
    b.reset();
    EXPECT_EQ(valueOf(*c), 1);  // replaced, still c's
    auto d = use();
    EXPECT_EQ(valueOf(*d), 2);
    c->record()->userData = block(3);
    c.reset();  // the later release wins; block 1 is freed
    EXPECT_EQ(valueOf(*d), 2);
    d.reset();  // block 2 is freed with its last holder

    auto e = use();
    EXPECT_EQ(valueOf(*e), 3);
    // Two replacements of one block: the earlier one is freed as well.
    auto f = use();
    e->record()->userData = block(4);
    f->record()->userData = block(5);
    e.reset();
    f.reset();
    auto g = use();
    EXPECT_EQ(valueOf(*g), 5);
    // A request that drops the data: the block goes.
    g->record()->userData = nullptr;
    g.reset();
    EXPECT_EQ(use()->record()->userData, nullptr);

    // A logout while blocks are held frees each with its last holder.
    auto h = use();
    h->record()->userData = block(6);
    h.reset();
    auto i = use(), j = use();
    i->record()->userData = block(7);
    CzzSessionHandler::LogoutSession("grow");
    i.reset();
    EXPECT_EQ(valueOf(*j), 6);
    j.reset();
    EXPECT_EQ(CzzSessionHandler::count(), 0);
}

TEST_F(SessionHandlerTest, LogoutOfASessionInUseFreesItAtItsLastRelease)
{
    CzzSessionRecord* r = request("busy");
    r->userData = GlobalAlloc(GMEM_ZEROINIT, 16);
    // The session leaves the table at once, but its record and user data stay valid for the
    // request that holds them.
    CzzSessionHandler::LogoutSession("busy");
    EXPECT_EQ(CzzSessionHandler::count(), 0);
    // Still the caller's: usable until released.
    static_cast<char*>(r->userData)[0] = 1;
    std::strcpy(r->user, "still mine");

    // The id again is a new session.
    CzzSessionRecord* fresh = request("busy");
    // The old record is not freed yet, so its address cannot have been used again for the new one.
    EXPECT_NE(fresh, r);
    EXPECT_EQ(fresh->userData, nullptr);
    EXPECT_EQ(fresh->sessionCount, 1);
    // Ends the old record only; the new session of the same id stays in the table.
    CzzSessionHandler::ReleaseSession(r);
    EXPECT_EQ(CzzSessionHandler::count(), 1);

    // An unknown id and a null record are both accepted without effect.
    CzzSessionHandler::LogoutSession("nosuch");
    CzzSessionHandler::ReleaseSession(nullptr);
}

namespace javaRelease {
// The release function is a plain function pointer without a context argument, so its calls are
// collected in a variable at namespace level.
std::vector<std::pair<JavaVM*, void*>> calls;
void record(JavaVM* jvm, void* reference) { calls.emplace_back(jvm, reference); }
}  // namespace javaRelease

TEST_F(SessionHandlerTest, JavaUserDataGoesThroughTheJavaRelease)
{
    int reference = 0;
    CzzSessionRecord* r = request("java", "", 1);
    // This is the address of a local variable, not allocated memory, so kind 1 must keep the
    // handler from freeing it as it would a block.
    r->userData = &reference;
    CzzSessionHandler::ReleaseSession(r);
    // Without a release function the reference is left alone.
    CzzSessionHandler::LogoutSession("java");
    EXPECT_TRUE(javaRelease::calls.empty());

    CzzSessionHandler::setJavaRelease(&javaRelease::record);
    r = request("java", "", 1);
    r->userData = &reference;
    CzzSessionHandler::ReleaseSession(r);
    // Removal by the sweep must call the release function too, and exactly once.
    CzzSessionHandler::sweep(-1, INT64_MAX / 2);
    ASSERT_EQ(javaRelease::calls.size(), 1u);
    EXPECT_EQ(javaRelease::calls[0].second, &reference);
    // The function stays set for the process, so it is taken out again before other tests run.
    CzzSessionHandler::setJavaRelease(nullptr);
}

TEST_F(SessionHandlerTest, ManyThreadsRequestReleaseLogoutAndSweepAtOnce)
{
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread sweeper([&] {
        while (!done)
            CzzSessionHandler::sweep(0, INT64_MAX / 2);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string id = std::to_string((t + i) % 5);
                try {
                    CzzSessionUse use(id, "u", "10.0.0.1", nullptr, 0, 0);
                    CzzSessionRecord* r = use.record();
                    r->level = i;
                    // Other requests of the session replace it at the same time;
                    // the block a request found stays as stored.
                    if (r->userData) {
                        int value = 0;
                        std::memcpy(&value, r->userData, sizeof value);
                        EXPECT_EQ(value, 77);
                    }
                    if (i % 3 == 0)
                        r->userData = block(77);
                    if (i % 7 == 0)
                        CzzSessionHandler::LogoutSession(id);
                } catch (const CzzException& e) {
                    EXPECT_EQ(e.code(), 4100);
                    ++refused;
                }
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    done = true;
    sweeper.join();
    EXPECT_LE(CzzSessionHandler::count(), 3);
}

}  // namespace
