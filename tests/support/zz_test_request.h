// A CzzHttpRequest parsed from given bytes, on a connection that is none (no
// handle) with the given peer address. For unit tests of what reads requests.
#pragma once
#include "inet/zz_http_request.h"
#include <memory>
#include <string>

std::unique_ptr<CzzHttpRequest> zzParseRequest(const std::string& bytes, const std::string& peer = "10.1.2.3");
