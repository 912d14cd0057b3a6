#include "server/zz_small_files.h"

#include <chrono>
#include <mutex>
#include <new>

namespace
{
// A file changed this recently may change again without its stamp moving.
constexpr int64_t kSettledNs = 1000000000;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

CzzSmallFiles& CzzSmallFiles::shared()
{
    static CzzSmallFiles* table = new CzzSmallFiles();
    return *table;
}

CzzSmallFiles::Kept CzzSmallFiles::find(const std::string& path)
{
    Entry entry;
    {
        std::shared_lock<std::shared_mutex> guard(lock_);
        const auto it = files_.find(path);
        if (it == files_.end())
            return {};
        entry = it->second;
    }
    ZZFILE_STAMP now;
    if (zzFileStamp(path.c_str(), &now) && now == entry.stamp)
        return entry.kept;
    forget(path, entry.stamp);
    return {};
}

void CzzSmallFiles::forget(const std::string& path, const ZZFILE_STAMP& stamp)
{
    std::unique_lock<std::shared_mutex> guard(lock_);
    const auto it = files_.find(path);
    // Another thread may have kept the file anew meanwhile.
    if (it != files_.end() && it->second.stamp == stamp) {
        bytes_ -= it->second.kept.body->used();
        files_.erase(it);
    }
}

void CzzSmallFiles::offer(const std::string& path, const ZZFILE_STAMP& stamp, int64_t mtime,
                          std::shared_ptr<const CzzBuffer> body)
{
    if (!body || stamp.size < 0 || stamp.size >= kMaxFile || body->used() != stamp.size)
        return;
    const int64_t settled = nowNs() - kSettledNs;
    if (stamp.modifiedNs > settled || stamp.changedNs > settled)
        return;
    try {
        std::unique_lock<std::shared_mutex> guard(lock_);
        auto it = files_.find(path);
        if (it != files_.end()) {
            // Kept already by another request for the same state.
            if (it->second.stamp == stamp)
                return;
            bytes_ -= it->second.kept.body->used();
            files_.erase(it);
        }
        // Full: the first file of the table makes room, until there is enough.
        while (bytes_ + body->used() > kMaxBytes && !files_.empty()) {
            bytes_ -= files_.begin()->second.kept.body->used();
            files_.erase(files_.begin());
        }
        const int used = body->used();
        files_.emplace(path, Entry{stamp, Kept{std::move(body), mtime}});
        bytes_ += used;
    } catch (const std::bad_alloc&) {
        // not kept: the file is read again next time
    }
}
