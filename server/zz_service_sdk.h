/* The interface of a native service library: what kesto hands an exported
 * service function and what the process offers it back.
 *
 * A service library is a shared object in the CGI folder whose file name is
 * the script name of its URL (shop.dll for /cgi-bin/shop.dll). It exports one
 * or more functions of the type CzzServiceEntry under their plain names (C
 * linkage); the request variable "service" names the one called, "execute"
 * when there is none. Build it with the compiler's -shared -fPIC and link it
 * against nothing of kesto's: GlobalAlloc, GlobalFree, the logging functions
 * and zzOdbcConnection come from the kesto process that loads it.
 *
 * A call gets:
 *   session       the caller's session record, a copy the call alone uses;
 *                 userData is 0 or the GlobalAlloc block (kind 0) the session
 *                 keeps for the service. To keep data, store a block from
 *                 GlobalAlloc there; to grow it, store a new block with the
 *                 old content copied. Never GlobalFree userData, neither the
 *                 block found nor one stored before: kesto owns them, frees a
 *                 replaced block once no call of the session still holds it
 *                 and the last one when the session ends
 *   argc, argv    argv[0] the script name, then for each request variable in
 *                 byte order of the names "-name" and the value; argv[argc] is
 *                 null. Each text lies in a 1024-byte area valid during the call
 *   output        receives a block from GlobalAlloc with the reply, or stays
 *                 null; the server frees it. The reply may begin with header
 *                 lines and a blank line, like a CGI program's output
 *   outputLength  receives the number of bytes of the block to send
 *   errorText     1024 zero bytes for a message that goes with a non-zero result
 *   errorSize     1024
 * The result 0 commits the transaction of the call's database connection,
 * any other value rolls it back; with no output the client then gets an error
 * page. Calls run concurrently, the same function of one library included, so
 * a service must be safe for that. Two requests of one session may also run at
 * once: both find the same block, which stays valid until each has returned;
 * when both replace it, the one that returns later wins. What a call changes
 * inside the block the other sees at once, so guard such changes (or replace
 * the block instead). A service that crashes ends the server.
 */
#ifndef ZZ_SERVICE_SDK_H
#define ZZ_SERVICE_SDK_H

#include <stddef.h>
#include <stdint.h>

#include "../logging/dasklog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The session record; its layout is fixed (offsets in bytes). */
typedef struct CzzSessionRecord {
    char id[40];          /*   0  session id, zero-terminated */
    char user[256];       /*  40  authenticated user, "" when none */
    int32_t level;        /* 296  the user's level from [admin], 0 without a user */
    char address[52];     /* 300  client address in dotted decimal */
    int32_t lastAccess;   /* 352  seconds since 1970 (UTC) of the latest request */
    int32_t inUse;        /* 356  1 while a request uses the session */
    void* userData;       /* 360  the service's data; 0 at creation */
    void* connection;     /* 368  the lent database connection, or 0; see zzOdbcConnection */
    int32_t sessionCount; /* 376  sessions in the table at the latest request */
    int32_t kind;         /* 380  0: userData is a GlobalAlloc block; 1: a Java reference */
    char reserved[512];   /* 384  zero */
} CzzSessionRecord;

typedef int32_t (*CzzServiceEntry)(CzzSessionRecord* session, int32_t argc, char** argv, void** output,
                                   int32_t* outputLength, char* errorText, int32_t errorSize);

/* Marks a service function for export whatever the library's default visibility. */
#ifdef __cplusplus
#define ZZ_SERVICE extern "C" __attribute__((visibility("default")))
#else
#define ZZ_SERVICE __attribute__((visibility("default")))
#endif

#define GMEM_FIXED    0x0000u
#define GMEM_ZEROINIT 0x0040u

/* A block of size bytes from the process's allocator (zeroed with
   GMEM_ZEROINIT); null when none is left. */
void* GlobalAlloc(unsigned int flags, size_t size);
/* Frees a block of GlobalAlloc; returns null. */
void* GlobalFree(void* block);

/* The ODBC connection handle (an SQLHDBC) of the connection lent to this call,
   or null when the call has none; ask on the thread that kesto called (the
   record's connection field may already name another request's connection
   of the same session). Statements run on it belong to the
   transaction that the server commits or rolls back by the result; do not
   commit, roll back, disconnect or free it yourself, and free every statement
   handle you allocate before returning. */
void* zzOdbcConnection(const CzzSessionRecord* session);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define ZZ_SDK_ASSERT(e, m) static_assert(e, m)
#else
#define ZZ_SDK_ASSERT(e, m) _Static_assert(e, m)
#endif
ZZ_SDK_ASSERT(sizeof(void*) == 8, "the record layout is that of a 64-bit process");
ZZ_SDK_ASSERT(sizeof(CzzSessionRecord) == 896, "session record size");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, id) == 0, "id");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, user) == 40, "user");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, level) == 296, "level");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, address) == 300, "address");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, lastAccess) == 352, "lastAccess");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, inUse) == 356, "inUse");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, userData) == 360, "userData");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, connection) == 368, "connection");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, sessionCount) == 376, "sessionCount");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, kind) == 380, "kind");
ZZ_SDK_ASSERT(offsetof(CzzSessionRecord, reserved) == 384, "reserved");
#undef ZZ_SDK_ASSERT

#endif
