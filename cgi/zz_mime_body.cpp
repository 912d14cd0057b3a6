#include "cgi/zz_mime_body.h"

#include <algorithm>
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_private_files.h"
#include "platform/zz_text.h"
#include "platform/zz_threads.h"

#include <algorithm>
#include <atomic>

#include <cstring>
#include <memory>
#include <string_view>

namespace {

const char* const kFile = "zz_mime_body";
constexpr size_t kBlock = 10240;

struct FileCloser
{
    void operator()(FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

// The line [start, lf) without the byte before the line feed, lower-cased.
std::string lowerLine(const char* body, size_t start, size_t lf)
{
    size_t len = lf > start ? lf - start - 1 : 0;
    std::string line(body + start, len);
    for (char& c : line)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return line;
}

// The text from offset from to the next double quote; "" when from is past
// the end, the rest when no quote follows.
std::string quoted(const std::string& line, size_t from)
{
    if (from > line.size())
        return std::string();
    size_t q = line.find('"', from);
    return line.substr(from, q == std::string::npos ? std::string::npos : q - from);
}

// A boundary text that would lead a file path out of the upload folder.
bool unsafeForPath(const std::string& boundary)
{
    return boundary.find_first_of("\\/:") != std::string::npos
        || boundary.find("..") != std::string::npos
        || boundary.find('\0') != std::string::npos;
}

} // namespace

CzzMimeBody::CzzMimeBody(const char* body, int count, const std::string& contentType, Files files)
    : boundary_(boundaryOf(contentType)),
      body_(body),
      count_(body && count > 0 ? static_cast<size_t>(count) : 0),
      files_(files)
{
    if (boundary_.empty())
        throw CzzLogException(56, kFile, 4711, "No boundary in multipart content type");
    try {
        parse();
    } catch (...) {
        removeFiles();
        throw;
    }
}

CzzMimeBody::~CzzMimeBody()
{
    removeFiles();
}

std::string CzzMimeBody::boundaryOf(const std::string& contentType)
{
    const std::string lower = zzLowerCopy(contentType);
    for (size_t at = lower.find("boundary="); at != std::string::npos; at = lower.find("boundary=", at + 1)) {
        // a parameter name, not the tail of another one's
        if (at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t')
            continue;
        size_t from = at + 9;
        if (from < contentType.size() && contentType[from] == '"') {
            size_t close = contentType.find('"', from + 1);
            return close == std::string::npos ? std::string() : contentType.substr(from + 1, close - from - 1);
        }
        size_t end = contentType.find_first_of("; \t\r\n", from);
        return contentType.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    return std::string();
}

void CzzMimeBody::removeFiles()
{
    if (files_ == kRemoveFiles)
        for (const std::string& path : written_)
            zzRemoveFile(path);
    written_.clear();
}

void CzzMimeBody::parse()
{
    size_t pos = 0;
    while (pos < count_) {
        const void* hit = std::memchr(body_ + pos, '\n', count_ - pos);
        if (!hit)
            break;
        size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - body_);
        std::string line = lowerLine(body_, pos, lf);
        if (line.find("content-disposition:") != std::string::npos)
            pos = partHeader(line, lf);
        else if (line.find("content-type:") != std::string::npos)
            pos = saveFile(lf);
        else
            pos = lf + 1;
    }
}

std::string CzzMimeBody::keepFile(const std::string& name)
{
    auto it = savedFiles_.find(name);
    if (it == savedFiles_.end())
        throw CzzLogException(__LINE__, kFile, 4711, zzFormat("No file saved for '%s'", name.c_str()));
    written_.erase(std::remove(written_.begin(), written_.end(), it->second), written_.end());
    return it->second;
}

std::string CzzMimeBody::element(const std::string& name) const
{
    auto it = elements_.find(name);
    if (it == elements_.end())
        throw CzzLogException(238, kFile, 4711, zzFormat("Element '%s' doesn't exist", name.c_str()));
    return it->second;
}

std::string CzzMimeBody::uploadFolder()
{
    return zzTempFolder() + "/kesto";
}

size_t CzzMimeBody::findDelimiterLine(size_t from) const
{
    if (from >= count_ || boundary_.empty())
        return std::string::npos;
    size_t at = std::string_view(body_, count_).find(boundary_, from);
    if (at == std::string_view::npos)
        return std::string::npos;
    while (at > from && body_[at - 1] != '\n')
        --at;
    return at;
}

// Where the line that starts at lineStart ends: after its line feed, or the
// end of the body.
static size_t afterLine(const char* body, size_t count, size_t lineStart)
{
    const void* hit = std::memchr(body + lineStart, '\n', count - lineStart);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - body) + 1 : count;
}

size_t CzzMimeBody::partHeader(const std::string& line, size_t lineEnd)
{
    std::string name;
    size_t at = line.find("name=");
    if (at != std::string::npos) {
        size_t q = at + 6 <= line.size() ? line.find('"', at + 6) : std::string::npos;
        if (q != std::string::npos)
            name = line.substr(at + 6, q - at - 6);
    }

    size_t file = line.find("filename=");
    if (file != std::string::npos) {
        elements_[name] = quoted(line, file + 10);
        currentName_ = name;
        // The part's own content-type line comes next and saves the file.
        return lineEnd + 1;
    }

    // A plain field: its value follows the empty line after this header.
    size_t start = lineEnd + 3;
    size_t delimiter = findDelimiterLine(start);
    if (delimiter == std::string::npos)
        return count_;  // no closing delimiter: the field is dropped
    std::string value;
    value.reserve(delimiter - start);
    for (size_t i = start; i < delimiter; ++i)
        if (body_[i] != '\r')
            value.push_back(body_[i]);
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    elements_[name] += value;
    return afterLine(body_, count_, delimiter);
}

size_t CzzMimeBody::saveFile(size_t lineEnd)
{
    const std::string name = zzFormat("%s/%s-%ld", uploadFolder().c_str(), boundary_.c_str(),
                                      static_cast<long>(savedFiles_.size()));
    std::string path = name;
    FilePtr file;
    if (!unsafeForPath(boundary_) && zzMakePrivateFolder(uploadFolder())) {
        // Another body with this boundary (or an earlier part of this one under
        // a name already saved) holds the name: this file gets its own.
        static std::atomic<unsigned long> serial{0};
        bool taken = false;
        file.reset(zzCreatePrivateFile(path, &taken));
        for (int tries = 0; !file && taken && tries < 100; ++tries) {
            path = zzFormat("%s.%lu-%lu", name.c_str(), static_cast<unsigned long>(GetCurrentProcessId()),
                            ++serial);
            file.reset(zzCreatePrivateFile(path, &taken));
        }
    }
    if (!file)
        throw CzzException(64, "zz_file", 2053, zzFormat("Couldn't open file %s (%s)", path.c_str(), "wb"));
    written_.push_back(path);

    size_t start = lineEnd + 3;
    size_t delimiter = findDelimiterLine(start);
    if (delimiter == std::string::npos) {
        // Only whole blocks had gone out before the end was seen.
        size_t have = start < count_ ? count_ - start : 0;
        size_t whole = have / kBlock * kBlock;
        for (size_t done = 0; done < whole; done += kBlock)
            std::fwrite(body_ + start + done, 1, kBlock, file.get());
        file.reset();
        throw CzzLogException(218, kFile, 4711, "Inconcistency error, Incomplete MIME header - no boundary found !");
    }

    // The content ends before the CR LF that precedes the delimiter line.
    size_t end = delimiter;
    if (end > start && body_[end - 1] == '\n')
        --end;
    if (end > start && body_[end - 1] == '\r')
        --end;
    for (size_t done = start; done < end; done += kBlock)
        std::fwrite(body_ + done, 1, end - done < kBlock ? end - done : kBlock, file.get());
    savedFiles_[currentName_] = path;
    file.reset();
    return afterLine(body_, count_, delimiter);
}
