#include "base/zz_thread_safe_config.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "platform/zz_profile.h"

CzzThreadSafeConfig::CzzThreadSafeConfig(const std::string& filePath) : filePath_(filePath) {}

std::string CzzThreadSafeConfig::get(const std::string& section, const std::string& key)
{
    CzzLockGuard guard(CzzLocks::config());
    auto inner = cache_.try_emplace(section).first;
    auto entry = inner->second.try_emplace(key).first;
    if (!entry->second.empty())
        return entry->second;
    char value[256] = {};
    DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value, sizeof value,
                                            filePath_.c_str());
    if (length == 0) {
        // Keys come from clients too (user names, alias segments, extensions):
        // one that is not there leaves nothing behind, or the cache would grow
        // with every name a client makes up. It is read again next time.
        inner->second.erase(entry);
        if (inner->second.empty())
            cache_.erase(inner);
        throw CzzException(__LINE__, "zz_thread_safe_config", 4711,
                           zzFormat("Could'nt read configuration [%s] - '%s' from '%s'", section.c_str(),
                                    key.c_str(), filePath_.c_str()));
    }
    entry->second.assign(value, length);
    return entry->second;
}

size_t CzzThreadSafeConfig::cachedValues()
{
    CzzLockGuard guard(CzzLocks::config());
    size_t count = 0;
    for (const auto& [section, keys] : cache_)
        count += keys.size();
    return count;
}
