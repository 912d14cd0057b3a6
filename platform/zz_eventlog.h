// Event log, message boxes and debugger output. Linux has no event log or registry:
// events go to syslog, registry calls are accepted and keep nothing, and with no
// desktop a message box is written to standard error.
#pragma once
#include "platform/zz_errors.h"
#include "platform/zz_types.h"

typedef void* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef void* PSID;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(0x80000002)))
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_DWORD 4u

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

#define MB_OK 0x0u
#define MB_ICONERROR 0x10u
#define MB_ICONWARNING 0x30u
#define MB_ICONINFORMATION 0x40u
#define IDOK 1

// Linux has no event message files: finds nothing, returns 0 (the text of each message
// number lives in ReportEventA).
DWORD SearchPathA(LPCSTR path, LPCSTR file, LPCSTR ext, DWORD size, LPSTR buf, LPSTR* filePart);
// Accepted (ERROR_SUCCESS); hands out a dummy key and keeps nothing.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options,
                     REGSAM sam, void* security, PHKEY result, DWORD* disposition);
// Accepted; keeps nothing.
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
// Accepted.
LONG RegCloseKey(HKEY key);
// A syslog identity named source (openlog per report); server names other than this
// computer are kept in the handle only.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
// syslog(3) of the message for id's low 16 bits (1000 to 1005 formatted from their
// insertion texts; others joined by blanks), priority from type.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD count,
                  DWORD dataSize, LPCSTR* strings, void* data);
// Frees the handle.
BOOL DeregisterEventSource(HANDLE source);
// No desktop: caption and text to standard error (UTF-8); returns IDOK at once.
int MessageBoxA(HANDLE owner, LPCSTR text, LPCSTR caption, DWORD type);
// Standard error (UTF-8).
void OutputDebugStringA(LPCSTR text);
