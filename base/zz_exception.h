// The failure objects of all own code.
//
// Every object carries code, text, the thrower's source file (a relative path
// without extension, such as "inet/zz_http_request") and line. Throw by value,
// catch by reference. CzzLogException and its subclasses write one record at
// level 4 to the shared log when made (CzzSockException two); copies write
// nothing. Win32 and Winsock errors are per thread: make a CzzWinException or
// CzzSockException directly after the failing call.
#pragma once
#include "base/zz_log.h"
#include <string>

class CzzException
{
public:
    CzzException(int line, const std::string& sourceFile, int code, const std::string& text);
    virtual ~CzzException() = default;

    std::string text() const { return text_; }
    int code() const { return code_; }
    const std::string& sourceFile() const { return sourceFile_; }
    int line() const { return line_; }

protected:
    std::string text_;
    std::string sourceFile_;
    int line_;
    int code_;
};

class CzzLogException : public CzzException
{
public:
    CzzLogException(int line, const std::string& sourceFile, int code, const std::string& text);
    ~CzzLogException() override = default;

    // One record at level 4: code, line, file and the text taken literally.
    virtual void writeToLog() const;

protected:
    CzzLog log_;
};

// Text: the thrower's text, " (", the Win32 error text, ")"; code: GetLastError().
class CzzWinException : public CzzException
{
public:
    CzzWinException(int line, const std::string& sourceFile, const std::string& text);
    ~CzzWinException() override = default;
};

// Text: the Winsock error text of the last Winsock error; code 4711.
// Written to the log twice.
class CzzSockException : public CzzLogException
{
public:
    CzzSockException(int line, const std::string& sourceFile);
    ~CzzSockException() override = default;
};

// What the database layer hands over about a failed driver call.
struct CzzDbError
{
    std::string message;    // the driver's diagnostic text
    std::string statement;  // the statement that failed; "" for connection-level calls
};

// Text: leading text + " :" + message + ", '" + statement + "'"; code 2010.
class CzzDbException : public CzzLogException
{
public:
    CzzDbException(int line, const std::string& sourceFile, const std::string& leadingText,
                   const CzzDbError& error);
    ~CzzDbException() override = default;
};

// The system's message for the calling thread's last Win32 error, without the
// line break, or "Error description not found".
std::string zzWin32ErrorText();
// The text for the calling thread's last Winsock error: the table's text, or
// "WSA Error #<code>" for a number not in it.
std::string zzWinsockErrorText();
