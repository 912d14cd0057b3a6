// Read-only views of whole files, so that a large file goes to a socket without
// being copied through the program.
#pragma once
#include "platform/zz_types.h"

// A view of the whole file at path (code page 1252, backslashes allowed) of
// *size bytes; nullptr with the Win32 error set when it cannot be opened or
// mapped, or is empty. Linux: open, fstat, mmap(PROT_READ, MAP_PRIVATE |
// MAP_POPULATE), close: the pages are read in at once and stay valid after the
// file is renamed or removed.
char* MapFileForReading(LPCSTR path, DWORD* size);
// munmap of a view from MapFileForReading.
void UnmapFileView(char* view, DWORD size);
