// Password hashes of the crypt(3) family ("$id$salt$hash", as mkpasswd and openssl passwd make them).
#pragma once
#include "platform/zz_types.h"

// Hashes phrase with the method and salt that setting (a stored hash) names and writes the
// zero-terminated result into out; FALSE when the setting is not understood or out is too small.
// Linux: libcrypt's crypt_rn with a work area of its own per call (thread-safe).
BOOL CryptHashPassword(LPCSTR phrase, LPCSTR setting, char* out, DWORD size);
