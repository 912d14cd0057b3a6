// Windows profile (INI) files. Section and key names match without regard to case;
// values lose surrounding blanks and one pair of surrounding quotes; text read comes in
// as 1252 (valid UTF-8 converted where representable). Each file is kept parsed and
// read again only when its identity, size or time stamps changed (one stat a call),
// so a key added to the file is found by the next call.
#pragma once
#include "platform/zz_types.h"

// Copies the value (or def when file, section or key is missing) into buf, cut to
// size - 1 characters; returns the number of characters copied (without the NUL).
// With a null key: the section's key names (lower-cased, sorted), each ended by a
// NUL, then one more NUL; the count excludes the last NUL (size - 2 when cut). A null
// section gives def. A file name without a
// folder is looked for in the current folder, not the system folder.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf, DWORD size,
                               LPCSTR file);
// The value's leading decimal digits (sign allowed) as a number; 0 when it has none;
// def when file, section or key is missing.
DWORD GetPrivateProfileIntA(LPCSTR section, LPCSTR key, int def, LPCSTR file);
// The section's lines as "key=value" texts (keys as written, values as
// GetPrivateProfileStringA gives them, the first line of each key, in file
// order), each ended by a zero byte and the list by one more; returns the
// characters copied without the last zero (size - 2 when the buffer is too small).
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buf, DWORD size, LPCSTR file);
