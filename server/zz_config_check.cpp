#include "server/zz_config_check.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_profile.h"
#include "platform/zz_service.h"
#include "platform/zz_text.h"
#include "server/zz_db.h"
#include "server/zz_server_config.h"
#include "sock/zz_socket.h"

#include <cctype>

namespace {

const char* const kIni = "kesto.ini";
const char* const kLogIni = "log.ini";

std::string folderPart(const std::string& path)
{
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool tokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// type/subtype with optional parameters: what a content-type header may carry.
bool mediaType(const std::string& value)
{
    size_t at = 0;
    auto token = [&] {
        size_t from = at;
        while (at < value.size() && tokenChar(value[at]))
            ++at;
        return at > from;
    };
    if (!token() || at >= value.size() || value[at++] != '/' || !token())
        return false;
    for (char c : value.substr(at))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return at == value.size() || value[at] == ';' || value[at] == ' ';
}

std::string number(const std::string& text, bool* valid)
{
    size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
    *valid = at < text.size() && text.find_first_not_of("0123456789", at) == std::string::npos;
    return text;
}

} // namespace

CzzConfigCheck::CzzConfigCheck(const std::string& programFolder) : folder_(programFolder) {}

void CzzConfigCheck::problem(const char* file, const std::string& section, const std::string& key,
                             const std::string& text)
{
    findings_.push_back({zzFormat("%s [%s] %s: %s", file, section.c_str(), key.c_str(), text.c_str()), false});
}

void CzzConfigCheck::warning(const std::string& section, const std::string& key, const std::string& text)
{
    findings_.push_back({zzFormat("%s [%s] %s: warning: %s", kIni, section.c_str(), key.c_str(), text.c_str()), true});
}

std::string CzzConfigCheck::required(const std::string& section, const std::string& key, const char* effect)
{
    std::string value;
    if (!getConfig().find(section, key, value)) {
        problem(kIni, section, key, std::string("missing: ") + effect);
        return "";
    }
    return value;
}

std::vector<CzzConfigCheck::Finding> CzzConfigCheck::run()
{
    findings_.clear();
    checkMain();
    checkSession();
    checkPool();
    checkJava();
    checkLogIni();
    return findings_;
}

int CzzConfigCheck::report()
{
    int problems = 0;
    for (const Finding& f : run()) {
        zzConsoleWrite(f.line + "\n");
        problems += f.warning ? 0 : 1;
    }
    if (problems == 0)
        zzConsoleWrite(zzFormat("%s, %s: ok\n", kIni, kLogIni));
    return problems == 0 ? 0 : 1;
}

void CzzConfigCheck::checkMain()
{
    CzzServerConfig& config = getConfig();
    checkPort();
    try {
        config.listen_address();
    } catch (const CzzException& e) {
        problem(kIni, "kesto", "listen_address", e.text());
    }
    std::string cgi = required("kesto", "cgi_dir", "kesto does not start");
    if (!cgi.empty()) {
        checkFolder("kesto", "cgi_dir", folder_ + "/" + cgi);
        // Relative paths of the settings are taken against the CGI folder, as in the server.
        SetCurrentDirectoryA((folder_ + "\\" + cgi).c_str());
    }
    std::string root = required("kesto", "document_root", "every static request fails");
    if (!root.empty())
        checkFolder("kesto", "document_root", root);
    required("kesto", "lang", "every static request fails");
    required("kesto", "skin", "every static request fails");
    required("kesto", "logout_redirect_url", "a service URL containing logout fails");
    std::string log = required("kesto", "log", "kesto does not start");
    if (log == "1") {
        std::string path = required("kesto", "accesslog", "kesto does not start");
        if (!path.empty())
            checkWritable(kIni, "kesto", "accesslog", path);
    }
    required("kesto", "java", "the service does not start");
    if (required("kesto", "auth", "every request fails") == "1")
        checkUsers();
    checkAliases(root);
    checkContentTypes();
}

void CzzConfigCheck::checkPort()
{
    std::string port;
    try {
        port = getConfig().listen_port();
    } catch (const CzzException& e) {
        problem(kIni, "kesto", "listen_port", e.text().find("Could'nt read") == 0 ? "missing: kesto does not start"
                                                                                  : e.text());
        return;
    }
    std::string address;
    try {
        address = getConfig().listen_address();
    } catch (const CzzException&) {
        return;
    }
    // The running instance may hold it: a warning only.
    try {
        CzzSocket probe(port, 1, address);
    } catch (const CzzException& e) {
        warning("kesto", "listen_port", zzFormat("port %s cannot be opened now (%s)", port.c_str(), e.text().c_str()));
    }
}

void CzzConfigCheck::checkFolder(const std::string& section, const std::string& key, const std::string& path)
{
    bool readable = false;
    zzPathKind kind = zzPathStatus(path.c_str(), &readable);
    if (kind == zzNoFile)
        problem(kIni, section, key, zzFormat("no folder %s", path.c_str()));
    else if (kind != zzFolder)
        problem(kIni, section, key, zzFormat("%s is no folder", path.c_str()));
    else if (!readable)
        problem(kIni, section, key, zzFormat("folder %s cannot be read", path.c_str()));
}

void CzzConfigCheck::checkWritable(const char* file, const std::string& section, const std::string& key,
                                   const std::string& path)
{
    bool writable = false;
    zzPathKind kind = zzPathStatus(path.c_str(), nullptr, &writable);
    if (kind == zzFolder) {
        problem(file, section, key, zzFormat("%s is a folder", path.c_str()));
    } else if (kind != zzNoFile) {
        if (!writable)
            problem(file, section, key, zzFormat("%s cannot be written", path.c_str()));
    } else {
        // Made at the first line: its folder must let it be made.
        std::string parent = folderPart(path);
        if (zzPathStatus(parent.c_str(), nullptr, &writable) != zzFolder)
            problem(file, section, key, zzFormat("no folder %s", parent.c_str()));
        else if (!writable)
            problem(file, section, key, zzFormat("%s cannot be made in %s", path.c_str(), parent.c_str()));
    }
}

void CzzConfigCheck::checkUsers()
{
    CzzServerConfig& config = getConfig();
    std::vector<std::string> users = config.keys("users");
    if (users.empty())
        problem(kIni, "users", "(none)", "auth is 1 and no user can log in");
    for (const std::string& user : users) {
        std::string value;
        if (!config.find("users", user, value))
            problem(kIni, "users", user, "no password: the user is refused");
        if (!config.find("admin", user, value))
            problem(kIni, "admin", user, "missing: the user's service calls fail");
    }
}

void CzzConfigCheck::checkAliases(const std::string& root)
{
    CzzServerConfig& config = getConfig();
    for (const std::string& segment : config.keys("alias")) {
        std::string base;
        if (!config.find("alias", segment, base)) {
            problem(kIni, "alias", segment, "missing: every request below it fails");
            continue;
        }
        if (segment.size() < 2 || segment[0] != '/' || segment.find('/', 1) != std::string::npos) {
            problem(kIni, "alias", segment, "not a first URL segment such as /images: never used");
            continue;
        }
        // A base beginning with a backslash lies below the document root.
        if (base[0] == '\\') {
            if (root.empty())
                continue;
            base = root + base;
        }
        checkFolder("alias", segment, base);
    }
}

void CzzConfigCheck::checkContentTypes()
{
    CzzServerConfig& config = getConfig();
    for (const std::string& ext : config.keys("content_types")) {
        std::string value;
        if (!config.find("content_types", ext, value))
            problem(kIni, "content_types", ext, "missing: text/html is sent");
        else if (!mediaType(value))
            problem(kIni, "content_types", ext, zzFormat("'%s' is no content type (type/subtype)", value.c_str()));
    }
}

void CzzConfigCheck::checkSession()
{
    const char* const effects[2][2] = {{"session_size", "requests that make a session fail"},
                                       {"session_timeout", "the session sweep cannot start"}};
    for (const auto& [key, effect] : effects) {
        std::string value = required("session", key, effect);
        bool valid = false;
        if (!value.empty() && (number(value, &valid), !valid || CzzServerConfig::toNumber(value) <= 0))
            problem(kIni, "session", key, zzFormat("'%s' is no number above 0: %s", value.c_str(), effect));
    }
}

void CzzConfigCheck::checkPool()
{
    CzzServerConfig& config = getConfig();
    std::string connect = config.pool_connect();
    if (connect.empty())
        return;
    std::string size = required("odbcpool", "pool_size", "the service does not start");
    if (!size.empty() && CzzServerConfig::toNumber(size) <= 0)
        problem(kIni, "odbcpool", "pool_size", zzFormat("'%s': no connections, every native service call fails",
                                                         size.c_str()));
    try {
        CzzDb db(connect);
    } catch (const CzzException& e) {
        problem(kIni, "odbcpool", "pool_connect", e.text());
    }
}

void CzzConfigCheck::checkJava()
{
    CzzServerConfig& config = getConfig();
    std::string on;
    if (!config.find("kesto", "java", on) || on != "1")
        return;
    std::string path = required("java", "jvm_path", "the service does not start");
    if (!path.empty() && zzPathStatus(path.c_str()) != zzPlainFile)
        problem(kIni, "java", "jvm_path", zzFormat("no file %s", path.c_str()));
    required("java", "jvm_args", "the service does not start");
    std::string classpath = required("java", "classpath", "the service does not start");
    for (size_t at = 0; !classpath.empty() && at <= classpath.size();) {
        size_t end = classpath.find(':', at);
        if (end == std::string::npos)
            end = classpath.size();
        std::string entry = classpath.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        bool all = entry.size() >= 2 && entry.compare(entry.size() - 2, 2, "/*") == 0;
        std::string path = all ? entry.substr(0, entry.size() - 2) : entry;
        zzPathKind kind = zzPathStatus(path.c_str());
        if (kind == zzNoFile || (all && kind != zzFolder))
            problem(kIni, "java", "classpath", zzFormat("no %s %s", all ? "folder" : "file or folder", path.c_str()));
    }
    required("odbcpool", "pool_size_jdbc", "the Java start and service calls fail");
}

void CzzConfigCheck::checkLogIni()
{
    const std::string file = folder_ + "\\" + kLogIni;
    struct Read
    {
        int level = 4;
        int destination = 1;
        std::string filename;
        std::string from;  // the section the file name came from
    } read;
    for (const char* section : {"Default", "kesto"}) {
        char text[260];
        if (GetPrivateProfileStringA(section, "level", "", text, sizeof text, file.c_str()) > 0) {
            bool valid = false;
            number(text, &valid);
            int level = CzzServerConfig::toNumber(text);
            if (!valid || level < 0 || level > 5)
                problem(kLogIni, section, "level", zzFormat("'%s' is no level (0 to 5): ignored", text));
            else
                read.level = level;
        }
        if (GetPrivateProfileStringA(section, "destination", "", text, sizeof text, file.c_str()) > 0) {
            int destination = CzzServerConfig::toNumber(text);
            if (destination == 3 || destination < 0 || destination > 7)
                problem(kLogIni, section, "destination", zzFormat("'%s' is no destination: File (1) is used", text));
            else if (destination == 7)
                problem(kLogIni, section, "destination", "7 fails every line");
            read.destination = destination >= 0 && destination <= 7 && destination != 3 ? destination : 1;
        }
        if (read.destination == 1) {
            if (GetPrivateProfileStringA(section, "filename", "", text, sizeof text, file.c_str()) > 0) {
                read.filename = text;
                read.from = section;
            }
        } else if (std::string(section) == "Default") {
            read.filename.clear();
        }
    }
    if (read.destination == 1 && !read.filename.empty())
        checkWritable(kLogIni, read.from, "filename", read.filename);
}
