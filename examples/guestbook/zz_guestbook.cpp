// guestbook.dll: the example site's guest book, a native service of kesto.
//
// URLs (the export is chosen by the variable "service", "execute" without one):
//   /cgi-bin/guestbook.dll                 the book: the latest entries and a form
//   POST /cgi-bin/guestbook.dll            with service=add, name and message:
//                                          signs the book, then shows it
//   /cgi-bin/guestbook.dll?service=ping    the cheapest answer there is ("pong")
//   /cgi-bin/guestbook.dll?service=total   the number of entries, one SQL statement
//
// The table is guestbook (id, name, message, created) of examples/site/guestbook.sql,
// reached through the connection kesto lends each call; kesto commits what a call
// wrote when it returns 0 and rolls it back otherwise. The session's user data
// holds how many times this visitor has signed.
//
// Start a service of your own from this file: one header (server/zz_service_sdk.h),
// ODBC for the database, and nothing of kesto's to link.
#include "server/zz_service_sdk.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
const size_t kNameMax = 80;
const size_t kMessageMax = 1000;

// What this service keeps in a session (kind 0: a GlobalAlloc block, kesto's
// once stored in userData; kesto frees it, never the service).
struct Visitor
{
    int32_t signatures;
};

// The value of the request variable name ("-name" in argv), or "".
std::string variable(int32_t argc, char** argv, const char* name)
{
    for (int32_t i = 1; i + 1 < argc; i += 2)
        if (argv[i][0] == '-' && std::strcmp(argv[i] + 1, name) == 0)
            return argv[i + 1];
    return "";
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Hands text to kesto as the call's output: a block from GlobalAlloc, which
// kesto frees after sending it.
void answer(const std::string& text, void** output, int32_t* outputLength)
{
    *output = GlobalAlloc(GMEM_FIXED, text.size());
    if (!*output)
        return;
    std::memcpy(*output, text.data(), text.size());
    *outputLength = static_cast<int32_t>(text.size());
}

void fail(char* errorText, int32_t errorSize, const std::string& why)
{
    std::snprintf(errorText, static_cast<size_t>(errorSize), "%s", why.c_str());
}

// The driver's message for a failed statement.
std::string diagnostic(SQLHSTMT statement)
{
    SQLCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, statement, 1, state, &native, text, sizeof text, &length);
    return reinterpret_cast<char*>(text);
}

// One statement handle on the call's connection, freed on every way out.
class Statement
{
public:
    explicit Statement(const CzzSessionRecord* session)
    {
        SQLHDBC connection = zzOdbcConnection(session);
        if (connection && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_)))
            handle_ = SQL_NULL_HSTMT;
    }
    ~Statement()
    {
        if (handle_ != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, handle_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    SQLHSTMT handle() const { return handle_; }
    explicit operator bool() const { return handle_ != SQL_NULL_HSTMT; }

    // Text of column (1-based) of the current row.
    std::string text(SQLUSMALLINT column)
    {
        std::string value;
        char piece[512];
        SQLLEN got = 0;
        for (;;) {
            SQLRETURN rc = SQLGetData(handle_, column, SQL_C_CHAR, piece, sizeof piece, &got);
            if (!SQL_SUCCEEDED(rc) || got == SQL_NULL_DATA)
                break;
            const size_t n = (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof piece)) ? sizeof piece - 1
                                                                                                : static_cast<size_t>(got);
            value.append(piece, n);
            if (rc == SQL_SUCCESS)
                break;
        }
        return value;
    }

private:
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// The latest entries as list items, newest first; false with the reason.
bool entries(const CzzSessionRecord* session, std::string& html, std::string& error)
{
    Statement select(session);
    if (!select) {
        error = "No database connection";
        return false;
    }
    SQLCHAR sql[] = "SELECT name, message, created FROM guestbook ORDER BY id DESC LIMIT 50";
    if (!SQL_SUCCEEDED(SQLExecDirect(select.handle(), sql, SQL_NTS))) {
        error = diagnostic(select.handle());
        return false;
    }
    while (SQL_SUCCEEDED(SQLFetch(select.handle()))) {
        const std::string name = select.text(1), message = select.text(2), created = select.text(3);
        html += "<li><b>" + escaped(name) + "</b> <small>" + escaped(created) + "</small><br>" +
                escaped(message) + "</li>\n";
    }
    return true;
}

int32_t signatures(const CzzSessionRecord* session)
{
    const Visitor* visitor = static_cast<const Visitor*>(session->userData);
    return visitor ? __atomic_load_n(&visitor->signatures, __ATOMIC_RELAXED) : 0;
}

std::string page(const CzzSessionRecord* session, const std::string& list, const std::string& notice)
{
    std::string html =
        "Content-Type: text/html; charset=utf-8\r\n\r\n"
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Guest book</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
        "<h1>Guest book</h1>\n";
    if (!notice.empty())
        html += "<p class=\"notice\">" + escaped(notice) + "</p>\n";
    html += "<p id=\"signatures\">You have signed <span id=\"count\">" + std::to_string(signatures(session)) +
            "</span> time(s) in this session.</p>\n"
            "<form method=\"post\" action=\"/cgi-bin/guestbook.dll\">\n"
            "<input type=\"hidden\" name=\"service\" value=\"add\">\n"
            "<p><label>Name <input id=\"name\" name=\"name\" maxlength=\"80\" required></label></p>\n"
            "<p><label>Message <textarea id=\"message\" name=\"message\" maxlength=\"1000\" rows=\"3\" required></textarea>"
            "</label></p>\n"
            "<p><button id=\"sign\" type=\"submit\">Sign</button></p>\n</form>\n"
            "<ul id=\"entries\">\n" + list + "</ul>\n"
            "<p><a href=\"/\">Home</a> &middot; <a href=\"/cgi-bin/guestbook.dll?do=logout\">End the session</a></p>\n"
            "</body>\n</html>\n";
    return html;
}
}  // namespace

// The book.
ZZ_SERVICE int32_t execute(CzzSessionRecord* session, int32_t argc, char** argv, void** output,
                           int32_t* outputLength, char* errorText, int32_t errorSize)
{
    std::string list, error;
    if (!entries(session, list, error)) {
        fail(errorText, errorSize, error);
        return 1;
    }
    answer(page(session, list, ""), output, outputLength);
    return 0;
}

// Signs the book. A refused entry is shown with the reason and writes nothing
// (the result 2 rolls the transaction back).
ZZ_SERVICE int32_t add(CzzSessionRecord* session, int32_t argc, char** argv, void** output, int32_t* outputLength,
                       char* errorText, int32_t errorSize)
{
    const std::string name = variable(argc, argv, "name"), message = variable(argc, argv, "message");
    std::string list, error;
    if (name.empty() || message.empty() || name.size() > kNameMax || message.size() > kMessageMax) {
        if (!entries(session, list, error)) {
            fail(errorText, errorSize, error);
            return 1;
        }
        answer(page(session, list, "Please give a name (at most 80 bytes) and a message (at most 1000)."), output,
               outputLength);
        return 2;
    }
    {
        Statement insert(session);
        if (!insert) {
            fail(errorText, errorSize, "No database connection");
            return 1;
        }
        // Parameters, never the text itself, so no entry can change the statement.
        SQLCHAR sql[] = "INSERT INTO guestbook (name, message) VALUES (?, ?)";
        SQLLEN nameLength = static_cast<SQLLEN>(name.size()), messageLength = static_cast<SQLLEN>(message.size());
        if (!SQL_SUCCEEDED(SQLPrepare(insert.handle(), sql, SQL_NTS)) ||
            !SQL_SUCCEEDED(SQLBindParameter(insert.handle(), 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, kNameMax, 0,
                                            const_cast<char*>(name.data()), nameLength, &nameLength)) ||
            !SQL_SUCCEEDED(SQLBindParameter(insert.handle(), 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                            kMessageMax, 0, const_cast<char*>(message.data()), messageLength,
                                            &messageLength)) ||
            !SQL_SUCCEEDED(SQLExecute(insert.handle()))) {
            fail(errorText, errorSize, diagnostic(insert.handle()));
            return 1;
        }
    }
    // The first signature makes the session's record of this visitor.
    if (!session->userData)
        session->userData = GlobalAlloc(GMEM_ZEROINIT, sizeof(Visitor));
    if (Visitor* visitor = static_cast<Visitor*>(session->userData))
        __atomic_fetch_add(&visitor->signatures, 1, __ATOMIC_RELAXED);
    if (!entries(session, list, error)) {
        fail(errorText, errorSize, error);
        return 1;
    }
    answer(page(session, list, "Thank you, " + name + "!"), output, outputLength);
    return 0;
}

// No database, no session data: what a call costs by itself.
ZZ_SERVICE int32_t ping(CzzSessionRecord*, int32_t, char**, void** output, int32_t* outputLength, char*, int32_t)
{
    answer("Content-Type: text/plain\r\n\r\npong\n", output, outputLength);
    return 0;
}

// The number of entries: one statement through the pool.
ZZ_SERVICE int32_t total(CzzSessionRecord* session, int32_t, char**, void** output, int32_t* outputLength,
                         char* errorText, int32_t errorSize)
{
    Statement count(session);
    SQLCHAR sql[] = "SELECT count(*) FROM guestbook";
    if (!count || !SQL_SUCCEEDED(SQLExecDirect(count.handle(), sql, SQL_NTS)) ||
        !SQL_SUCCEEDED(SQLFetch(count.handle()))) {
        fail(errorText, errorSize, count ? diagnostic(count.handle()) : std::string("No database connection"));
        return 1;
    }
    answer("Content-Type: text/plain\r\n\r\n" + count.text(1) + "\n", output, outputLength);
    return 0;
}
