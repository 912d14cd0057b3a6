/*
 * Makes random UUIDs and formats them as text in a malloc buffer, which the caller owns until
 * RpcStringFreeA.
 */
#include "platform/zz_uuid.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>

RPC_STATUS UuidCreate(UUID* uuid)
{
    uuid_t bytes;
    uuid_generate_random(bytes);
    // The fields hold the text's groups as numbers, as the text reads them.
    uuid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                  static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    // High byte first whatever the host's byte order: 0x12 and 0x34 give 0x1234.
    uuid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    uuid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        uuid->Data4[i] = bytes[8 + i];
    return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text)
{
    // 32 digits, 4 hyphens and the terminating zero.
    char* out = static_cast<char*>(std::malloc(37));
    if (!out)
        return RPC_S_OUT_OF_MEMORY;
    const uint8_t* d = uuid->Data4;
    std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1, uuid->Data2,
                  uuid->Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    *text = reinterpret_cast<RPC_CSTR>(out);
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* text)
{
    // free accepts null, so a second call on the same variable does nothing; text itself must not
    // be null.
    std::free(*text);
    *text = nullptr;
    return RPC_S_OK;
}
