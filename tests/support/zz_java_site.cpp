/*
 * Builds the ini text and the lib folder for a test server that hosts a Java virtual machine, on
 * top of what CzzTestServer provides.
 */
#include "tests/support/zz_java_site.h"

#include <cstdlib>
#include <filesystem>

std::string zzJavaIni(const std::string& javaSection, int jdbcPool, const std::string& jdbcConnect,
                      const std::map<std::string, std::string>& kesto)
{
    std::map<std::string, std::string> keys = kesto;
    // emplace leaves an existing key alone, so a caller's own "java" value wins over this one.
    keys.emplace("java", "1");
    std::string ini = CzzTestServer::defaultIni("[java]\n" + javaSection, keys);
    const std::string pool = "pool_size_jdbc=0\n";
    // The default text must contain this exact pool line; otherwise find gives npos and replace
    // throws std::out_of_range.
    ini.replace(ini.find(pool), pool.size(),
                "pool_size_jdbc=" + std::to_string(jdbcPool) + "\npool_connect_jdbc=" + jdbcConnect + "\n");
    return ini;
}

std::string zzJavaSection(const std::string& jvmArgs, const std::string& classPath, const std::string& jvmPath)
{
    return "jvm_path=" + jvmPath + "\njvm_args=" + jvmArgs + "\nclasspath=" + classPath + "\n";
}

void zzLayJavaLib(CzzTestServer& server)
{
    namespace fs = std::filesystem;
    zzWithoutLeakCheck(server);
    fs::create_directories(server.path("lib"));
    for (const char* jar : {KESTO_JAR, EXAMPLES_JAR, TEST_SERVICES_JAR, SQLITE_JDBC_JAR, POSTGRESQL_JDBC_JAR})
        fs::create_symlink(jar, server.path("lib/" + fs::path(jar).filename().string()));
}

void zzWithoutLeakCheck(CzzTestServer& server)
{
    // Without ASAN_OPTIONS in the environment nothing is set; otherwise the inherited options are
    // kept and the switch is appended.
    if (const char* options = std::getenv("ASAN_OPTIONS"))
        server.setEnv("ASAN_OPTIONS", std::string(options) + ":detect_leaks=0");
}
