#include "server/zz_cgi_reply_header.h"

#include "base/zz_format.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool isToken(const std::string& name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || (c && std::strchr("!#$%&'*+-.^_`|~", c))))
            return false;
    return true;
}

// The reply's own framing and identity: a second length header or a transfer
// coding the server does not apply makes a client or a proxy refuse the reply
// or split it.
bool isServersOwn(const std::string& lowerName)
{
    return lowerName == "content-length" || lowerName == "transfer-encoding" || lowerName == "date" ||
           lowerName == "server" || lowerName == "connection";
}

}  // namespace

CzzCgiReplyHeader::CzzCgiReplyHeader(const std::string& block)
{
    for (size_t start = 0; start < block.size();) {
        const size_t end = std::min(block.find('\n', start), block.size());
        std::string line = block.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A CR inside a line (a program's echo of its input) must not start
        // a header line of its own.
        std::replace(line.begin(), line.end(), '\r', ' ');
        if (!line.empty())
            readLine(line);
        start = end + 1;
    }
    if (!hasStatus_ && hasLocation_) {
        statusNumber_ = 302;
        statusText_ = "Found";
    }
}

void CzzCgiReplyHeader::readLine(const std::string& line)
{
    // A line that starts with a blank continues the one before (folding), which
    // a reply may no longer carry.
    const size_t colon = isBlank(line[0]) ? std::string::npos : line.find(':');
    const std::string name = colon == std::string::npos ? std::string() : trimmed(line.substr(0, colon));
    if (!isToken(name)) {
        leftOut_.push_back(line);
        return;
    }
    const std::string value = trimmed(line.substr(colon + 1));
    const std::string lower = zzLowerCopy(name);
    if (lower == "status") {
        readStatus(line, value);
        return;
    }
    if (isServersOwn(lower))
        return;
    if (lower == "location")
        hasLocation_ = true;
    lines_.emplace_back(name, value);
}

void CzzCgiReplyHeader::readStatus(const std::string& line, const std::string& value)
{
    if (hasStatus_) {
        leftOut_.push_back(line);
        return;
    }
    hasStatus_ = true;
    const bool digits = value.size() >= 3 && std::isdigit(static_cast<unsigned char>(value[0])) &&
                        std::isdigit(static_cast<unsigned char>(value[1])) &&
                        std::isdigit(static_cast<unsigned char>(value[2]));
    const int number = digits ? std::stoi(value.substr(0, 3)) : 0;
    // A 1xx status is no final answer: the client would wait for another.
    if (number < 200 || number > 599 || (value.size() > 3 && !isBlank(value[3]))) {
        badStatus_ = line;
        return;
    }
    statusNumber_ = number;
    statusText_ = trimmed(value.substr(3));
    if (statusText_.empty()) {
        // The server's own text for a number it knows ("404 Not found").
        for (int i = 0; i < CzzHttpServer::kStatusCount; ++i)
            if (CzzHttpServer::statusNumber(i) == number && value.compare(0, 3, CzzHttpServer::statusText(i), 3) == 0)
                statusText_ = CzzHttpServer::statusText(i) + 4;
    }
}

void CzzCgiReplyHeader::addTo(CzzReplyHeaders& headers) const
{
    std::set<std::string> names;
    for (const auto& line : lines_)
        names.insert(zzLowerCopy(line.first));
    names.erase("set-cookie");
    for (auto it = headers.begin(); it != headers.end();)
        it = names.count(zzLowerCopy(it->first)) ? headers.erase(it) : std::next(it);
    for (const auto& line : lines_)
        headers.emplace(line.first, line.second);
}
