// Where the ODBC drivers of this machine are, for driver connection strings
// ("DRIVER=<path>;...") that need no data source set up system-wide.
#pragma once
#include <string>

// The driver library registered under name (odbcinst), else the Debian file
// fallback below /usr/lib; "" when neither exists.
std::string zzOdbcDriverPath(const std::string& name, const std::string& fallback);
// The SQLite 3 driver ("SQLite3", libsqlite3odbc.so).
std::string zzSqliteOdbcDriver();
// PostgreSQL's driver, 8-bit form ("PostgreSQL ANSI", psqlodbca.so).
std::string zzPostgresOdbcDriver();
