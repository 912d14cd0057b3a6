// Read-only views of whole files, so that a large file goes to a socket without
// being copied through the program.
#pragma once
#include "platform/zz_types.h"

#include <cstddef>
#include <cstdint>

// A view of the whole file at path (code page 1252, backslashes allowed) of
// *size bytes; nullptr with the Win32 error set when it cannot be opened or
// mapped, or is empty. Linux: open, fstat, mmap(PROT_READ, MAP_PRIVATE); the
// descriptor stays open with the view, so that send() of bytes of the view
// goes out by sendfile(2) straight from the page cache.
char* MapFileForReading(LPCSTR path, DWORD* size);
// munmap of a view from MapFileForReading, and close of its descriptor.
void UnmapFileView(char* view, DWORD size);

// Inside the platform layer: when the count bytes at bytes lie in a live view,
// the view's descriptor and the offset of bytes in its file.
bool zzFileViewOf(const char* bytes, size_t count, int* fd, int64_t* offset);
