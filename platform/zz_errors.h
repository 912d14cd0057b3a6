// Per-thread last-error values with Win32 numbering, and their message texts.
//
// The platform functions store the Win32 number for their failure; classes read
// it with GetLastError as they would on Windows. The Winsock error is the same
// per-thread value, as on Windows.
#pragma once
#include "platform/zz_types.h"

// Win32 numbers the platform reports (errno is mapped to these).
#define ERROR_SUCCESS             0u
#define ERROR_INVALID_FUNCTION    1u
#define ERROR_FILE_NOT_FOUND      2u
#define ERROR_PATH_NOT_FOUND      3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED       5u
#define ERROR_INVALID_HANDLE      6u
#define ERROR_NOT_ENOUGH_MEMORY   8u
#define ERROR_BAD_FORMAT          11u
#define ERROR_INVALID_DATA        13u
#define ERROR_OUTOFMEMORY         14u
#define ERROR_WRITE_PROTECT       19u
#define ERROR_SHARING_VIOLATION   32u
#define ERROR_HANDLE_EOF          38u
#define ERROR_NOT_SUPPORTED       50u
#define ERROR_FILE_EXISTS         80u
#define ERROR_INVALID_PARAMETER   87u
#define ERROR_BROKEN_PIPE         109u
#define ERROR_DISK_FULL           112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME        123u
#define ERROR_MOD_NOT_FOUND       126u
#define ERROR_PROC_NOT_FOUND      127u
#define ERROR_DIR_NOT_EMPTY       145u
#define ERROR_BUSY                170u
#define ERROR_ALREADY_EXISTS      183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NO_DATA             232u
#define ERROR_MORE_DATA           234u
#define ERROR_NO_MORE_ITEMS       259u
#define ERROR_OPERATION_ABORTED   995u
#define ERROR_IO_PENDING          997u
#define ERROR_NOACCESS            998u
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053u
#define ERROR_SERVICE_DOES_NOT_EXIST  1060u
#define ERROR_SERVICE_SPECIFIC_ERROR  1066u
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061u
#define ERROR_SERVICE_NOT_ACTIVE  1062u
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u
#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_SERVICE_EXISTS      1073u
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072u
#define ERROR_MR_MID_NOT_FOUND    317u
#define ERROR_TIMEOUT             1460u

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS  0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM     0x00001000u

// The calling thread's last error (a thread_local value).
DWORD GetLastError();
// Stores the calling thread's last error.
void SetLastError(DWORD code);
// The same per-thread value, read as a Winsock error number.
int WSAGetLastError();
// Stores the calling thread's last error as a Winsock error number.
void WSASetLastError(int code);

// FORMAT_MESSAGE_FROM_SYSTEM only: the fixed English text of a Win32 number
// above, ending in "\r\n" like the system's. With FORMAT_MESSAGE_ALLOCATE_BUFFER
// buffer is really a char** that receives a malloc'd text (free it with
// LocalFree); otherwise the text is copied into buffer (size bytes). Returns the
// length, or 0 with ERROR_MR_MID_NOT_FOUND (317) for a number without text.
// source and arguments are ignored; languageId is accepted as given.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, void* arguments);
// free; returns nullptr as the system does on success.
void* LocalFree(void* memory);

// ---- For the platform layer's own implementation files ----------------------
// The Win32 number for an errno value (ERROR_INVALID_FUNCTION when unknown).
DWORD zzWin32ErrorFromErrno(int err);
// The Winsock number (WSAE..., 10000 and up) for an errno value of a socket
// call; 0 for 0, WSAEINVAL (10022) when unknown.
int zzWsaErrorFromErrno(int err);
// SetLastError(zzWin32ErrorFromErrno(err)).
void zzSetLastErrorFromErrno(int err);
