// A file on disk: opened for reading ("r", "rb") as a plain file descriptor,
// for writing or appending through one standard I/O stream.
//
// Owns its descriptor or stream (closed on destruction). One thread at a time; no locks.
// Failures are CzzException 2052 (size), 2053 (open), 2054 (not open). Paths
// are the program's (1252, backslashes allowed) and converted at the OS.
#pragma once
#include "platform/zz_text.h"

#include <cstdint>
#include <cstdio>
#include <string>

class CzzFile
{
public:
    explicit CzzFile(const std::string& path);
    virtual ~CzzFile();
    CzzFile(const CzzFile&) = delete;
    CzzFile& operator=(const CzzFile&) = delete;

    void setPath(const std::string& path);
    // The size of the file at the path as the file system reports it now.
    int64_t size() const;
    // The size of the open file itself when it was opened (the path may name
    // another by now); -1 when not open or unknown.
    int64_t openSize() const { return open_ ? openSize_ : -1; }
    // Its last-modification time then (seconds since 1970); -1 when not open or unknown.
    int64_t openMtime() const { return open_ ? openMtime_ : -1; }
    // When opened for reading: the file's stamp then (see zzFileStamp).
    const ZZFILE_STAMP& openStamp() const { return openStamp_; }
    // The open file's descriptor; -1 when not open.
    int descriptor() const;
    // No-op when already open (the mode is then not stored).
    void open(const char* mode);
    // One block read/write; returns the bytes moved (0 at end of file).
    size_t read(void* buffer, size_t count);
    size_t write(const void* buffer, size_t count);
    // Hands buffered output to the system; false when not open or on failure.
    bool flush();
    // True when an open stream was closed without error; false when not open.
    bool close();
    // True when open, or when open("r") and close() work now.
    bool exists();

    bool isOpen() const { return open_; }
    const std::string& path() const { return path_; }
    const std::string& mode() const { return mode_; }

private:
    // Open for reading: the descriptor alone, and no stream.
    int fd_ = -1;
    FILE* stream_ = nullptr;
    std::string path_;
    std::string mode_ = "rb";
    bool open_ = false;
    int64_t openSize_ = -1;
    int64_t openMtime_ = -1;
    ZZFILE_STAMP openStamp_;
};
