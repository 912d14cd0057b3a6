// CzzTrustedProxies: the peers (balancers, proxies) whose "X-Forwarded-For"
// names the client.
//
// Made once from a comma-separated list of dotted IPv4 addresses and then only
// read, from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CzzTrustedProxies
{
public:
    // Entries that are no dotted address are left out.
    explicit CzzTrustedProxies(const std::string& list = "");

    bool empty() const { return addresses_.empty(); }
    // The client's address for a connection from peer with the given
    // X-Forwarded-For value: peer itself unless it is trusted; else the last
    // entry that is not trusted, or the first when all are. An entry that is
    // no dotted address, where it would be the one taken, leaves peer.
    std::string clientOf(const std::string& peer, const std::string& forwardedFor) const;

private:
    bool trusted(const std::string& address) const;

    std::vector<uint32_t> addresses_;
};
