// A fresh folder below TMPDIR (else /tmp), removed with everything in it
// when the object goes. For unit tests that need files (INI files, log files).
// One object belongs to one test; nothing here is thread-safe.
#pragma once
#include <string>

class CzzTempDir
{
public:
    CzzTempDir();
    ~CzzTempDir();
    CzzTempDir(const CzzTempDir&) = delete;
    CzzTempDir& operator=(const CzzTempDir&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& relative) const;  // dir() + "/" + relative
    // Writes (replaces) a file below the folder, making parent folders.
    void write(const std::string& relative, const std::string& bytes) const;
    std::string read(const std::string& relative) const;  // "" when missing

private:
    std::string m_dir;
};
