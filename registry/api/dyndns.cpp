/*
 * Finds this server's public address through one HTTP host and reports it, with the listening
 * port, to another. Both requests run through get(), which sends a GET and waits for the reply,
 * while body() gathers the text that externalAddress() then searches. The static runRegistration()
 * methods use a fresh object for each host, since the gathered text is never cleared, and turn
 * exceptions into 0.
 */
#include "registry/api/dyndns.h"

#include <cstring>

#include <boost/regex.hpp>

#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "server/zz_server_config.h"

namespace {
const char* const kSource = "registry/api/dyndns";
const char* const kAccept =
    "application/vnd.ms-excel, application/msword, application/vnd.ms-powerpoint, "
    "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

const boost::regex& dottedAddress() {
    // compiled once; a function-local static is safe for concurrent first use
    static const boost::regex pattern("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}");
    return pattern;
}
}

CzzRegistryClient::CzzRegistryClient(const std::string& host)
    : CzzHttpClient(host, "80", "registry", 3, 3), m_log("registry") {}

void CzzRegistryClient::body(int position, int length) {
    // position is an offset into the reply buffer. strnlen ends the piece at its first zero byte,
    // so whatever follows that byte in the same piece is dropped.
    const char* bytes = replyBytes() + position;
    m_replyText.append(bytes, strnlen(bytes, static_cast<size_t>(length)));
}

void CzzRegistryClient::get(const std::string& path) {
    requestLine("GET", path);
    header("Host: %s", localHostName().c_str());
    header("User-Agent: taviro/1.0 (%s)", agentComment().c_str());
    header("Accept: %s", kAccept);
    header("Connection: %s", "close");
    endOfHeaders();
    send();
    receiveReply();
}

std::string CzzRegistryClient::externalAddress() {
    get("/");
    const size_t end = m_replyText.find("</body>");
    const size_t label = m_replyText.find("Address: ");
    // without the label the candidate starts where a label at the very front would end
    const size_t start = label == std::string::npos ? 8 : label + 9;
    std::string candidate;
    if (start < m_replyText.size()) {
        const size_t stop = (end == std::string::npos || end < start) ? m_replyText.size() : end;
        candidate = m_replyText.substr(start, stop - start);
    }
    // The whole candidate has to match, so a trailing blank or line break is refused too.
    if (boost::regex_match(candidate, dottedAddress())) return candidate;
    throw CzzException(65, kSource, 4711, zzFormat("Not a valid IP: %s", candidate.c_str()));
}

void CzzRegistryClient::registerAddress(const std::string& address, const std::string& port) {
    get(zzFormat("/cgi-bin/registry.exe?ip=%s&port=%s", address.c_str(), port.c_str()));
}

int CzzRegistryClient::runRegistration() {
    try {
        // Read inside the try, so a failure to get the configuration also gives 0.
        CzzServerConfig& config = getConfig();
        const std::string echoHost = config.echo_host();
        const std::string registryHost = config.registry_host();
        if (echoHost.empty() || registryHost.empty()) return 0;
        return runRegistration(echoHost, registryHost, config.listen_port());
    } catch (...) {
        return 0;
    }
}

int CzzRegistryClient::runRegistration(const std::string& echoHost, const std::string& registryHost,
                                       const std::string& listenPort) {
    if (echoHost.empty() || registryHost.empty()) return 0;
    try {
        // When the lookup throws, the registry host is not contacted at all.
        const std::string address = CzzRegistryClient(echoHost).externalAddress();
        CzzRegistryClient(registryHost).registerAddress(address, listenPort);
        return 1;
    } catch (...) {
        return 0;
    }
}
