// Shared objects and process memory blocks, over dlopen and the C allocator.
//
// A module handle is the handle dlopen returns. Every function may be called
// from any thread.
#pragma once
#include "platform/zz_types.h"
#include <cstddef>
#include <string>

typedef void* HMODULE;
typedef void* HGLOBAL;
typedef void (*FARPROC)();

// Loads a shared object (an ELF file under any name, such as shop.dll) with
// immediate binding (RTLD_NOW | RTLD_LOCAL), so one whose symbols do not
// resolve fails here rather than at its first call. A name without a folder is
// looked for in the program's folder (that of /proc/self/exe), then in the
// current folder, then in the system's library path; the first file found is
// the one loaded. A name with a folder is opened as it stands (backslashes are
// folder separators). Failure: null with ERROR_MOD_NOT_FOUND (no file),
// ERROR_BAD_FORMAT (not a shared object) or ERROR_PROC_NOT_FOUND (a symbol it
// needs is missing).
HMODULE LoadLibraryA(LPCSTR fileName);
// The file LoadLibraryA would load for fileName, as its canonical path
// (realpath: no ".", "..", repeated "/" or symbolic link); "" when it names no
// file in a folder, which leaves the name to the system's library path.
std::string zzModuleFile(LPCSTR fileName);
// dlsym of the plain name, taken only when the library itself defines it (not
// one of its dependencies); null with ERROR_PROC_NOT_FOUND otherwise.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// dlclose.
BOOL FreeLibrary(HMODULE module);
// The dlerror text of the calling thread's last failed LoadLibraryA, "" when none.
const char* zzModuleErrorText();

#define GMEM_FIXED    0x0000u
#define GMEM_ZEROINIT 0x0040u

// Declared with C linkage and exported by name from the program, so that code
// loaded into the process allocates from the process's allocator.
extern "C" {
// A fixed block of size bytes (size 0 included) from the C allocator, zeroed
// with GMEM_ZEROINIT; the handle is the block's address. Other flags are
// ignored. Null with ERROR_NOT_ENOUGH_MEMORY when none is left.
HGLOBAL GlobalAlloc(unsigned int flags, size_t size);
// Frees a block of GlobalAlloc; null for success and for null. A pointer that
// GlobalAlloc never made is told by the mark GlobalAlloc puts before each
// block, left alone and returned (ERROR_INVALID_HANDLE); the 16 bytes before
// it must be readable.
HGLOBAL GlobalFree(HGLOBAL block);
// The size asked for when the block was made; 0 for null or a pointer that
// GlobalAlloc never made (told as GlobalFree tells it).
size_t GlobalSize(HGLOBAL block);
}
