// A service library for the end-to-end tests: each export shows one side of
// the call contract (what it receives, what it answers, the transaction).
#include "server/zz_service_sdk.h"

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace
{
int32_t answer(const std::string& text, void** output, int32_t* outputLength)
{
    *output = GlobalAlloc(GMEM_FIXED, text.size());
    std::memcpy(*output, text.data(), text.size());
    *outputLength = static_cast<int32_t>(text.size());
    return 0;
}

int32_t page(const std::string& body, void** output, int32_t* outputLength)
{
    return answer("Content-Type: text/plain\r\n\r\n" + body, output, outputLength);
}

// The value of -name in argv, or "".
std::string arg(int32_t argc, char** argv, const char* name)
{
    for (int32_t i = 1; i + 1 < argc; i += 2)
        if (argv[i][0] == '-' && std::strcmp(argv[i] + 1, name) == 0)
            return argv[i + 1];
    return "";
}

std::string listing(const char* entry, int32_t argc, char** argv)
{
    std::string text = std::string(entry) + " argc=" + std::to_string(argc) + "\n";
    for (int32_t i = 0; i < argc; ++i)
        text += std::string(argv[i]) + "\n";
    text += argv[argc] == nullptr ? "end\n" : "no end\n";
    return text;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Runs one statement on the call's connection; false with the driver's text.
bool run(const CzzSessionRecord* session, const std::string& sql, std::string& error)
{
    SQLHDBC dbc = zzOdbcConnection(session);
    if (!dbc) {
        error = "no connection";
        return false;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
        error = "no statement";
        return false;
    }
    SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        SQLCHAR state[6] = {}, text[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, text, sizeof text, &length);
        error = reinterpret_cast<char*>(text);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return SQL_SUCCEEDED(rc);
}
}  // namespace

// Lists what it was called with.
ZZ_SERVICE int32_t execute(CzzSessionRecord*, int32_t argc, char** argv, void** output, int32_t* outputLength,
                           char*, int32_t)
{
    return page(listing("execute", argc, argv), output, outputLength);
}

ZZ_SERVICE int32_t list(CzzSessionRecord*, int32_t argc, char** argv, void** output, int32_t* outputLength,
                        char*, int32_t)
{
    return page(listing("list", argc, argv), output, outputLength);
}

// The record's fields as the service sees them.
ZZ_SERVICE int32_t record(CzzSessionRecord* s, int32_t, char**, void** output, int32_t* outputLength, char*,
                          int32_t)
{
    std::string text = "id=" + std::string(s->id) + "\nuser=" + s->user + "\nlevel=" + std::to_string(s->level) +
                       "\naddress=" + s->address + "\ninUse=" + std::to_string(s->inUse) +
                       "\nsessions=" + std::to_string(s->sessionCount) + "\nkind=" + std::to_string(s->kind) +
                       "\nconnection=" + (s->connection ? "yes" : "no") +
                       "\nodbc=" + (zzOdbcConnection(s) ? "yes" : "no") +
                       "\nlastAccess=" + std::to_string(s->lastAccess) + "\n";
    return page(text, output, outputLength);
}

// A counter kept in the session's user data.
ZZ_SERVICE int32_t count(CzzSessionRecord* s, int32_t, char**, void** output, int32_t* outputLength, char*, int32_t)
{
    if (!s->userData)
        s->userData = GlobalAlloc(GMEM_ZEROINIT, sizeof(int32_t));
    int32_t* counter = static_cast<int32_t*>(s->userData);
    return page("count=" + std::to_string(++*counter) + "\n", output, outputLength);
}

// Keeps one byte more than it found in the session's user data, as a service
// does whose data outgrows its block: a new block with the old content, the
// old one left to kesto. Fails with 5 when the block found is not as the call
// that stored it left it.
ZZ_SERVICE int32_t grow(CzzSessionRecord* s, int32_t, char**, void** output, int32_t* outputLength,
                        char* errorText, int32_t errorSize)
{
    uint32_t length = 0;
    const char* found = static_cast<const char*>(s->userData);
    if (found)
        std::memcpy(&length, found, sizeof length);
    for (uint32_t i = 0; i < length; ++i)
        if (found[sizeof length + i] != static_cast<char>('a' + i % 26)) {
            std::snprintf(errorText, static_cast<size_t>(errorSize), "byte %u of %u changed", i, length);
            return 5;
        }
    char* block = static_cast<char*>(GlobalAlloc(GMEM_FIXED, sizeof length + length + 1));
    if (found)
        std::memcpy(block + sizeof length, found + sizeof length, length);
    block[sizeof length + length] = static_cast<char>('a' + length % 26);
    ++length;
    std::memcpy(block, &length, sizeof length);
    s->userData = block;
    return page("length=" + std::to_string(length) + "\n", output, outputLength);
}

ZZ_SERVICE int32_t fail(CzzSessionRecord*, int32_t, char**, void**, int32_t*, char* errorText, int32_t errorSize)
{
    std::snprintf(errorText, static_cast<size_t>(errorSize), "bad input");
    return 3;
}

// Fills the whole error area, with no zero byte in it.
ZZ_SERVICE int32_t failfull(CzzSessionRecord*, int32_t, char**, void**, int32_t*, char* errorText,
                            int32_t errorSize)
{
    std::memset(errorText, 'x', static_cast<size_t>(errorSize));
    return 4;
}

ZZ_SERVICE int32_t failout(CzzSessionRecord*, int32_t, char**, void** output, int32_t* outputLength, char*,
                           int32_t)
{
    page("partial\n", output, outputLength);
    return 3;
}

ZZ_SERVICE int32_t noanswer(CzzSessionRecord*, int32_t, char**, void**, int32_t*, char*, int32_t) { return 0; }

// Output without a header block.
ZZ_SERVICE int32_t plain(CzzSessionRecord*, int32_t, char**, void** output, int32_t* outputLength, char*, int32_t)
{
    return answer("<p>plain</p>", output, outputLength);
}

// An answer of -bytes bytes.
ZZ_SERVICE int32_t big(CzzSessionRecord*, int32_t argc, char** argv, void** output, int32_t* outputLength, char*,
                       int32_t)
{
    return answer(std::string(std::stoul(arg(argc, argv, "bytes")), 'b'), output, outputLength);
}

// Lengths the block cannot hold.
ZZ_SERVICE int32_t badlen(CzzSessionRecord*, int32_t argc, char** argv, void** output, int32_t* outputLength,
                          char*, int32_t)
{
    answer("0123456789", output, outputLength);
    *outputLength = std::stoi(arg(argc, argv, "length"));
    return 0;
}

// Writes one record through the logging functions of the process.
ZZ_SERVICE int32_t logs(CzzSessionRecord*, int32_t argc, char** argv, void** output, int32_t* outputLength, char*,
                        int32_t)
{
    HLOG log = 0;
    logInitEx(&log, "testsvc");
    logMsg(log, 4, 77, __LINE__, "zz_test_service", "service says %s", arg(argc, argv, "text").c_str());
    logFree(log);
    return page("logged\n", output, outputLength);
}

// Runs the statement of -sql; the result and the output are chosen by
// -result and -out, so every combination meets the transaction's end.
ZZ_SERVICE int32_t sql(CzzSessionRecord* s, int32_t argc, char** argv, void** output, int32_t* outputLength,
                       char* errorText, int32_t errorSize)
{
    std::string error;
    if (!run(s, arg(argc, argv, "sql"), error)) {
        std::snprintf(errorText, static_cast<size_t>(errorSize), "%s", error.c_str());
        return 9;
    }
    if (arg(argc, argv, "out") != "0")
        page("ran\n", output, outputLength);
    return std::stoi("0" + arg(argc, argv, "result"));
}

// Holds the call (and its connection) until the file -until exists, at most 10 s.
ZZ_SERVICE int32_t hold(CzzSessionRecord* s, int32_t argc, char** argv, void** output, int32_t* outputLength, char*,
                        int32_t)
{
    const std::string until = arg(argc, argv, "until");
    for (int i = 0; i < 1000 && !exists(until); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return page(std::string("held odbc=") + (zzOdbcConnection(s) ? "yes" : "no") + "\n", output, outputLength);
}

// Sleeps -ms milliseconds (at most a minute) before it answers: a call still
// running when the server is asked to stop.
ZZ_SERVICE int32_t slow(CzzSessionRecord*, int32_t argc, char** argv, void** output, int32_t* outputLength, char*,
                        int32_t)
{
    const long ms = std::stol("0" + arg(argc, argv, "ms"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 60000 ? ms : 60000));
    return page("slept\n", output, outputLength);
}
