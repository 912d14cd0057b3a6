// Cached, thread-safe reads of single values from an INI file.
//
// A value read successfully once is kept for the object's life and never read
// again; a key that failed or is empty is read from the file on every call.
// Any thread may call get: every instance shares CzzLocks::config(), which
// guards the cache (the file is read outside it). Construct before other
// threads use the object, destroy when none can.
#pragma once
#include "base/zz_exception.h"
#include <map>
#include <string>
#include <vector>

class CzzThreadSafeConfig
{
public:
    explicit CzzThreadSafeConfig(const std::string& filePath);
    virtual ~CzzThreadSafeConfig() = default;
    CzzThreadSafeConfig(const CzzThreadSafeConfig&) = delete;
    CzzThreadSafeConfig& operator=(const CzzThreadSafeConfig&) = delete;

    // The value (at most 255 characters); throws CzzException 4711 when the
    // file, section or key is missing or the value is empty.
    std::string get(const std::string& section, const std::string& key);
    // The same without the throw: false, value untouched, for what get refuses.
    bool find(const std::string& section, const std::string& key, std::string& value);

    // The key names of a section as the file holds them now (lower-cased,
    // sorted; none when the file or section is missing). Not cached.
    std::vector<std::string> keys(const std::string& section) const;

    const std::string& filePath() const { return filePath_; }
    // Number of values held (for tests and diagnostics).
    size_t cachedValues();

protected:
    // What get throws for a value it cannot read.
    CzzException readError(const std::string& section, const std::string& key) const;

private:
    std::string filePath_;
    // section -> key -> value, names compared byte for byte; only values read
    // successfully stay (a failed key is not kept)
    std::map<std::string, std::map<std::string, std::string>> cache_;
};
