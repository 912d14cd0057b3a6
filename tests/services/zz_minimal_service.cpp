// A library that needs nothing but the process's allocator.
#include "server/zz_service_sdk.h"

#include <cstring>

ZZ_SERVICE int32_t execute(CzzSessionRecord*, int32_t, char**, void** output, int32_t* outputLength, char*, int32_t)
{
    *output = GlobalAlloc(GMEM_FIXED, 2);
    std::memcpy(*output, "ok", 2);
    *outputLength = 2;
    return 0;
}
