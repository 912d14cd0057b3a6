// A library that needs a symbol no process offers: it must be refused at load.
#include "server/zz_service_sdk.h"

extern "C" int32_t zzNoSuchFunction(void);

ZZ_SERVICE int32_t execute(CzzSessionRecord*, int32_t, char**, void** output, int32_t* outputLength, char*, int32_t)
{
    *output = nullptr;
    *outputLength = zzNoSuchFunction();
    return 0;
}
