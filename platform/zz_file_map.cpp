/*
 * Maps whole files read-only and remembers each mapping with its descriptor, so that a pointer
 * into a view can be traced back to a file and offset. MapFileForReading adds the entry,
 * zzFileViewOf searches it and UnmapFileView removes it, with the map guarded by one mutex. The
 * atomic count beside it lets a lookup return without the lock while nothing is mapped.
 */
#include "platform/zz_file_map.h"

#include "platform/zz_errors.h"
#include "platform/zz_text.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
struct View
{
    DWORD size;
    int fd;
};

// Live views by their first byte; sends look here only while there are any.
// Made once and never destroyed: a worker may still send from a view while
// the process runs its exit handlers.
struct Views
{
    std::mutex mutex;
    std::map<const char*, View> byStart;
};
Views& views()
{
    static Views* all = new Views;
    return *all;
}
std::atomic<int> liveViews{0};
}  // namespace

char* MapFileForReading(LPCSTR path, DWORD* size)
{
    if (!path || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = ::open(zzOsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        zzSetLastErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st;
    void* view = MAP_FAILED;
    if (::fstat(fd, &st) != 0) {
        // mmap rejects a length of zero, and the upper limit of 2^31 - 1 keeps the size within a
        // DWORD.
        zzSetLastErrorFromErrno(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED)
            zzSetLastErrorFromErrno(errno);
    }
    // The branches above leave view at MAP_FAILED when they fail, with the error already set, so
    // one exit closes the descriptor.
    if (view == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    *size = static_cast<DWORD>(st.st_size);
    {
        Views& all = views();
        std::lock_guard<std::mutex> guard(all.mutex);
        all.byStart[static_cast<const char*>(view)] = View{*size, fd};
    }
    ++liveViews;
    return static_cast<char*>(view);
}

void UnmapFileView(char* view, DWORD size)
{
    if (!view)
        return;
    int fd = -1;
    {
        // The entry goes before munmap: once unmapped, the address may be given to a new view,
        // whose entry must not be the one erased here.
        Views& all = views();
        std::lock_guard<std::mutex> guard(all.mutex);
        auto it = all.byStart.find(view);
        if (it != all.byStart.end()) {
            fd = it->second.fd;
            all.byStart.erase(it);
        }
    }
    if (fd >= 0) {
        --liveViews;
        ::close(fd);
    }
    ::munmap(view, size);
}

bool zzFileViewOf(const char* bytes, size_t count, int* fd, int64_t* offset)
{
    if (liveViews.load(std::memory_order_relaxed) == 0 || !bytes)
        return false;
    Views& all = views();
    std::lock_guard<std::mutex> guard(all.mutex);
    // upper_bound finds the first view starting after bytes, so the one before it is the only view
    // that can hold them.
    auto it = all.byStart.upper_bound(bytes);
    if (it == all.byStart.begin())
        return false;
    --it;
    const size_t at = static_cast<size_t>(bytes - it->first);
    // Subtracting avoids overflow in at + count. In a view of 100 bytes with at = 40, a count of
    // 60 fits and 61 does not.
    if (at >= it->second.size || count > it->second.size - at)
        return false;
    *fd = it->second.fd;
    *offset = static_cast<int64_t>(at);
    return true;
}
