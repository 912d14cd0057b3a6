#include "server/zz_content_types.h"

#include "base/zz_exception.h"
#include "base/zz_file.h"
#include "base/zz_format.h"
#include "platform/zz_text.h"
#include "server/zz_server_config.h"


namespace
{
const std::unordered_map<std::string, std::string>& systemTable()
{
    static const std::unordered_map<std::string, std::string>* table = [] {
        std::string text;
        try {
            CzzFile file(zzSystemContentTypes());
            file.open("rb");
            const int64_t size = file.openSize();
            if (size > 0 && size < (16 << 20)) {
                text.resize(static_cast<size_t>(size));
                text.resize(file.read(text.data(), text.size()));
            }
        } catch (const CzzException&) {
            // No system table: [content_types] alone.
        }
        // Never destroyed: workers may still look up types as the process ends.
        return new std::unordered_map<std::string, std::string>(CzzContentTypes::parse(text));
    }();
    return *table;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

void CzzContentTypes::load() { systemTable(); }

std::unordered_map<std::string, std::string> CzzContentTypes::parse(const std::string& text)
{
    std::unordered_map<std::string, std::string> table;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string type;
        size_t i = at;
        while (i < end) {
            while (i < end && isBlank(text[i]))
                ++i;
            if (i >= end || text[i] == '#')
                break;
            const size_t from = i;
            while (i < end && !isBlank(text[i]))
                ++i;
            std::string word = text.substr(from, i - from);
            if (type.empty())
                type = std::move(word);
            else
                table.emplace(zzLowerCopy(word), type);
        }
        at = end + 1;
    }
    return table;
}

std::string CzzContentTypes::of(const std::string& ext)
{
    if (ext.empty())
        return "text/html";
    std::string type = getConfig().content_types(ext);
    if (!type.empty())
        return type;
    const auto& table = systemTable();
    const auto found = table.find(zzLowerCopy(ext));
    return found == table.end() ? "text/html" : found->second;
}
