// Basic system types used by the platform interface; sized as the classes above expect.
#pragma once
#include <cstdint>

typedef int32_t  BOOL;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint8_t  BYTE;
typedef int32_t  LONG;
typedef void*    HANDLE;
typedef const char* LPCSTR;
typedef char*    LPSTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu
