#include "platform/zz_private_files.h"
#include "platform/zz_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool zzMakePrivateFolder(const std::string& path)
{
    const std::string os = zzOsPath(path);
    if (::mkdir(os.c_str(), 0700) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(os.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(os.c_str(), st.st_mode & 0700) != 0)
        return false;
    return true;
}

FILE* zzCreatePrivateFile(const std::string& path)
{
    int fd = ::open(zzOsPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f)
        ::close(fd);
    return f;
}
