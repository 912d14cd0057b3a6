#include "platform/zz_profile.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// Case folding of 1252 letters: ASCII and the Latin-1 range (not the signs x and /).
unsigned char fold(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<unsigned char>(c + 32);
    return c;
}

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::string> readFile(const char* path)
{
    FILE* f = zzFopen(path, "rb");
    if (!f)
        return std::nullopt;
    std::string data;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    return data;
}

// The value of section/key as stored in the file (1252, trimmed, unquoted), or none
// when the file, section or key is missing.
std::optional<std::string> lookup(LPCSTR section, LPCSTR key, LPCSTR file)
{
    std::optional<std::string> raw = readFile(file);
    if (!raw)
        return std::nullopt;
    std::string text = zzUtf8ToCp1252(*raw);
    std::string_view rest(text);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    const std::string_view wantSection = trim(section);
    const std::string_view wantKey = trim(key);
    bool inSection = false;
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            size_t close = line.rfind(']');
            std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
            // only the first section of a name counts, as on Windows
            if (inSection)
                return std::nullopt;
            inSection = sameName(trim(name), wantSection);
            continue;
        }
        if (!inSection)
            continue;
        size_t eq = line.find('=');
        if (!sameName(trim(line.substr(0, eq)), wantKey))
            continue;
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf, DWORD size,
                               LPCSTR file)
{
    if (!buf || size == 0)
        return 0;
    std::optional<std::string> value;
    if (section && key && file)
        value = lookup(section, key, file);
    std::string_view out;
    if (value) {
        out = *value;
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
