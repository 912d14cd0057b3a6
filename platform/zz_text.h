// Text and paths at the OS boundary. The program's texts are code page 1252 and its
// paths use backslashes; Linux wants UTF-8 and slashes. Only this layer converts.
#pragma once
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>

// 1252 text to UTF-8; a run that already is UTF-8 for a character 1252 lacks is kept,
// so that zzCp1252ToUtf8(zzUtf8ToCp1252(s)) == s for valid UTF-8.
std::string zzCp1252ToUtf8(std::string_view text);
// UTF-8 to 1252 where representable; other valid sequences and invalid bytes are kept.
std::string zzUtf8ToCp1252(std::string_view text);
// 1252 text with its letters in lower case, as names match in profile files:
// A to Z and the Latin-1 capitals (not the sign x).
std::string zzFoldCase(std::string_view text);
// A 1252 path with backslashes as the OS takes it: UTF-8, slashes.
std::string zzOsPath(std::string_view path);
// Writes the program's own console text (1252) to standard output as UTF-8.
void zzConsoleWrite(std::string_view text);
// The process's temp folder in 1252: TMP, else TEMP, else /tmp (standing for the
// root of the current drive).
std::string zzTempFolder();
// fopen of a 1252 path, close-on-exec; a folder does not open, as on Windows
// (EISDIR). size and mtime, when given, receive the size and the last-modification
// time (seconds since 1970) of the file opened, from the one fstat(2) of the open.
FILE* zzFopen(const char* path, const char* mode, int64_t* size = nullptr, int64_t* mtime = nullptr);
// What tells one state of a file from another: which file it is, its size
// and the times of its last change (nanoseconds since 1970; the change time
// moves with every write and cannot be set back).
struct ZZFILE_STAMP
{
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const ZZFILE_STAMP& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs
               && changedNs == o.changedNs;
    }
};
// As zzFopen with "rb", as a plain file descriptor (no stream): -1 when it
// fails. stamp, when given, receives the open file's.
int zzOpenRead(const char* path, int64_t* size = nullptr, int64_t* mtime = nullptr, ZZFILE_STAMP* stamp = nullptr);
// What zzOpenRead gave: read(2) until count bytes or the end (as fread: the
// bytes read, fewer at the end or on a failure), and close(2) (false when it fails).
size_t zzReadOpened(int fd, void* buffer, size_t count);
bool zzCloseOpened(int fd);
// The stamp of the regular file at the 1252 path; false when there is none.
bool zzFileStamp(const char* path, ZZFILE_STAMP* stamp);
// True when the 1252 path opens for reading (fopen "r" would succeed) and is no
// folder; the test opens no stream and sets errno when it fails.
bool zzFileOpens(const char* path);
// stat of a 1252 path: size in bytes and last-modification time (seconds since 1970);
// false with errno set when the path has no status.
bool zzFileStatus(const char* path, int64_t* size, int64_t* mtime);
// The system's table of content types by file name extension, in the mime.types
// form ("type ext ext ..." lines, "#" comments). Linux: /etc/mime.types (media-types).
const char* zzSystemContentTypes();
// What a 1252 path is now, for a check that changes nothing: one of these, or
// zzNoFile with errno set when it has no status. Writable and readable are what
// access(2) says for this process (a folder: files may be made, listed in it).
enum zzPathKind { zzNoFile, zzPlainFile, zzFolder, zzOtherFile };
zzPathKind zzPathStatus(const char* path, bool* readable = nullptr, bool* writable = nullptr);
