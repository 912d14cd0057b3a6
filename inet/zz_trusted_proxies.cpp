#include "inet/zz_trusted_proxies.h"
#include "platform/zz_winsock.h"

#include <algorithm>
#include <string_view>

namespace {

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The list's entries, in their order.
std::vector<std::string> entries(std::string_view list)
{
    std::vector<std::string> out;
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos)
            comma = list.size();
        out.emplace_back(trimmed(list.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

bool dotted(const std::string& text) { return inet_addr(text.c_str()) != INADDR_NONE; }

} // namespace

CzzTrustedProxies::CzzTrustedProxies(const std::string& list)
{
    for (const std::string& entry : entries(list))
        if (dotted(entry))
            addresses_.push_back(inet_addr(entry.c_str()));
}

bool CzzTrustedProxies::trusted(const std::string& address) const
{
    const uint32_t a = inet_addr(address.c_str());
    return a != INADDR_NONE && std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
}

std::string CzzTrustedProxies::clientOf(const std::string& peer, const std::string& forwardedFor) const
{
    if (addresses_.empty() || forwardedFor.empty() || !trusted(peer))
        return peer;
    const std::vector<std::string> hops = entries(forwardedFor);
    // From the nearest hop back: each trusted one passed on what it was told.
    size_t i = hops.size();
    while (i > 1 && trusted(hops[i - 1]))
        --i;
    const std::string& client = hops[i - 1];
    return dotted(client) ? client : peer;
}
