// CzzWorkerThread: answers one HTTP request.
//
// The listener makes one worker per request, starts it and runs it on the
// thread that read the request (kOnCaller: the worker has no thread of its
// own, and its thread id is the reading thread's); run() checks the
// credentials, routes the URL to a static file, a CGI program, a native service
// (".dll") or a Java service (".class"), and turns every failure into an error
// page. Every reply leaves through the reply operations of CzzHttpServer, which
// write the access-log record and destroy the request (closing the connection).
//
// Ownership: the worker owns its request until a reply operation takes it over;
// a request no reply took is destroyed when run() ends. The access log and the
// Java VM are borrowed. The listener owns the worker and destroys it once
// running() is false.
//
// Threads: made, started and run by one of the listener's threads; the
// running flag is read by the others. Workers share only the configuration, the session table,
// the pools, the library cache, the process environment (under
// CzzLocks::worker()) and the log. Records go through the log holder of the
// CzzHttpServer base; the handlers' "date" headers use its dateText().
#pragma once
#include "base/zz_buffer.h"
#include "inet/zz_http_server.h"
#include "win/zz_win_thread.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

class CzzAccessLog;
class CzzException;
class CzzMemoryClaim;
class CzzHttpRequest;
class CzzLibrary;
class CzzSessionCookie;
class CzzSessionUse;
struct JavaVM_;
typedef JavaVM_ JavaVM;
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;
class _jobject;
typedef _jobject* jobject;

// Set by each worker as it ends, so that a listener with every slot busy sleeps
// until one is free. Shared (std::shared_ptr) by the listener and its workers:
// a worker sets it after its owner may already have destroyed the worker.
class CzzWorkerEnded
{
public:
    CzzWorkerEnded();
    ~CzzWorkerEnded();
    CzzWorkerEnded(const CzzWorkerEnded&) = delete;
    CzzWorkerEnded& operator=(const CzzWorkerEnded&) = delete;

    void set();
    // Until a worker has ended since the last wait, at most ms (INFINITE: no limit).
    void wait(DWORD ms);

private:
    HANDLE event_;  // auto-reset
};

class CzzWorkerThread : public CzzWinThread, public CzzHttpServer
{
public:
    // The request is taken only once the object exists: when the constructor
    // throws it is still the caller's to answer. ended (may be null) is set
    // when run() has ended.
    CzzWorkerThread(CzzAccessLog* accessLog, JavaVM* jvm, std::unique_ptr<CzzHttpRequest>&& request,
                    std::shared_ptr<CzzWorkerEnded> ended = nullptr);
    ~CzzWorkerThread() override;

    // Before run(): true for a request answered at once (a file, no
    // authentication, no health URL). Never throws: a setting it cannot read
    // makes the request no quick one.
    bool quick() const;
    // Where the program's name begins in the request's URL; npos for a file.
    // Worked out once (the listener asks first).
    size_t programFrom() const;

    // Applies the letter table: the percent escapes a browser sends for blank,
    // `, ', &, ",", !, (, ) and the UTF-8 forms of ÅÄÖåäöüÜ become single
    // code page 1252 bytes; nothing else is decoded.
    static std::string decodeLetters(const std::string& text);
    // The path a URL's text names: the letter table, then every other escape
    // whose bytes are UTF-8 (either case of hex digits), as code page 1252
    // where it has the character and as UTF-8 where not; an escape that is no
    // UTF-8 stays as it is. False when an escape stands for a separator ("/",
    // "\") or a control byte (NUL included): no file has such a name.
    static bool decodePath(const std::string& text, std::string& decoded);

    // True when rest (the URL below its first segment) would leave the folder it
    // is joined to: a ".." segment between "/" or "\" (before or after
    // decodePath), what decodePath refuses, a NUL byte, or an absolute path once
    // backslashes are slashes.
    // rootSegment: the rest follows the document root directly (no leading "/").
    // decodedRest, when given, receives decodePath's text of the rest.
    static bool leavesBase(const std::string& rest, bool rootSegment, std::string* decodedRest = nullptr);
    // A script name (a program's or a service library's) that could reach
    // outside the CGI folder (leavesBase, or a drive letter) or that has an
    // empty or "." segment.                                    // zz_worker_cgi.cpp
    static bool refusedScript(const std::string& script);

protected:
    void run() override;

    // Handlers; each sends exactly one reply or throws a CzzException.
    bool authenticate();
    void sendUnauthorized();
    // The file of a URL with the status (an index of CzzHttpServer) and the
    // extra header lines.
    void serveFile(std::string url, int status = 1, const CzzReplyHeaders& extra = {});
    // The file for a URL; a URL ending in "/" gets "index.html" appended.
    std::string resolvePath(std::string& url);
    // The program a URL path names below its CGI prefix (the path from from
    // on): the longest leading part that names a file, refused (404) like a
    // script name when it could reach outside the CGI folder, missing or empty;
    // the rest of the path is its PATH_INFO.                                  // zz_worker_cgi.cpp
    struct CgiProgram
    {
        std::string name;      // relative to the CGI folder, as in the URL
        std::string pathInfo;  // "" or beginning with "/"
    };
    CgiProgram findProgram(const std::string& path, size_t from);
    // Runs the program the URL path names from from on (findProgram) with the
    // CGI/1.1 variables; query is the GET's query string or the POST's body.
    void runCgi(const std::string& path, size_t from, const std::string& query);  // zz_worker_cgi.cpp
    // The [cgi_interpreters] program for the script's extension, "" when none
    // or when the file begins with "#!".                                      // zz_worker_cgi.cpp
    static std::string interpreterFor(const std::string& script);
    // When url (as asked, without its query) names a folder (the plain
    // candidate path, or an alias by its name alone): the 301 to url + "/" +
    // query has been sent.
    bool redirectFolder(const std::string& url, const std::string& query, const std::string& path);
    // The Last-Modified text of a file's modification time.
    static std::string lastModified(int64_t mtime);
    // The header lines of a file reply: the standard ones for the URL's
    // extension and size, accept-ranges, last-modified, then extra.
    static CzzReplyHeaders fileHeaders(const std::string& url, int64_t size, int64_t mtime,
                                       const CzzReplyHeaders& extra);
    // Sends the reply made from a program's or a service's output: a header
    // block ended by CR LF CR LF, LF CR LF CR, LF LF or CR CR gives the status
    // and header lines (CzzCgiReplyHeader), else all of it is a text/html
    // body. newCookie, when not empty, is the session's Set-Cookie value;
    // logLine the caller's line for the records of the header lines. A bad
    // Status line is a CzzException 500 "Internal server error".  // zz_worker_cgi.cpp
    void replyFromOutput(const char* output, int count, const std::string& newCookie, int logLine);
    // The most output a program or a service may give: output_max_mb (0: no
    // setting) and what a reply can carry.                                    // zz_worker_cgi.cpp
    static size_t outputLimit();
    // Holds bytes of a service's answer in held (against the server's memory
    // budget until held goes). An answer beyond outputLimit() or the budget is
    // logged at Error and fails as a CzzException 500 "Internal server error". // zz_worker_cgi.cpp
    void holdServiceOutput(CzzMemoryClaim& held, const std::string& script, int64_t bytes);
    void callDllService(const std::string& script, const std::string& query);  // zz_worker_services.cpp
    void callJavaService(const std::string& script, const std::string& query); // zz_worker_java.cpp
    // The JNI part of a Java call: a new instance of the class from the script
    // name, its method entry called with the Java session and the variables,
    // the session's data kept, the transaction ended by the return code, the
    // reply text into output (hasOutput: there was one). Every CzzException
    // inside becomes the result (its code) and errorText (cut to errorSize - 1).
    int invokeJava(JNIEnv* env, CzzSessionUse& session, const std::string& script, const std::string& entry,
                   const std::map<std::string, std::string>& variables, std::string& output, bool& hasOutput,
                   char* errorText, int errorSize, bool jdbc);                // zz_worker_java.cpp
    // With jdbc: the connection the Java session took, if it took one,
    // committed or rolled back and given back to the pool; a Java failure
    // throws its text, after the connection went back.                                                  // zz_worker_java.cpp
    void javaCommit(JNIEnv* env, jobject javaSession, bool jdbc);
    void javaRollback(JNIEnv* env, jobject javaSession, bool jdbc);
    void endJavaTransaction(JNIEnv* env, jobject javaSession, const char* end);
    // The request variables of a service call: the query string decoded as a
    // GET's (an empty one is "No QUERY_STRING", more than 4096 names "Too many
    // parameters"), and the entry the variable "service" names, "execute"
    // without one. What they take is added to held, against the server's
    // memory budget; what it cannot give is a 500.                          // zz_worker_services.cpp
    std::map<std::string, std::string> serviceVariables(const std::string& script, const std::string& query,
                                                        std::string& entry, CzzMemoryClaim& held);
    // True when the URL asks for logout: the session of that id has ended and
    // the logout page has been served.                                       // zz_worker_services.cpp
    bool logoutCheck(const std::string& sessionId);
    // The id a request's session cookie asks for: the value of its
    // KESTO_SESSION pair when that can be a session's id, else "".
    // A Cookie header without "=" is CzzLogException 500.                    // zz_worker_services.cpp
    std::string askedSessionId();
    // Puts the request's use of its session into session: the session of
    // asked when that is in the table, else a new session under a fresh id,
    // whose cookie is then put into cookie and the result is true (the reply
    // carries it). A client's id never names a new session.                  // zz_worker_services.cpp
    bool requestSession(std::optional<CzzSessionUse>& session, std::unique_ptr<CzzSessionCookie>& cookie,
                        const std::string& asked, void* connection, int level, int kind);
    // The library of a script name through the process's library cache,
    // loaded on first use; a failed load leaves nothing cached.              // zz_worker_services.cpp
    CzzLibrary& getLibrary(const std::string& script);

    // The error pages (CzzHttpServer::errorPage).
    void replyNotFound(const std::string& text);
    // The busy page of a full session table, as 503 with Retry-After; the
    // error page of text instead when the page cannot be served.
    void replyBusy(const std::string& text);
    void replyServerError(const std::string& text);
    // Hands the request to a reply operation; throws when it has gone already.
    std::unique_ptr<CzzHttpRequest> takeRequest();

    std::string m_userName;     // the Basic user; REMOTE_USER and the session's user
    std::string m_peerAddress;  // copied from the request by the dynamic handlers
    JavaVM* m_jvm;              // not owned; may be null
    std::unique_ptr<CzzHttpRequest> m_request;
    std::shared_ptr<CzzWorkerEnded> m_ended;
    mutable std::optional<size_t> m_programFrom;

private:
    void dispatch();
    // The text of a failure's error page: file and configuration failures name
    // the server's paths, which stay in the log.
    std::string pageText(const CzzException& failure);
    void replyError(int statusIndex, int logLine, const std::string& text);
};
