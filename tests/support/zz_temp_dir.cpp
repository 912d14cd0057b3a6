#include "tests/support/zz_temp_dir.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

CzzTempDir::CzzTempDir()
{
    // Not TMP or TEMP: tests point those at folders of their own to check the
    // programs' default files, and may have removed them since.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zztest.XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
}

CzzTempDir::~CzzTempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

std::string CzzTempDir::path(const std::string& relative) const { return m_dir + "/" + relative; }

void CzzTempDir::write(const std::string& relative, const std::string& bytes) const
{
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string CzzTempDir::read(const std::string& relative) const
{
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
