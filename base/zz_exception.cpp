/*
 * Builds failure objects that capture the error state at the moment they are made. The Win32 and
 * Winsock classes turn the thread's last error into text through the two functions further down,
 * and the database class joins the driver's message with the statement. The logging classes write
 * their record from the constructor, so their text has to be complete when it is passed to
 * CzzLogException.
 */
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "platform/zz_errors.h"
#include <cstring>

CzzException::CzzException(int line, const std::string& sourceFile, int code, const std::string& text)
    : text_(text), sourceFile_(sourceFile), line_(line), code_(code)
{
}

CzzLogException::CzzLogException(int line, const std::string& sourceFile, int code,
                                 const std::string& text)
    : CzzException(line, sourceFile, code, text)
{
    // The base part and log_ are complete by now. The call names its class because a virtual call
    // made here could not reach a subclass's override anyway.
    CzzLogException::writeToLog();
}

void CzzLogException::writeToLog() const
{
    // The text goes in as an argument and not as the format, because a statement containing LIKE
    // 'a%' would otherwise be read as a conversion.
    log_.log(4, code_, line_, sourceFile_.c_str(), "%s", text_.c_str());
}

// code_ and text_ come from two separate reads of the last error, so a call added between them
// that changes it would make the two disagree.
CzzWinException::CzzWinException(int line, const std::string& sourceFile, const std::string& text)
    : CzzException(line, sourceFile, static_cast<int>(GetLastError()), std::string())
{
    text_ = text + " (" + zzWin32ErrorText() + ")";
}

// The error text is made as an argument, before the base constructor joins or writes the log, so
// logging cannot replace the Winsock error first.
CzzSockException::CzzSockException(int line, const std::string& sourceFile)
    : CzzLogException(line, sourceFile, 4711, zzWinsockErrorText())
{
    writeToLog();
}

// Leading text "Query", message "no table" and statement "select 1" give "Query :no table, 'select
// 1'".
CzzDbException::CzzDbException(int line, const std::string& sourceFile, const std::string& leadingText,
                               const CzzDbError& error)
    : CzzLogException(line, sourceFile, 2010,
                      leadingText + " :" + error.message + ", '" + error.statement + "'")
{
}

std::string zzWin32ErrorText()
{
    // Read before anything else, since the calls below may set a new last error.
    DWORD code = GetLastError();
    char* message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system makes the block and stores its address in
    // message, hence the cast of a pointer to the pointer. Such a block has to go back through
    // LocalFree.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                  code, 0x400, reinterpret_cast<LPSTR>(&message), 0, nullptr);
    if (length == 0 || !message)
        return "Error description not found";
    // the system ends its messages with a line break
    std::string text(message, length >= 2 ? length - 2 : 0);
    LocalFree(message);
    return text;
}

namespace {
struct WinsockText
{
    int code;
    const char* text;
};

// Searched from the top to the first match; the codes are distinct, so their order does not affect
// the result.
const WinsockText winsockTexts[] = {
    {10004, "WSA Error: Interrupted function call"},
    {10013, "WSA Error: Permission denied"},
    {10014, "WSA Error: Bad address"},
    {10022, "WSA Error: Invalid argument"},
    {10024, "WSA Error: Too many open files"},
    {10035, "WSA Error: Resource temporarily unavailable"},
    {10036, "WSA Error: Operation now in progress"},
    {10037, "WSA Error: Operation already in progress"},
    {10038, "WSA Error: Socket operation on non-socket"},
    {10039, "WSA Error: Destination address required"},
    {10040, "WSA Error: Message too long"},
    {10041, "WSA Error: Protocol wrong type for socket"},
    {10042, "WSA Error: Bad protocol option"},
    {10043, "WSA Error: Protocol not supported"},
    {10044, "WSA Error: Socket type not supported"},
    {10045, "WSA Error: Operation not supported"},
    {10046, "WSA Error: Protocol family not supported"},
    {10047, "WSA Error: Address family not supported by protocol family"},
    {10048, "WSA Error: Address already in use"},
    {10049, "WSA Error: Cannot assign requested address"},
    {10050, "WSA Error: Network is down"},
    {10051, "WSA Error: Network is unreachable"},
    {10052, "WSA Error: Network dropped connection on reset"},
    {10053, "WSA Error: Software caused connection abort"},
    {10054, "WSA Error: Connection reset by peer"},
    {10055, "WSA Error: No buffer space available"},
    {10056, "WSA Error: Socket is already connected"},
    {10057, "WSA Error: Socket is not connected"},
    {10058, "WSA Error: Cannot send after socket shutdown"},
    {10060, "WSA Error: Connection timed out"},
    {10061, "WSA Error: Connection refused"},
    {10064, "WSA Error: Host is down"},
    {10065, "WSA Error: No route to host"},
    {10067, "WSA Error: Too many processes"},
    {10091, "WSA Error: Network subsystem is unavailable"},
    {10092, "WSA Error: WINSOCK.DLL version out of range"},
    {10093, "WSA Error: Successful WSAStartup not yet performed"},
    {10101, "WSA Error: Graceful shutdown in progress"},
    {11001, "WSA Error: Host not found"},
    {11002, "WSA Error: Non-authoritative host not found"},
    {11003, "WSA Error: This is a non-recoverable error"},
    {11004, "WSA Error: Valid name, no data record of requested type"},
};
} // namespace

std::string zzWinsockErrorText()
{
    int code = WSAGetLastError();
    // 10060 finds "WSA Error: Connection timed out"; 10059 is not listed, so it falls through to
    // "WSA Error #10059".
    for (const WinsockText& t : winsockTexts)
        if (t.code == code)
            return t.text;
    return zzFormat("WSA Error #%d", code);
}
