// UUIDs for session ids, over libuuid.
#pragma once
#include "platform/zz_types.h"

struct UUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef int32_t RPC_STATUS;
typedef unsigned char* RPC_CSTR;
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14

// A random (version 4) UUID from uuid_generate_random; any thread.
RPC_STATUS UuidCreate(UUID* uuid);
// *text receives a new 36-character text of lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by "-"; release it with RpcStringFreeA.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// Frees a text of UuidToStringA and sets *text to null.
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
