// A private folder per test: TMP points at it (the library's default files land there)
// and it is the current folder (".\log.ini" is read from there). The session table is
// emptied before each test, so tests also hold when run in one process.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "logging/dasklog.h"
#include "logging/zz_log_table.h"
#include "tests/support/zz_temp_dir.h"

class CzzLogTest : public ::testing::Test
{
protected:
    CzzTempDir m_tmp;
    std::filesystem::path m_dir{m_tmp.dir()};
    std::filesystem::path m_oldCwd;

    void SetUp() override
    {
        clearTable();
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        setenv("TMP", m_dir.c_str(), 1);
        unsetenv("TEMP");
    }

    void TearDown() override
    {
        clearTable();
        std::filesystem::current_path(m_oldCwd);
    }

    static void clearTable()
    {
        for (HLOG h = 0; h < LOG_SESSIONS; ++h)
            if (logCheck(h))
                logFree(h);
        memset(zzLogSlots, 0, sizeof zzLogSlots);
    }

    std::string path(const std::string& name) const { return m_tmp.path(name); }
    void write(const std::string& name, const std::string& text) const { m_tmp.write(name, text); }
    std::string read(const std::string& name) const { return m_tmp.read(name); }

    std::vector<std::string> lines(const std::string& name) const
    {
        std::vector<std::string> out;
        std::istringstream in(read(name));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // Sets the file's modification time (seconds since 1970).
    void setMtime(const std::string& name, int64_t when) const
    {
        auto t = std::chrono::system_clock::from_time_t(static_cast<time_t>(when));
        std::filesystem::last_write_time(path(name), std::chrono::file_clock::from_sys(t));
    }

    // A session on an ini file of the test folder.
    HLOG open(const std::string& app, const std::string& ini = "log.ini") const
    {
        HLOG h = -1;
        EXPECT_EQ(logInitExEx(&h, app.c_str(), path(ini).c_str()), 1);
        return h;
    }
};
