/*
 * Checks a configuration reader that caches what it has read from an ini file. A value that was
 * found is served from memory from then on, while a missing or empty one throws and is looked up
 * again on the next call. The tests rewrite the file between reads to tell the two apart, and
 * count the cached values to see that failures take no room.
 */
#include "base/zz_exception.h"
#include "base/zz_thread_safe_config.h"
#include "tests/support/zz_temp_dir.h"
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {
// Returns the text of the read error, or "(no error)" when the value was found, so tests can
// compare either outcome as a string.
std::string readError(CzzThreadSafeConfig& config, const std::string& section, const std::string& key)
{
    try {
        config.get(section, key);
    } catch (const CzzException& e) {
        EXPECT_EQ(e.code(), 4711);
        EXPECT_EQ(e.sourceFile(), "zz_thread_safe_config");
        return e.text();
    }
    return "(no error)";
}
} // namespace

TEST(ThreadSafeConfig, MissingAndEmptyValuesThrowTheSameReadError)
{
    CzzTempDir tmp;
    // The blanks around "key = value " are not part of the key or the value.
    tmp.write("a.ini", "[s]\nempty=\nkey = value \n");
    const std::string file = tmp.path("a.ini");
    CzzThreadSafeConfig config(file);
    EXPECT_EQ(config.get("s", "key"), "value");
    // An empty value, an unknown key and an unknown section give the same message, so a caller
    // can't tell them apart.
    for (auto [section, key] : {std::pair{"s", "empty"}, {"s", "none"}, {"t", "key"}})
        EXPECT_EQ(readError(config, section, key), std::string("Could'nt read configuration [") + section +
                                                        "] - '" + key + "' from '" + file + "'");
    CzzThreadSafeConfig missing(tmp.path("missing.ini"));
    EXPECT_EQ(readError(missing, "s", "key"),
              "Could'nt read configuration [s] - 'key' from '" + tmp.path("missing.ini") + "'");
}

TEST(ThreadSafeConfig, ReadValuesNeverReloadButFailedOnesAreReadAgain)
{
    CzzTempDir tmp;
    tmp.write("a.ini", "[s]\nkey=first\n");
    CzzThreadSafeConfig config(tmp.path("a.ini"));
    EXPECT_EQ(config.get("s", "key"), "first");
    EXPECT_NE(readError(config, "s", "later"), "(no error)");
    // key has been read and later has failed by now, so after this rewrite key must stay "first"
    // while later is found as "now".
    tmp.write("a.ini", "[s]\nkey=second\nlater=now\n");
    EXPECT_EQ(config.get("s", "key"), "first");
    EXPECT_EQ(config.get("s", "later"), "now");
    // the cache is byte for byte: another spelling is a new key read from the file
    EXPECT_EQ(config.get("S", "KEY"), "second");
    // names that are not there (a client can make up any number) are not kept
    const size_t held = config.cachedValues();
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(readError(config, "users", "nobody" + std::to_string(i)), "(no error)");
    EXPECT_NE(readError(config, "s", "absent"), "(no error)");
    // 101 failed lookups must leave the count where it was, or made-up names could grow the cache
    // without limit.
    EXPECT_EQ(config.cachedValues(), held);
}

TEST(ThreadSafeConfig, LongValuesAreCutTo255Characters)
{
    CzzTempDir tmp;
    tmp.write("a.ini", "[s]\nlong=" + std::string(300, 'v') + "\n");
    CzzThreadSafeConfig config(tmp.path("a.ini"));
    EXPECT_EQ(config.get("s", "long"), std::string(255, 'v'));
}

TEST(ThreadSafeConfig, ConcurrentFirstReadsAllGetTheirValues)
{
    CzzTempDir tmp;
    std::string ini = "[s]\n";
    for (int i = 0; i < 40; ++i)
        ini += "k" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    tmp.write("a.ini", ini);
    CzzThreadSafeConfig config(tmp.path("a.ini"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Steps of 2 from t make threads 0 and 2 share the even keys and 1 and 3 the odd ones,
            // so k2 to k39 are each wanted by two threads, possibly at the same moment.
            for (int i = t; i < 40; i += 2)
                if (config.get("s", "k" + std::to_string(i)) != "v" + std::to_string(i))
                    ++wrong;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}
