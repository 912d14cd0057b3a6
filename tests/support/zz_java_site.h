// An install folder for the server with its virtual machine on: the kesto.ini
// settings, and lib/ with the server's classes, the JDBC drivers, the example
// site's and the tests' service classes, named by the class path "@DIR@/lib/*".
#pragma once
#include "tests/support/zz_test_server.h"

#include <map>
#include <string>

// defaultIni with java=1, [java] from javaSection and the JDBC pool settings;
// kesto replaces keys of section kesto as for defaultIni.
std::string zzJavaIni(const std::string& javaSection, int jdbcPool = 0, const std::string& jdbcConnect = "",
                      const std::map<std::string, std::string>& kesto = {});
// The options of a test's virtual machine: a small heap, and few threads and
// little compiling, so that many machines at once leave the other tests room.
#define ZZ_TEST_JVM_ARGS "-Xmx64m -XX:+UseSerialGC -XX:ActiveProcessorCount=2 -XX:TieredStopAtLevel=1"
// The [java] keys: the Debian default virtual machine unless jvmPath is given.
std::string zzJavaSection(const std::string& jvmArgs = ZZ_TEST_JVM_ARGS, const std::string& classPath = "@DIR@/lib/*",
                          const std::string& jvmPath = JVM_PATH);
// Lays lib/ out (links to the jars) and lets the server run as a machine's host
// must under the sanitizers (withoutLeakCheck).
void zzLayJavaLib(CzzTestServer& server);
// LeakSanitizer cannot stop a process that hosts a virtual machine (its tracer
// faults on the machine's guard pages): such a server runs without the check.
void zzWithoutLeakCheck(CzzTestServer& server);
