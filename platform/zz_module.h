// Shared libraries loaded at run time, over dlopen and dlsym.
//
// A module stays valid until FreeLibrary; every function may be called from
// any thread.
#pragma once
#include "platform/zz_types.h"

typedef void* HMODULE;
typedef void (*FARPROC)();

// dlopen with immediate binding of a 1252 path (backslashes become slashes). A
// name with a folder is opened as it stands; a bare name is looked for in the
// program's folder, then the current folder, then the system's library path.
// Null on failure, last error ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryA(LPCSTR fileName);
// dlsym of an exported name; null with ERROR_PROC_NOT_FOUND when it is missing.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// dlclose.
BOOL FreeLibrary(HMODULE module);
