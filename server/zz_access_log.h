// CzzAccessLog: one line per answered request, in the combined log format
// plus the milliseconds the request took.
//
// Owns the file, open for appending from construction to destruction. Any
// thread may call write; the process-wide access-log lock keeps each line
// whole. Client-supplied fields are escaped (\" \\ \xHH) so log tools can
// parse every line.
#pragma once
#include "base/zz_file.h"
#include <ctime>
#include <string>

class CzzHttpRequest;

class CzzAccessLog
{
public:
    // Opens path for appending, creating it when missing.
    explicit CzzAccessLog(const std::string& path);
    virtual ~CzzAccessLog();
    CzzAccessLog(const CzzAccessLog&) = delete;
    CzzAccessLog& operator=(const CzzAccessLog&) = delete;

    // Appends and flushes one line; write errors are ignored.
    virtual void write(const CzzHttpRequest& request, int status, int bytes);

    // Minutes east of UTC, from one instant broken down as local time and as UTC.
    static int utcDifference(const std::tm& local, const std::tm& utc);

private:
    CzzFile file_;
};
