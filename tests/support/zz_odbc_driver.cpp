/*
 * Finds an ODBC driver library by asking odbcinst for the registered entry first, then by
 * searching the usual library folders for a file name.
 */
#include "tests/support/zz_odbc_driver.h"
#include "tests/support/zz_program_run.h"

#include <glob.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace {
bool readable(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

// The file name in the usual driver folders: /usr/lib/<arch>/odbc, /usr/lib/odbc, /usr/local/lib/odbc.
std::string findInDriverFolders(const std::string& file)
{
    std::string found;
    // Folders are tried in this order and the first match wins; the last pattern catches drivers
    // lying directly in an architecture's folder.
    for (const char* folder : {"/usr/lib/*/odbc/", "/usr/lib/odbc/", "/usr/local/lib/odbc/", "/usr/lib/*/"}) {
        glob_t matches{};
        if (::glob((std::string(folder) + file).c_str(), 0, nullptr, &matches) == 0 && matches.gl_pathc > 0)
            found = matches.gl_pathv[0];
        ::globfree(&matches);
        if (!found.empty())
            return found;
    }
    return "";
}
}

std::string zzOdbcDriverPath(const std::string& name, const std::string& fallback)
{
    for (const char* odbcinst : {"/usr/bin/odbcinst", "/usr/local/bin/odbcinst"}) {
        if (::access(odbcinst, X_OK) != 0)
            continue;
        CzzProgramRun run = zzRunCommand({odbcinst, "-q", "-d", "-n", name}, {"PATH=/usr/bin:/bin"});
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            // Matches only at the start of the line, so a key such as "Driver64=" is passed over.
            if (line.rfind("Driver=", 0) != 0)
                continue;
            std::string driver = line.substr(7);
            if (driver.empty())
                continue;
            if (driver.front() == '/' && readable(driver))
                return driver;
            // An entry may be a bare file name such as "libsqlite3odbc.so", which has to be
            // located in the folders.
            std::string found = findInDriverFolders(driver);
            if (!found.empty())
                return found;
        }
        // Only the first executable odbcinst is asked; if its answer leads nowhere, the fallback
        // name is searched.
        break;
    }
    return findInDriverFolders(fallback);
}

std::string zzSqliteOdbcDriver() { return zzOdbcDriverPath("SQLite3", "libsqlite3odbc.so"); }

std::string zzPostgresOdbcDriver() { return zzOdbcDriverPath("PostgreSQL ANSI", "psqlodbca.so"); }
