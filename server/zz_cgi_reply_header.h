// CzzCgiReplyHeader: the header block a CGI program or a service writes in
// front of its body, read as CGI/1.1 programs write it. Lines end with LF or
// CR LF (a CR inside a line is a blank); each is split at its first ":" into
// a name (an HTTP token) and a value without the blanks around it.
// "Status: 302 Found" is the reply's status line, and a "Location" without
// one gives "302 Found". The length, the transfer coding, "Date", "Server"
// and "Connection" are the server's: the program's lines of those names are
// left out. A value object with no shared state.
#pragma once
#include "inet/zz_http_server.h"

#include <string>
#include <utility>
#include <vector>

class CzzCgiReplyHeader
{
public:
    // block: the bytes in front of the blank line that ends the header block.
    explicit CzzCgiReplyHeader(const std::string& block);

    // The status line the program asked for, as in 302 and "Found"; 0 when it
    // asked for none (the server's "200 OK").
    int statusNumber() const { return statusNumber_; }
    const std::string& statusText() const { return statusText_; }
    // A Status line that is no status (not three digits 200 to 599 and a
    // text); "" when there is none. No reply can be made from such output.
    const std::string& badStatus() const { return badStatus_; }
    // The program's lines for the reply, in its order.
    const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }
    // The lines that are no header line (no ":", a name that is no token) and
    // a second Status line.
    const std::vector<std::string>& leftOut() const { return leftOut_; }

    // Adds lines() to the server's headers. A name the server set as a
    // default (Pragma) is then the program's alone; Set-Cookie lines add to
    // the server's.
    void addTo(CzzReplyHeaders& headers) const;

private:
    void readLine(const std::string& line);
    void readStatus(const std::string& line, const std::string& value);

    int statusNumber_ = 0;
    std::string statusText_;
    std::string badStatus_;
    bool hasStatus_ = false;
    bool hasLocation_ = false;
    std::vector<std::pair<std::string, std::string>> lines_;
    std::vector<std::string> leftOut_;
};
