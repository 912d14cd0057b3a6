// CzzContentTypes: the content type of a file reply by the URL's extension:
// [content_types] of kesto.ini first, then the system's table of types
// (zzSystemContentTypes), read once at start; "text/html" when neither knows
// the extension.
//
// Threads: any; the system table is made once (load(), or the first lookup)
// and only read afterwards.
#pragma once
#include <string>
#include <unordered_map>

class CzzContentTypes
{
public:
    // Reads the system table now rather than on the first file reply.
    static void load();
    // The type for ext (the text after the URL's last "."; "" for none).
    static std::string of(const std::string& ext);
    // The types of a table in the mime.types form, by lower-case extension;
    // the first line naming an extension wins.
    static std::unordered_map<std::string, std::string> parse(const std::string& text);
};
