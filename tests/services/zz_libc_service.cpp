// A library that links the C library and nothing of kesto's but the allocator,
// so that the C library's functions are within dlsym's reach of its handle.
#include "server/zz_service_sdk.h"

#include <cstdio>
#include <unistd.h>

ZZ_SERVICE int32_t execute(CzzSessionRecord*, int32_t, char**, void** output, int32_t* outputLength, char*, int32_t)
{
    char* text = static_cast<char*>(GlobalAlloc(GMEM_FIXED, 32));
    *outputLength = std::snprintf(text, 32, "pid %d", static_cast<int>(::getpid()));
    *output = text;
    return 0;
}
