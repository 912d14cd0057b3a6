// The session cookie read from any Cookie header: it is read or fails with a
// CzzException, its value comes from the KESTO_SESSION pair alone, and only a
// value of 1 to 39 characters of the ids' alphabet counts as a session id. A
// new cookie's id always counts, and reads back from its own header.
#include "base/zz_exception.h"
#include "server/zz_session_cookie.h"
#include "tests/fuzz/zz_fuzz_support.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zzFuzzFolder();
    const std::string header(reinterpret_cast<const char*>(data), size);
    try {
        CzzSessionCookie cookie(header);
        const std::string& value = cookie.getValue();
        // Only the session's own pair names a session.
        if (!value.empty() && header.find("KESTO_SESSION=" + value) == std::string::npos)
            std::abort();
        if (CzzSessionCookie::isSessionId(value)) {
            if (value.empty() || value.size() > 39
                || value.find_first_not_of("0123456789abcdef-") != std::string::npos)
                std::abort();
        }
    } catch (const CzzException&) {
    }
    if (size % 64 == 0) {
        CzzSessionCookie fresh("KESTO_SESSION", "/");
        if (!CzzSessionCookie::isSessionId(fresh.getValue()) || fresh.getValue().size() != 36)
            std::abort();
        const std::string set = fresh.toHeader();
        CzzSessionCookie back(set.substr(0, set.find(';')));
        if (back.getValue() != fresh.getValue())
            std::abort();
    }
    return 0;
}
