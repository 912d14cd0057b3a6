// The one file that speaks ODBC: the driver manager's headers stay here.
#include "server/zz_db.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>

namespace {
const char* const kFile = "zz_db";
enum { kWarning = 3 };

// SQL_SUCCESS_WITH_INFO counts as success: the call did its work and merely left a diagnostic.
bool succeeded(SQLRETURN result) { return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of a handle: its SQLSTATE and message (empty
// when there is none or the diagnostics call itself fails).
struct CzzDiagnostic
{
    std::string state;
    CzzDbError error;
};

CzzDiagnostic diagnostics(SQLSMALLINT type, SQLHANDLE handle)
{
    CzzDiagnostic found;
    if (!handle)
        return found;
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    SQLRETURN result = SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    if (succeeded(result)) {
        found.state = reinterpret_cast<const char*>(state);
        found.error.message = reinterpret_cast<const char*>(message);
    }
    std::string& text = found.error.message;
    // Some drivers end their message with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return found;
}

// A failure that means the connection itself is gone. Drivers do not all set
// class 08 for a server that went away; these are the words they use then.
bool connectionClass(const CzzDiagnostic& found)
{
    if (found.state.compare(0, 2, "08") == 0)
        return true;
    const std::string text = zzLowerCopy(found.error.message);
    return text.find("connection lost") != std::string::npos ||
           text.find("server closed the connection") != std::string::npos;
}

// The text with every backslash that stands directly before an at sign dropped.
std::string unescapeAt(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the backslash is skipped; the next round copies the at sign. "a\@b" gives "a@b",
        // and a backslash before any other character stays.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '@')
            continue;
        out += text[i];
    }
    return out;
}

// The first at sign that has no backslash directly before it, or npos.
size_t loginAt(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '@' && (i == 0 || text[i - 1] != '\\'))
            return i;
    return std::string::npos;
}

// Blanks around the key and its letter case do not matter: " Pwd " counts as a password key.
bool isPasswordKey(std::string key)
{
    size_t first = key.find_first_not_of(" \t");
    size_t last = key.find_last_not_of(" \t");
    key = first == std::string::npos ? "" : zzLowerCopy(key.substr(first, last - first + 1));
    return key == "pwd" || key == "password";
}

// Atomic, so that connections made on several threads at once draw different numbers.
std::atomic<int> g_nextIdentity{1};
}

// An unescaped at sign selects the user/password@source form, so a KEY=VALUE string must write
// each at sign as "\@". Example: "me\@corp/pw@src" gives user "me@corp", password "pw" and source
// "src".
CzzDbLogin CzzDb::parse(const std::string& connectString)
{
    CzzDbLogin login;
    size_t at = loginAt(connectString);
    if (at == std::string::npos) {
        // Whole: a string cut short could still connect, to something else.
        login.connect = unescapeAt(connectString);
        return login;
    }
    login.userForm = true;
    std::string left = connectString.substr(0, at);
    // The first slash separates, so a password may contain slashes but a user name may not.
    // Without a slash the whole left part is the user and the password stays empty.
    size_t slash = left.find('/');
    login.user = unescapeAt(left.substr(0, slash)).substr(0, 255);
    if (slash != std::string::npos)
        login.password = unescapeAt(left.substr(slash + 1)).substr(0, 255);
    login.source = connectString.substr(at + 1, 255);
    return login;
}

std::string CzzDb::masked(const std::string& connectString)
{
    size_t at = loginAt(connectString);
    if (at != std::string::npos) {
        size_t slash = connectString.find('/');
        // A slash behind the at sign belongs to the source, so parse() would find no password here
        // either.
        if (slash == std::string::npos || slash > at)
            return connectString;
        return connectString.substr(0, slash + 1) + "***" + connectString.substr(at);
    }
    // KEY=VALUE pairs separated by ";"; a value in braces may hold ";" and
    // writes "}" as "}}".
    std::string out;
    size_t i = 0;
    while (i < connectString.size()) {
        size_t equals = connectString.find('=', i);
        size_t semicolon = connectString.find(';', i);
        if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) {
            // No KEY=: perhaps user/password with the "@source" forgotten.
            size_t end = semicolon == std::string::npos ? connectString.size() : semicolon;
            std::string piece = connectString.substr(i, end - i);
            size_t slash = piece.find('/');
            out += slash == std::string::npos ? piece : piece.substr(0, slash + 1) + "***";
            if (end < connectString.size())
                out += ';';
            i = end + 1;
            continue;
        }
        std::string key = connectString.substr(i, equals - i);
        size_t value = equals + 1;
        size_t end = value;
        while (end < connectString.size() && connectString[end] == ' ')
            ++end;
        // In "PWD={a;b}}c};UID=x" the first semicolon lies inside the braces, the doubled brace is
        // stepped over as a pair, and the single one ends the value. The result is
        // "PWD=***;UID=x". A brace that is never closed makes the rest of the text part of the
        // value.
        if (end < connectString.size() && connectString[end] == '{') {
            ++end;
            while (end < connectString.size()) {
                if (connectString[end] == '}') {
                    if (end + 1 < connectString.size() && connectString[end + 1] == '}') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        }
        end = connectString.find(';', end);
        if (end == std::string::npos)
            end = connectString.size();
        out += key + "=";
        out += isPasswordKey(key) ? "***" : connectString.substr(value, end - value);
        if (end < connectString.size())
            out += ';';
        i = end + 1;
    }
    return out;
}

CzzDb::CzzDb(const std::string& connectString)
    : connectString_(connectString), log_("ZZ_DB"), identity_(g_nextIdentity++)
{
    connect();
}

void CzzDb::connect()
{
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLSMALLINT failedType = SQL_HANDLE_ENV;
    SQLHANDLE failed = SQL_NULL_HANDLE;
    do {
        result_ = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        if (!succeeded(result_))
            break;
        env_ = env;
        failed = env;
        result_ = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!succeeded(result_))
            break;
        result_ = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        if (!succeeded(result_))
            break;
        dbc_ = dbc;
        failedType = SQL_HANDLE_DBC;
        failed = dbc;
        result_ = SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
        if (!succeeded(result_))
            break;
        CzzDbLogin login = parse(connectString_);
        auto text = [](std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); };
        if (login.userForm) {
            result_ = SQLConnect(dbc, text(login.source), SQL_NTS, text(login.user), SQL_NTS,
                                 text(login.password), SQL_NTS);
        } else {
            SQLCHAR out[2048];
            SQLSMALLINT outLength = 0;
            result_ = SQLDriverConnect(dbc, nullptr, text(login.connect), SQL_NTS, out, sizeof out, &outLength,
                                       SQL_DRIVER_NOPROMPT);
        }
        if (!succeeded(result_))
            break;
        connected_ = true;
        lost_ = false;
        return;
    } while (false);
    CzzDbError error = diagnostics(failedType, failed).error;
    freeHandles();
    throw CzzDbException(__LINE__, kFile, "Could'nt connect database", error);
}

CzzDb::~CzzDb()
{
    try {
        // Destroying an open connection commits its pending work; a caller that wants to discard
        // it must call Rollback() first.
        close();
    } catch (const CzzException&) {
        // Already on record: a CzzDbException logs itself when made.
    }
}

void CzzDb::Commit()
{
    if (!connected_)
        return;
    result_ = SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT);
    if (!succeeded(result_))
        throw CzzDbException(__LINE__, kFile, "Couln't execute Commit()", failure(dbc_, SQL_HANDLE_DBC));
}

void CzzDb::Rollback()
{
    if (!connected_)
        return;
    result_ = SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    if (!succeeded(result_))
        throw CzzDbException(__LINE__, kFile, "Couldn't execute Rollback()", failure(dbc_, SQL_HANDLE_DBC));
}

void CzzDb::close()
{
    if (!connected_)
        return;
    connected_ = false;
    result_ = SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT);
    if (!succeeded(result_))
        log_.log(kWarning, 2010, __LINE__, kFile, "Commit before disconnect failed: %s",
                 diagnostics(SQL_HANDLE_DBC, dbc_).error.message.c_str());
    result_ = SQLDisconnect(dbc_);
    if (succeeded(result_)) {
        freeHandles();
        return;
    }
    CzzDbError error = diagnostics(SQL_HANDLE_DBC, dbc_).error;
    freeHandles();
    throw CzzDbException(__LINE__, kFile, "Could'nt disconnect from database", error);
}

void CzzDb::reconnect()
{
    try {
        close();
    } catch (const CzzException&) {
        // A connection that is gone often cannot say goodbye; its handles are freed.
    }
    connect();
}

void CzzDb::check()
{
    static const char kStatement[] = "SELECT 1";
    CzzDbError error;
    if (!connected_) {
        error.message = "not connected";
    } else {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        result_ = SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        if (!succeeded(result_)) {
            error = failure(dbc_, SQL_HANDLE_DBC);
        } else {
            result_ = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kStatement)), SQL_NTS);
            const bool ran = succeeded(result_);
            if (!ran)
                error = failure(stmt, SQL_HANDLE_STMT);
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            if (ran) {
                Rollback();
                return;
            }
        }
    }
    error.statement = kStatement;
    throw CzzDbException(__LINE__, kFile, "Couldn't run a statement", error);
}

bool CzzDb::lost() const
{
    if (!connected_)
        return false;
    if (lost_)
        return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN result = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return succeeded(result) && dead == SQL_CD_TRUE;
}

CzzDbError CzzDb::failure(void* handle, short handleType)
{
    CzzDiagnostic found = diagnostics(handleType, handle);
    if (connectionClass(found))
        lost_ = true;
    return found.error;
}

void CzzDb::freeHandles()
{
    // The connection goes first: ODBC refuses to free an environment that still has connection
    // handles.
    if (dbc_)
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_)
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    // Null members let a repeated call find nothing to free.
    dbc_ = nullptr;
    env_ = nullptr;
}
