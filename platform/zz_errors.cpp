/*
 * Provides the Win32 and Winsock last-error calls on top of errno-based system calls. A failed
 * call's errno is translated into a Win32 or a Winsock code, and the Win32 one can be stored
 * directly for the calling thread. FormatMessageA then turns a Win32 code into text from a fixed
 * table, and LocalFree releases the text when it was allocated for the caller. Both families of
 * getters and setters share one variable, so the latest store wins whichever side made it.
 */
#include "platform/zz_errors.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// One value per thread, starting at 0, so a failure in one thread does not disturb what another is
// about to read.
thread_local DWORD lastError = 0;

struct Message
{
    DWORD code;
    const char* text;
};

// Texts as the system words them, each followed by the line break it appends.
const Message messages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command.\r\n"},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation.\r\n"},
    {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
    {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time.\r\n"},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started.\r\n"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion.\r\n"},
    {ERROR_SERVICE_EXISTS, "The specified service already exists.\r\n"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
};

// Searches the table from the start and returns null for a code it does not list. The text is
// static, so callers must copy it rather than free it.
const char* messageOf(DWORD code)
{
    for (const Message& m : messages)
        if (m.code == code)
            return m.text;
    return nullptr;
}

} // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }
int WSAGetLastError() { return static_cast<int>(lastError); }
void WSASetLastError(int code) { lastError = static_cast<DWORD>(code); }

// Returns the length without the terminator, or 0 after setting the last error. The source,
// language, and argument parameters are ignored, and the table's texts are copied as they stand.
DWORD FormatMessageA(DWORD flags, const void*, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*)
{
    // Without FORMAT_MESSAGE_FROM_SYSTEM no text is looked up, so the call fails just as it does
    // for an unlisted code.
    const char* text = (flags & FORMAT_MESSAGE_FROM_SYSTEM) ? messageOf(messageId) : nullptr;
    if (!text || !buffer) {
        // A missing text takes precedence: with no text and a null buffer as well, the error is
        // ERROR_MR_MID_NOT_FOUND.
        SetLastError(text ? ERROR_INVALID_PARAMETER : ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    size_t length = std::strlen(text);
    // With this flag buffer is really the address of a char pointer, which receives a new block;
    // size is not looked at. The caller owns the block and releases it with LocalFree, which
    // matches the malloc here.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(copy, text, length + 1);
        *reinterpret_cast<char**>(buffer) = copy;
    } else {
        // The terminator needs a byte too: "Access is denied." with its line break is 19
        // characters, so a size of 19 fails and 20 is enough. Nothing is written on failure, as
        // the text is never cut.
        if (size <= length) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

// Null is accepted, as free ignores it. The null result is how LocalFree reports success.
void* LocalFree(void* memory)
{
    std::free(memory);
    return nullptr;
}

// Several errno values share one code, so the result cannot be turned back into the errno. Values
// not listed give ERROR_INVALID_FUNCTION. The function only translates; zzSetLastErrorFromErrno
// also stores the result.
DWORD zzWin32ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so a non-blocking call that would have to
    // wait also ends up here; for sockets use zzWsaErrorFromErrno, which gives 10035.
    case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;  // out of threads or processes
    case ENOEXEC: return ERROR_BAD_FORMAT;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSYS: case ENOTSUP: return ERROR_NOT_SUPPORTED;
    // An existing file gives ERROR_ALREADY_EXISTS, never ERROR_FILE_EXISTS; a caller that needs
    // the latter has to choose it itself.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_INVALID_FUNCTION;
    }
}

// Gives the Winsock codes as plain numbers and leaves the last error untouched, so a caller that
// wants the result stored passes it to WSASetLastError.
int zzWsaErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    // EAGAIN must not be added as a case of its own: on Linux it has the same value, and a
    // duplicate case does not compile.
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: case EBADF: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Writing to a connection the peer has closed can give EPIPE, which is reported like a reset,
    // so callers see one code for a lost connection.
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // The same code as for EINVAL, so an unlisted errno cannot be told from an invalid argument.
    default: return 10022;
    }
}

// An err of 0 stores ERROR_SUCCESS and so clears an earlier error.
void zzSetLastErrorFromErrno(int err) { SetLastError(zzWin32ErrorFromErrno(err)); }
