// The server's settings from kesto.ini beside the program.
//
// Accessors are named exactly after their INI keys (document_root(),
// listen_port(), ...). Text settings return the value as read (at most 255
// characters), numbers the leading decimal integer (0 without digits), flags
// true only for "1". Unless said otherwise an accessor throws the read error of
// CzzThreadSafeConfig (CzzException 4711) for a missing or empty key; values
// are cached and never reloaded. Any thread may call the accessors.
//
// The one object is reached through getConfig(); main stores the program folder
// (setProgramFolder) before the first call and before any thread starts. It is
// never destroyed.
#pragma once
#include "base/zz_thread_safe_config.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

class CzzServerConfig : public CzzThreadSafeConfig
{
public:
    // Reads <programFolder>\kesto.ini.
    explicit CzzServerConfig(const std::string& programFolder);
    ~CzzServerConfig() override = default;

    // The folder of a program path: the text before the last '/' or '\', "."
    // when there is none.
    static std::string folderOf(const std::string& programPath);
    static void setProgramFolder(const std::string& folder);
    static const std::string& programFolder();

    // [kesto]
    std::string document_root();
    std::string listen_port();
    // The one local IPv4 address to listen on, "" (any) when missing; a text
    // that is no dotted address is CzzLogException 4711.
    std::string listen_address();
    std::string lang();
    std::string skin();
    std::string accesslog();
    std::string cgi_dir();
    std::string logout_redirect_url();
    bool log();
    bool auth();
    bool java();
    int request_timeout();  // seconds a connection may take; 30 when missing, 0 = no limit
    int request_max_mb();   // MiB one request may hold; 100 when missing, 0 = up to 2 GiB
    int output_max_mb();    // MiB of a program's output for one reply; 256 when missing, 0 = what a reply carries
    int memory_mb();        // MiB held for requests and output in all; 512 when missing, 0 = no limit
    std::string health_url();  // the URL kesto answers with its pools' health; "" (none) when missing
    int cgi_timeout();      // seconds a program may write nothing; 300 when missing, 0 = no limit
    // Comma-separated addresses of the proxies whose X-Forwarded-For names the client; "" (none) when missing.
    std::string trusted_proxies();
    std::string status_url();    // the URL kesto answers with its metrics; "" (none) when missing
    std::string status_allow();  // the client addresses the status URL answers, comma-separated; 127.0.0.1 when missing

    // Sections keyed by the installation's own names.
    // The password of a user, and in spelled the name as [users] writes it
    // (names match without regard to case, as every key does). Kept per user
    // once read, under the name's folded form, so that a client's spellings of
    // one name hold one entry.
    std::string users(const std::string& userName, std::string* spelled = nullptr);
    int admin(const std::string& userName);              // level; "" gives 0 unread
    std::string alias(const std::string& segment);      // e.g. "/docs"
    // [content_types]: "" when missing (see CzzContentTypes); read once, as
    // most extensions of a site are missing there.
    std::string content_types(const std::string& ext);
    // [cgi_env]: the variables every program gets besides the request's, as
    // written; read once. Never throws.
    const std::vector<std::pair<std::string, std::string>>& cgi_env();
    // [cgi_interpreters]: the program that runs files of an extension; "" when
    // none (the file runs by itself); read once, since most extensions have
    // none and a missing key would be read from the file again. Never throws.
    std::string cgi_interpreters(const std::string& ext);
    // True when the URL begins with one of [noauth] 1, 2, ... (up to the first gap).
    bool isNoAuth(const std::string& url);

    // [odbcpool]
    std::string pool_connect();       // "" when missing, never throws
    int pool_size();
    std::string pool_connect_jdbc();  // "" when missing, never throws
    int pool_size_jdbc();
    int pool_wait_ms();  // how long a native call waits for a lent connection; 5000 when missing, 0 = not at all

    // [session]
    int session_size();
    int session_timeout();
    bool session_cookie_secure();  // false when missing, never throws

    // [java]
    std::string jvm_path();
    std::string jvm_args();
    std::string classpath();

    // [registry]; "" when missing, never throw
    std::string echo_host();
    std::string registry_host();

    // The number rule for values: leading blanks, optional sign, digits.
    static int toNumber(const std::string& text);

private:
    std::string getOr(const char* section, const std::string& key, const std::string& fallback);

    // A section's lines as written, "name" and "value".
    std::vector<std::pair<std::string, std::string>> readSection(const char* section);

    bool cgiEnvRead_ = false;        // under CzzLocks::config()
    // A section read whole at its first use, by folded name; under CzzLocks::config().
    struct FoldedSection
    {
        bool read = false;
        std::map<std::string, std::string> values;
    };
    // The section's value for key ("" when missing), the section read once.
    std::string valueOnce(FoldedSection& section, const char* name, const std::string& key);
    FoldedSection interpreters_;  // by extension
    FoldedSection contentTypes_;  // by extension
    // [users] by folded name: password and name as written; under CzzLocks::config()
    std::map<std::string, std::pair<std::string, std::string>> users_;
    std::vector<std::pair<std::string, std::string>> cgiEnv_;
};

// The process's configuration, made on the first call.
CzzServerConfig& getConfig();
