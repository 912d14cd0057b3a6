// Tells the maker's registry server under which public address and port this
// server can be reached: asks an address-echo service for the address seen
// from outside, checks it, then calls the registry's CGI program with it.
//
// Each object talks to one host and lives for one request; it is used by one
// thread (the one that starts the service). runRegistration() is the whole
// procedure and never throws.
#pragma once
#include <string>

#include "base/zz_log.h"
#include "inet/zz_http.h"

class CzzRegistryClient : public CzzHttpClient {
public:
    explicit CzzRegistryClient(const std::string& host);

    // This computer's public IPv4 address as the echo service sees it;
    // throws "Not a valid IP: %s" (code 4711, not logged) for anything else.
    std::string externalAddress();
    // Announces the address and port to the registry server.
    void registerAddress(const std::string& address, const std::string& port);

    // Once per service start: echo_host and registry_host of section registry,
    // listen_port of the server. Returns 1 when registered, 0 when skipped
    // (a host not set) or failed; failures are dropped.
    static int runRegistration();
    // The same with the values given.
    static int runRegistration(const std::string& echoHost, const std::string& registryHost,
                               const std::string& listenPort);

    const std::string& replyText() const { return m_replyText; }

protected:
    void body(int position, int length) override;

private:
    void get(const std::string& path);

    CzzLog m_log;
    std::string m_replyText;
};
