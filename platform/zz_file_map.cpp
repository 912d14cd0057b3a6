#include "platform/zz_file_map.h"

#include "platform/zz_errors.h"
#include "platform/zz_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
        zzSetLastErrorFromErrno(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (view == MAP_FAILED)
            zzSetLastErrorFromErrno(errno);
    }
    ::close(fd);
    if (view == MAP_FAILED)
        return nullptr;
    *size = static_cast<DWORD>(st.st_size);
    return static_cast<char*>(view);
}

void UnmapFileView(char* view, DWORD size)
{
    if (view)
        ::munmap(view, size);
}
