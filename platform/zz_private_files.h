// Files only the server's own user may touch: the folder for uploaded parts
// and the files created in it. Paths are the program's (1252) and converted
// at the OS. Any thread may call these.
#pragma once
#include <cstdio>
#include <string>

// mkdir(2) with mode 0700 when missing; an existing folder must be a real
// folder (not a symbolic link) owned by the effective user, and loses any
// group and other rights. False when it cannot be made so.
bool zzMakePrivateFolder(const std::string& path);
// open(2) O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600, as a
// binary stream: only a new file is made, so nothing already there (another
// request's file, a planted link) is written. nullptr on failure; *existed
// (when given) tells whether the name was taken.
FILE* zzCreatePrivateFile(const std::string& path, bool* existed = nullptr);
// unlink(2); false when it fails.
bool zzRemoveFile(const std::string& path);
