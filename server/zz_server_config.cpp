#include "server/zz_server_config.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_winsock.h"
#include "base/zz_lock.h"
#include "platform/zz_profile.h"
#include "platform/zz_text.h"
#include <cstdlib>
#include <cstring>

namespace {
const char mainSection[] = "kesto";

// A plain range test, because std::isdigit is undefined for negative char values, which letters
// above 127 can have.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string& storedProgramFolder()
{
    static std::string* folder = new std::string(".");  // never destroyed: workers outlive main
    return *folder;
}
} // namespace

CzzServerConfig::CzzServerConfig(const std::string& programFolder)
    : CzzThreadSafeConfig(programFolder + "\\" + mainSection + ".ini")
{
}

std::string CzzServerConfig::folderOf(const std::string& programPath)
{
    // Either separator counts, whichever comes last: "C:\kesto/bin\kesto.exe" gives
    // "C:\kesto/bin".
    size_t slash = programPath.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : programPath.substr(0, slash);
}

void CzzServerConfig::setProgramFolder(const std::string& folder) { storedProgramFolder() = folder; }
const std::string& CzzServerConfig::programFolder() { return storedProgramFolder(); }

int CzzServerConfig::toNumber(const std::string& text)
{
    return zzDecimal(text.c_str());
}

std::string CzzServerConfig::getOr(const char* section, const std::string& key, const std::string& fallback)
{
    std::string value;
    return find(section, key, value) ? value : fallback;
}

std::string CzzServerConfig::document_root() { return get(mainSection, "document_root"); }
std::string CzzServerConfig::listen_port()
{
    std::string port = get(mainSection, "listen_port");
    // A number is its leading digits; one that names no TCP port must not be
    // cut to 16 bits and listen on another.
    const bool sign = port[0] == '-' || port[0] == '+';
    if (isDigit(port[0]) || sign) {
        const int32_t value = zzDecimal(port.c_str());
        if (sign || value < 1 || value > 65535)
            throw CzzLogException(59, "zz_server_config", 4711,
                                  zzFormat("Invalid listen_port '%s': a port is 1 to 65535", port.c_str()));
    }
    return port;
}
std::string CzzServerConfig::listen_address()
{
    std::string address = getOr(mainSection, "listen_address", "");
    // Read as the listening socket reads it, so that what passes here is the
    // address it listens on.
    if (!address.empty() && inet_addr(address.c_str()) == INADDR_NONE)
        throw CzzLogException(__LINE__, "zz_server_config", 4711,
                              zzFormat("Invalid listen_address '%s': a dotted IPv4 address such as 10.0.0.11",
                                       address.c_str()));
    return address;
}
std::string CzzServerConfig::lang() { return get(mainSection, "lang"); }
std::string CzzServerConfig::skin() { return get(mainSection, "skin"); }
std::string CzzServerConfig::accesslog() { return get(mainSection, "accesslog"); }
std::string CzzServerConfig::cgi_dir() { return get(mainSection, "cgi_dir"); }
std::string CzzServerConfig::logout_redirect_url() { return get(mainSection, "logout_redirect_url"); }
bool CzzServerConfig::log() { return get(mainSection, "log") == "1"; }
bool CzzServerConfig::auth() { return get(mainSection, "auth") == "1"; }
bool CzzServerConfig::java() { return get(mainSection, "java") == "1"; }
int CzzServerConfig::request_timeout() { return toNumber(getOr(mainSection, "request_timeout", "30")); }
int CzzServerConfig::request_max_mb() { return toNumber(getOr(mainSection, "request_max_mb", "100")); }
int CzzServerConfig::output_max_mb() { return toNumber(getOr(mainSection, "output_max_mb", "256")); }
int CzzServerConfig::memory_mb() { return toNumber(getOr(mainSection, "memory_mb", "512")); }
std::string CzzServerConfig::health_url() { return getOr(mainSection, "health_url", ""); }
int CzzServerConfig::cgi_timeout() { return toNumber(getOr(mainSection, "cgi_timeout", "300")); }

std::vector<std::pair<std::string, std::string>> CzzServerConfig::readSection(const char* section)
{
    std::vector<char> block(32 * 1024);
    GetPrivateProfileSectionA(section, block.data(), static_cast<DWORD>(block.size()), filePath().c_str());
    std::vector<std::pair<std::string, std::string>> read;
    for (const char* line = block.data(); *line; line += std::strlen(line) + 1) {
        const char* eq = std::strchr(line, '=');
        if (eq && eq != line)
            read.emplace_back(std::string(line, eq), std::string(eq + 1));
    }
    return read;
}

const std::vector<std::pair<std::string, std::string>>& CzzServerConfig::cgi_env()
{
    {
        CzzLockGuard guard(CzzLocks::config());
        if (cgiEnvRead_)
            return cgiEnv_;
    }
    std::vector<std::pair<std::string, std::string>> read = readSection("cgi_env");
    CzzLockGuard guard(CzzLocks::config());
    if (!cgiEnvRead_) {
        cgiEnv_ = std::move(read);
        cgiEnvRead_ = true;
    }
    return cgiEnv_;
}

std::string CzzServerConfig::valueOnce(FoldedSection& section, const char* name, const std::string& key)
{
    const std::string folded = zzFoldCase(key);
    {
        CzzLockGuard guard(CzzLocks::config());
        if (section.read) {
            auto found = section.values.find(folded);
            return found == section.values.end() ? std::string() : found->second;
        }
    }
    std::map<std::string, std::string> read;
    for (auto& [line, value] : readSection(name))
        read.emplace(zzFoldCase(line), std::move(value));
    CzzLockGuard guard(CzzLocks::config());
    if (!section.read) {
        section.values = std::move(read);
        section.read = true;
    }
    auto found = section.values.find(folded);
    return found == section.values.end() ? std::string() : found->second;
}

std::string CzzServerConfig::cgi_interpreters(const std::string& ext)
{
    return valueOnce(interpreters_, "cgi_interpreters", ext);
}

std::string CzzServerConfig::trusted_proxies() { return getOr(mainSection, "trusted_proxies", ""); }

std::string CzzServerConfig::status_url() { return getOr(mainSection, "status_url", ""); }

std::string CzzServerConfig::status_allow() { return getOr(mainSection, "status_allow", "127.0.0.1"); }

std::string CzzServerConfig::users(const std::string& userName, std::string* spelled)
{
    const std::string key = zzFoldCase(userName);
    {
        CzzLockGuard guard(CzzLocks::config());
        if (const auto user = users_.find(key); user != users_.end()) {
            if (spelled)
                *spelled = user->second.second;
            return user->second.first;
        }
    }
    // The section's lines hold the names as written. Read without the lock,
    // and a name that is not there is read again next time, as other keys are.
    std::vector<char> block(16 * 1024);
    while (GetPrivateProfileSectionA("users", block.data(), static_cast<DWORD>(block.size()), filePath().c_str())
               == block.size() - 2
           && block.size() < (16u << 20))
        block.resize(block.size() * 4);
    for (const char* line = block.data(); *line; line += std::strlen(line) + 1) {
        const char* eq = std::strchr(line, '=');
        if (!eq || eq[1] == '\0' || zzFoldCase(std::string_view(line, static_cast<size_t>(eq - line))) != key)
            continue;
        CzzLockGuard guard(CzzLocks::config());
        const auto& user = users_.try_emplace(key, std::string(eq + 1), std::string(line, eq)).first->second;
        if (spelled)
            *spelled = user.second;
        return user.first;
    }
    throw readError("users", userName);
}

int CzzServerConfig::admin(const std::string& userName)
{
    return userName.empty() ? 0 : toNumber(get("admin", userName));
}

std::string CzzServerConfig::alias(const std::string& segment) { return get("alias", segment); }

std::string CzzServerConfig::content_types(const std::string& ext)
{
    return valueOnce(contentTypes_, "content_types", ext);
}

bool CzzServerConfig::isNoAuth(const std::string& url)
{
    // Entries are read in number order until one is missing or empty: with 1, 2 and 4 set, 4 is
    // never reached. The comparison is case-sensitive, and a URL shorter than the prefix does not
    // match.
    for (int n = 1;; ++n) {
        std::string prefix = getOr("noauth", std::to_string(n), "");
        if (prefix.empty())
            return false;
        if (url.compare(0, prefix.size(), prefix) == 0 && url.size() >= prefix.size())
            return true;
    }
}

std::string CzzServerConfig::pool_connect() { return getOr("odbcpool", "pool_connect", ""); }
int CzzServerConfig::pool_size() { return toNumber(get("odbcpool", "pool_size")); }
std::string CzzServerConfig::pool_connect_jdbc() { return getOr("odbcpool", "pool_connect_jdbc", ""); }
int CzzServerConfig::pool_size_jdbc() { return toNumber(get("odbcpool", "pool_size_jdbc")); }
int CzzServerConfig::pool_wait_ms()
{
    const int ms = toNumber(getOr("odbcpool", "pool_wait_ms", "5000"));
    return ms > 0 ? ms : 0;
}

int CzzServerConfig::session_size() { return toNumber(get("session", "session_size")); }
int CzzServerConfig::session_timeout() { return toNumber(get("session", "session_timeout")); }
bool CzzServerConfig::session_cookie_secure() { return getOr("session", "session_cookie_secure", "0") == "1"; }

std::string CzzServerConfig::jvm_path() { return get("java", "jvm_path"); }
std::string CzzServerConfig::jvm_args() { return get("java", "jvm_args"); }
std::string CzzServerConfig::classpath() { return get("java", "classpath"); }

std::string CzzServerConfig::echo_host() { return getOr("registry", "echo_host", ""); }
std::string CzzServerConfig::registry_host() { return getOr("registry", "registry_host", ""); }

CzzServerConfig& getConfig()
{
    // Initialisation of a local static is thread-safe, so concurrent first calls make one object.
    // A folder stored after that has no effect on it.
    static CzzServerConfig* config = new CzzServerConfig(CzzServerConfig::programFolder());
    return *config;
}
