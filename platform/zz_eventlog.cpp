/*
 * Turns event reports into syslog entries and sends message boxes and debug text to standard
 * error. RegisterEventSourceA allocates an EventSource that travels as a plain HANDLE,
 * ReportEventA casts it back for each report, and DeregisterEventSource deletes it, so no report
 * may use the handle after that. Text is assembled as it came in and converted to UTF-8 on its way
 * out.
 */
#include "platform/zz_eventlog.h"

#include <cstdio>
#include <string>
#include <syslog.h>

#include "platform/zz_text.h"

namespace {

// Not a CzzPlatformHandle, so its handle must go to DeregisterEventSource and not to CloseHandle.
struct EventSource {
    std::string ident;  // UTF-8; syslog keeps the pointer
    std::string server;
};

int priorityOf(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_FAILURE: return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS: return LOG_NOTICE;
    default: return LOG_INFO;
    }
}

// The texts of the message numbers; each takes the three insertion texts in turn.
const char* messageText(DWORD number)
{
    switch (number) {
    case 1000: return "Debug: ";
    case 1001: return "Trace: ";
    case 1002: return "Info: ";
    case 1003: return "Warning: ";
    case 1004: return "Invalid log level: ";
    case 1005: return "Error: ";
    default: return nullptr;
    }
}

HKEY dummyKey()
{
    // Only the address matters: it gives callers a key that is not null.
    static int key;
    return &key;
}

}  // namespace

DWORD SearchPathA(LPCSTR, LPCSTR, LPCSTR, DWORD, LPSTR, LPSTR*)
{
    return 0;
}

LONG RegCreateKeyExA(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY result,
                     DWORD* disposition)
{
    if (result)
        *result = dummyKey();
    if (disposition)
        *disposition = 2;  // opened an existing key
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegSetValueExA(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD)
{
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY)
{
    return static_cast<LONG>(ERROR_SUCCESS);
}

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source)
{
    if (!source)
        return nullptr;
    return new EventSource{zzCp1252ToUtf8(source), server ? server : ""};
}

BOOL ReportEventA(HANDLE handle, WORD type, WORD, DWORD id, PSID, WORD count, DWORD, LPCSTR* strings,
                  void*)
{
    if (!handle)
        return FALSE;
    auto* source = static_cast<EventSource*>(handle);
    std::string message;
    // The high bits of id are dropped before the lookup: 0xC00003ED becomes 0x03ED, which is 1005
    // and gives "Error: ".
    const char* head = messageText(id & 0xFFFF);
    if (head)
        message = head;
    // Known numbers get their texts run together, others a blank between them: "a" and "b" give
    // "Error: ab" for 1005 but "a b" for 2000. A null entry adds no text.
    for (WORD i = 0; i < count && strings; ++i) {
        if (!head && i > 0)
            message += ' ';
        if (strings[i])
            message += strings[i];
    }
    openlog(source->ident.c_str(), LOG_PID, LOG_USER);
    // The "%s" keeps percent signs in the message from being read as format directives.
    syslog(priorityOf(type), "%s", zzCp1252ToUtf8(message).c_str());
    closelog();
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE handle)
{
    if (!handle)
        return FALSE;
    delete static_cast<EventSource*>(handle);
    return TRUE;
}

int MessageBoxA(HANDLE, LPCSTR text, LPCSTR caption, DWORD)
{
    std::string out = zzCp1252ToUtf8(caption ? caption : "");
    out += "\n";
    out += zzCp1252ToUtf8(text ? text : "");
    if (out.empty() || out.back() != '\n')
        out += '\n';
    fputs(out.c_str(), stderr);
    return IDOK;
}

void OutputDebugStringA(LPCSTR text)
{
    if (text)
        fputs(zzCp1252ToUtf8(text).c_str(), stderr);
}
