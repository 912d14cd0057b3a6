// CzzAccessLog: one line per answered request, in the combined log format
// plus the milliseconds the request took.
//
// Owns the file, open for appending from construction to destruction (reopen
// swaps it for the file now at the path). Any thread may call write and
// reopen; the process-wide access-log lock keeps each line whole and puts it
// wholly in the old file or the new one. Client-supplied fields are escaped (\" \\ \xHH) so log tools can
// parse every line.
#pragma once
#include "base/zz_file.h"
#include <ctime>
#include <memory>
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

    // Opens the path again (after the file was renamed, as log rotation does)
    // and writes on there; when that fails the old file stays in use and the
    // open's CzzException is thrown.
    void reopen();
    const std::string& path() const { return path_; }

    // Minutes east of UTC, from one instant broken down as local time and as UTC.
    static int utcDifference(const std::tm& local, const std::tm& utc);

private:
    std::string path_;
    std::unique_ptr<CzzFile> file_;
};
