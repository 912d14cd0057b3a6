#include "platform/zz_crypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>

BOOL CryptHashPassword(LPCSTR phrase, LPCSTR setting, char* out, DWORD size)
{
    if (!phrase || !setting || !out || size == 0)
        return FALSE;
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(phrase, setting, data.get(), sizeof(crypt_data));
    // Failures give null or a text beginning with "*" (never a valid hash).
    if (!hash || hash[0] == '*')
        return FALSE;
    size_t n = std::strlen(hash);
    if (n >= size)
        return FALSE;
    std::memcpy(out, hash, n + 1);
    return TRUE;
}
