#include "base/zz_thread_safe_config.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "platform/zz_profile.h"

CzzThreadSafeConfig::CzzThreadSafeConfig(const std::string& filePath) : filePath_(filePath) {}

std::string CzzThreadSafeConfig::get(const std::string& section, const std::string& key)
{
    std::string value;
    if (!find(section, key, value))
        throw readError(section, key);
    return value;
}

CzzException CzzThreadSafeConfig::readError(const std::string& section, const std::string& key) const
{
    return CzzException(__LINE__, "zz_thread_safe_config", 4711,
                        zzFormat("Could'nt read configuration [%s] - '%s' from '%s'", section.c_str(), key.c_str(),
                                 filePath_.c_str()));
}

bool CzzThreadSafeConfig::find(const std::string& section, const std::string& key, std::string& found)
{
    {
        CzzLockGuard guard(CzzLocks::config());
        const auto inner = cache_.find(section);
        if (inner != cache_.end()) {
            const auto entry = inner->second.find(key);
            if (entry != inner->second.end()) {
                found = entry->second;
                return true;
            }
        }
    }
    // Read without the lock: keys that are not there come from clients too
    // (extensions, user names), and their reads must not queue every other
    // request behind them. The profile functions are safe on any thread.
    char value[256] = {};
    DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value, sizeof value,
                                            filePath_.c_str());
    // One that is not there leaves nothing behind, or the cache would grow
    // with every name a client makes up. It is read again next time.
    if (length == 0)
        return false;
    CzzLockGuard guard(CzzLocks::config());
    // A value read at once by two threads: the first one stored is kept.
    found = cache_[section].try_emplace(key, value, length).first->second;
    return true;
}

size_t CzzThreadSafeConfig::cachedValues()
{
    CzzLockGuard guard(CzzLocks::config());
    size_t count = 0;
    for (const auto& [section, keys] : cache_)
        count += keys.size();
    return count;
}

std::vector<std::string> CzzThreadSafeConfig::keys(const std::string& section) const
{
    std::vector<char> list(64 * 1024);
    DWORD length = GetPrivateProfileStringA(section.c_str(), nullptr, "", list.data(),
                                            static_cast<DWORD>(list.size()), filePath_.c_str());
    std::vector<std::string> names;
    for (DWORD at = 0; at < length;) {
        std::string name(list.data() + at);
        at += static_cast<DWORD>(name.size()) + 1;
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}
