#include "base/zz_thread_safe_config.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_lock.h"
#include "platform/zz_profile.h"

CzzThreadSafeConfig::CzzThreadSafeConfig(const std::string& filePath) : filePath_(filePath) {}

std::string CzzThreadSafeConfig::get(const std::string& section, const std::string& key)
{
    CzzLockGuard guard(CzzLocks::config());
    std::string& cached = cache_[section][key];
    if (!cached.empty())
        return cached;
    char value[256] = {};
    DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value, sizeof value,
                                            filePath_.c_str());
    if (length == 0)
        throw CzzException(__LINE__, "zz_thread_safe_config", 4711,
                           zzFormat("Could'nt read configuration [%s] - '%s' from '%s'", section.c_str(),
                                    key.c_str(), filePath_.c_str()));
    cached.assign(value, length);
    return cached;
}
