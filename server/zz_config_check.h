// CzzConfigCheck: kesto.ini and log.ini checked as the start and the requests
// would read them, before they are used (kesto -m check, the unit's
// ExecStartPre=).
//
// Reads through the process's configuration singleton (getConfig) and the
// profile functions; opens one database connection when a pool is set, binds
// the listen port for a moment and otherwise changes nothing. One thread.
#pragma once
#include <string>
#include <vector>

class CzzConfigCheck
{
public:
    struct Finding
    {
        std::string line;  // "kesto.ini [section] key: problem"
        bool warning;      // does not fail the check
    };

    // programFolder: where kesto.ini and log.ini lie (the settings must point
    // there already, as main sets them).
    explicit CzzConfigCheck(const std::string& programFolder);

    // Every finding, in the order the keys are checked.
    std::vector<Finding> run();
    // run, each finding printed on its line; 0 without problems, else 1.
    int report();

private:
    void problem(const char* file, const std::string& section, const std::string& key, const std::string& text);
    void warning(const std::string& section, const std::string& key, const std::string& text);
    // The key's value, or a "missing" problem with why it matters and "".
    std::string required(const std::string& section, const std::string& key, const char* effect);
    void checkMain();
    void checkPort();
    void checkFolder(const std::string& section, const std::string& key, const std::string& path);
    void checkWritable(const char* file, const std::string& section, const std::string& key, const std::string& path);
    void checkUsers();
    void checkAliases(const std::string& root);
    void checkContentTypes();
    void checkSession();
    void checkPool();
    void checkJava();
    void checkLogIni();

    std::string folder_;
    std::vector<Finding> findings_;
};
