/*
 * Opens, reads, writes and closes one file at a time. Modes "r" and "rb" go through fd_, every
 * other mode through stream_, so a null stream_ on an open file means reading by descriptor, and
 * the methods choose their system call by that test. An open has to come before read or write;
 * after close the object can be opened again.
 */
#include "base/zz_file.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_text.h"
#include <cerrno>
#include <cstring>

CzzFile::CzzFile(const std::string& path) : path_(path) {}

CzzFile::~CzzFile() { close(); }

// A file already open stays the one being read or written; size() and the next open use the new
// path.
void CzzFile::setPath(const std::string& path) { path_ = path; }

int64_t CzzFile::size() const
{
    int64_t bytes = 0;
    int64_t mtime = 0;
    if (!zzFileStatus(path_.c_str(), &bytes, &mtime))
        throw CzzException(35, "zz_file", 2052, zzFormat("Error from stat(), %s", std::strerror(errno)));
    return bytes;
}

int CzzFile::descriptor() const { return !open_ ? -1 : stream_ ? fileno(stream_) : fd_; }

void CzzFile::open(const char* mode)
{
    if (open_)
        return;
    // Stored before the attempt, so mode() gives the requested mode even after a failed open.
    mode_ = mode ? mode : "";
    if (mode_ == "r" || mode_ == "rb") {
        // Reads are whole blocks into the caller's buffer: no stream is needed.
        fd_ = zzOpenRead(path_.c_str(), &openSize_, &openMtime_, &openStamp_);
        if (fd_ < 0)
            throw CzzException(64, "zz_file", 2053,
                               zzFormat("Couldn't open file %s (%s)", path_.c_str(), mode_.c_str()));
    } else {
        stream_ = zzFopen(path_.c_str(), mode_.c_str(), &openSize_, &openMtime_);
        if (!stream_)
            throw CzzException(64, "zz_file", 2053,
                               zzFormat("Couldn't open file %s (%s)", path_.c_str(), mode_.c_str()));
    }
    open_ = true;
}

size_t CzzFile::read(void* buffer, size_t count)
{
    if (!open_)
        throw CzzException(80, "zz_file", 2054, zzFormat("File not opened %s", path_.c_str()));
    return stream_ ? std::fread(buffer, 1, count, stream_) : zzReadOpened(fd_, buffer, count);
}

size_t CzzFile::write(const void* buffer, size_t count)
{
    // A file opened with "r" or "rb" has no stream, so writing to it throws as well.
    if (!open_ || !stream_)
        throw CzzException(94, "zz_file", 2054, zzFormat("File not opened %s", path_.c_str()));
    return std::fwrite(buffer, 1, count, stream_);
}

bool CzzFile::flush()
{
    return open_ && stream_ && std::fflush(stream_) == 0;
}

bool CzzFile::close()
{
    if (!open_)
        return false;
    const int result = stream_ ? std::fclose(stream_) : zzCloseOpened(fd_) ? 0 : -1;
    // Cleared even when closing failed: fclose ends the stream either way, and the destructor must
    // not close it again.
    stream_ = nullptr;
    fd_ = -1;
    open_ = false;
    return result == 0;
}

bool CzzFile::exists()
{
    if (open_)
        return true;
    // What open("r") and close() would find, without a stream or a throw.
    if (!zzFileOpens(path_.c_str()))
        return false;
    mode_ = "r";
    return true;
}
