// CzzSmallFiles: the bytes of small static files, kept between requests.
//
// A file below kMaxFile bytes that was read whole is kept with its stamp
// (which file, size, times) when it last changed more than a second ago; a
// file still being written could change again within the file system's time
// granularity without its stamp moving, and is read anew each time. find()
// hands out the kept bytes only while the path's stamp is still the one they
// were read with, so a file replaced, rewritten or touched is read again at
// once. Paths with nothing kept cost no system call. At most kMaxBytes are
// kept; a new file then takes the place of another.
//
// Threads: any worker thread; one shared lock guards the table (lookups share it).
// The bytes handed out stay valid while the caller holds them.
#pragma once
#include "base/zz_buffer.h"
#include "platform/zz_text.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class CzzSmallFiles
{
public:
    static constexpr int64_t kMaxFile = 128 * 1024;
    static constexpr int64_t kMaxBytes = 4 * 1024 * 1024;

    struct Kept
    {
        std::shared_ptr<const CzzBuffer> body;
        int64_t mtime = -1;  // seconds since 1970
    };

    // The process's one table; never destroyed, as workers may run while it ends.
    static CzzSmallFiles& shared();

    // The bytes kept for the file at path when it is unchanged since; no body otherwise.
    Kept find(const std::string& path);
    // Keeps body, the whole file at path as it was when stamped (the caller
    // no longer changes it).
    void offer(const std::string& path, const ZZFILE_STAMP& stamp, int64_t mtime,
               std::shared_ptr<const CzzBuffer> body);

private:
    struct Entry
    {
        ZZFILE_STAMP stamp;
        Kept kept;
    };
    void forget(const std::string& path, const ZZFILE_STAMP& stamp);

    std::shared_mutex lock_;
    std::unordered_map<std::string, Entry> files_;
    int64_t bytes_ = 0;
};
