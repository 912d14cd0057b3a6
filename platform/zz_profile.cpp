#include "platform/zz_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "platform/zz_text.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// One section: folded key -> value (1252, trimmed, unquoted), and its lines as
// "key=value" texts with the keys as written, in file order.
struct Section
{
    std::unordered_map<std::string, std::string> values;
    std::vector<std::string> lines;
};
// One file's sections by folded name. Only the first section of a name counts,
// as on Windows, and within it the first line of a key.
typedef std::unordered_map<std::string, Section> Sections;

std::string folded(std::string_view s) { return zzFoldCase(s); }

Sections parse(const std::string& raw)
{
    std::string text = zzUtf8ToCp1252(raw);
    std::string_view rest(text);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    Sections sections;
    Section* current = nullptr;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            size_t close = line.rfind(']');
            std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
            auto [it, added] = sections.try_emplace(folded(trim(name)));
            current = added ? &it->second : nullptr;
            continue;
        }
        if (!current)
            continue;
        size_t eq = line.find('=');
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        const std::string_view key = trim(line.substr(0, eq));
        if (current->values.try_emplace(folded(key), value).second)
            current->lines.push_back(std::string(key) + "=" + std::string(value));
    }
    return sections;
}

// What tells one state of a file from the next.
struct Identity
{
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    bool operator==(const Identity& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
               same(changed, o.changed);
    }
    static bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

struct ParsedFile
{
    Identity identity;
    // False while the file was changed too recently for its time stamps to tell
    // a further change within the same clock tick: then it is read every time.
    bool settled;
    Sections sections;
};

// File time stamps move in coarse steps; a change this long ago is surely past.
constexpr time_t kSettleSeconds = 2;

// Every file parsed so far, by the path it was asked for. Each call costs one
// stat of the file; it is read and parsed again only when it changed. Never
// destroyed: threads that end with the process may still read settings at exit.
struct ParsedFiles
{
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const ParsedFile>> byPath;
};
ParsedFiles& parsedFiles()
{
    static ParsedFiles* files = new ParsedFiles;
    return *files;
}

// The file this thread asked for last, which it holds: asked for again unchanged,
// it takes neither the lock nor a count of the shared one.
struct LastFile
{
    std::string path;
    std::shared_ptr<const ParsedFile> parsed;
};
thread_local LastFile lastFile;

const ParsedFile* keptAsLast(LPCSTR file, std::shared_ptr<const ParsedFile> parsed)
{
    lastFile.path = file;
    lastFile.parsed = std::move(parsed);
    return lastFile.parsed.get();
}

// The parsed file, valid until this thread's next call; nullptr when it cannot be read.
const ParsedFile* parsedFile(LPCSTR file)
{
    ParsedFiles& files = parsedFiles();
    const std::string osPath = zzOsPath(file);
    struct stat st;
    if (stat(osPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        lastFile.parsed.reset();
        std::lock_guard<std::mutex> guard(files.mutex);
        files.byPath.erase(file);
        return nullptr;
    }
    const Identity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    const ParsedFile* held = lastFile.parsed.get();
    if (held && held->settled && held->identity == identity && lastFile.path == file)
        return held;
    {
        std::lock_guard<std::mutex> guard(files.mutex);
        auto it = files.byPath.find(file);
        if (it != files.byPath.end() && it->second->settled && it->second->identity == identity)
            return keptAsLast(file, it->second);
    }
    FILE* f = zzFopen(file, "rb");
    if (!f)
        return nullptr;
    std::string data;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    const time_t now = time(nullptr);
    const time_t last = st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
    auto parsed = std::make_shared<const ParsedFile>(ParsedFile{identity, now - last >= kSettleSeconds, parse(data)});
    {
        std::lock_guard<std::mutex> guard(files.mutex);
        files.byPath[file] = parsed;
    }
    return keptAsLast(file, std::move(parsed));
}

// The value of section/key as stored in the file (1252, trimmed, unquoted), or none
// when the file, section or key is missing.
std::optional<std::string> lookup(LPCSTR section, LPCSTR key, LPCSTR file)
{
    const ParsedFile* parsed = parsedFile(file);
    if (!parsed)
        return std::nullopt;
    auto s = parsed->sections.find(folded(trim(section)));
    if (s == parsed->sections.end())
        return std::nullopt;
    auto k = s->second.values.find(folded(trim(key)));
    if (k == s->second.values.end())
        return std::nullopt;
    return k->second;
}

// The section's key names (as folded), sorted, each ended by a NUL, and one more NUL;
// cut to what fits, as Windows does, with the result size - 2.
DWORD listKeys(LPCSTR section, LPSTR buf, DWORD size, LPCSTR file)
{
    std::string list;
    if (const ParsedFile* parsed = parsedFile(file)) {
        auto s = parsed->sections.find(folded(trim(section)));
        if (s != parsed->sections.end()) {
            std::vector<std::string> names;
            for (const auto& [name, value] : s->second.values)
                names.push_back(name);
            std::sort(names.begin(), names.end());
            for (const std::string& name : names)
                list.append(name).push_back('\0');
        }
    }
    if (size < 2) {
        buf[0] = '\0';
        return 0;
    }
    if (list.size() + 1 > size) {
        memcpy(buf, list.data(), size - 2);
        buf[size - 2] = buf[size - 1] = '\0';
        return size - 2;
    }
    memcpy(buf, list.data(), list.size());
    buf[list.size()] = '\0';
    if (list.empty() && size > 1)
        buf[1] = '\0';
    return static_cast<DWORD>(list.size());
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf, DWORD size,
                               LPCSTR file)
{
    if (!buf || size == 0)
        return 0;
    if (section && !key && file)
        return listKeys(section, buf, size, file);
    std::optional<std::string> value;
    if (section && key && file)
        value = lookup(section, key, file);
    std::string_view out;
    if (value) {
        // The result is a zero-ended text: a zero byte in the file ends the value.
        out = std::string_view(*value).substr(0, value->find('\0'));
    } else {
        out = def ? std::string_view(def) : std::string_view();
        while (!out.empty() && out.back() == ' ')
            out.remove_suffix(1);
    }
    size_t n = out.size() < size - 1 ? out.size() : size - 1;
    if (n)
        memcpy(buf, out.data(), n);
    buf[n] = '\0';
    return static_cast<DWORD>(n);
}

DWORD GetPrivateProfileIntA(LPCSTR section, LPCSTR key, int def, LPCSTR file)
{
    char buf[32];
    if (GetPrivateProfileStringA(section, key, "", buf, sizeof buf, file) == 0)
        return static_cast<DWORD>(def);
    const char* p = buf;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    return negative ? 0u - v : v;
}

DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buf, DWORD size, LPCSTR file)
{
    if (!buf || size < 2)
        return 0;
    DWORD used = 0;
    const ParsedFile* parsed = section && file ? parsedFile(file) : nullptr;
    auto s = parsed ? parsed->sections.find(folded(trim(section))) : Sections::const_iterator();
    if (parsed && s != parsed->sections.end()) {
        for (const std::string& line : s->second.lines) {
            const std::string_view text = std::string_view(line).substr(0, line.find('\0'));
            if (used + text.size() + 2 > size) {
                buf[size - 2] = buf[size - 1] = '\0';
                return size - 2;
            }
            memcpy(buf + used, text.data(), text.size());
            used += static_cast<DWORD>(text.size());
            buf[used++] = '\0';
        }
    }
    buf[used] = '\0';
    if (used == 0)
        buf[1] = '\0';
    return used;
}
