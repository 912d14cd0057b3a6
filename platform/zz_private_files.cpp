/*
 * Creates and removes files and folders restricted to the effective user, leaving the decisive
 * checks to the system calls themselves.
 */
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
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(os.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // Mode 0750 has 050 in the tested bits and is cut to 0700; 0700 needs no chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(os.c_str(), st.st_mode & 0700) != 0)
        return false;
    return true;
}

FILE* zzCreatePrivateFile(const std::string& path, bool* existed)
{
    int fd = ::open(zzOsPath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is read here, before a later call can change it.
    if (existed)
        *existed = fd < 0 && errno == EEXIST;
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f)
        ::close(fd);
    return f;
}

bool zzRemoveFile(const std::string& path)
{
    return ::unlink(zzOsPath(path).c_str()) == 0;
}
