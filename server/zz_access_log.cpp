#include "server/zz_access_log.h"
#include "base/zz_exception.h"
#include "base/zz_lock.h"
#include "inet/zz_http_request.h"
#include "platform/zz_time.h"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Client text inside a quoted field: \" \\ and \xHH for control bytes, so the
// field cannot end early or break the line.
void appendEscaped(std::string& line, std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += ch;
        } else if (c < 0x20 || c == 0x7f) {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 15];
        } else {
            line += ch;
        }
    }
}

} // namespace

int CzzAccessLog::utcDifference(const std::tm& local, const std::tm& utc)
{
    int days = local.tm_yday - utc.tm_yday;
    // Across a new year the day numbers jump: the local date is one day ahead
    // of or behind UTC.
    int hours = days < -1 ? 24 : days > 1 ? -24 : days * 24;
    return (hours + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
}

CzzAccessLog::CzzAccessLog(const std::string& path)
    : path_(path), file_(std::make_unique<CzzFile>(path))
{
    file_->open("a");
}

void CzzAccessLog::reopen()
{
    // Opened outside the lock: requests go on writing to the old file meanwhile.
    auto next = std::make_unique<CzzFile>(path_);
    next->open("a");
    CzzLockGuard guard(CzzLocks::accessLog());
    file_.swap(next);
}

CzzAccessLog::~CzzAccessLog() = default;

void CzzAccessLog::write(const CzzHttpRequest& request, int status, int bytes)
{
    // Everything but the date is made before the lock, so that the lock covers
    // only the time stamp and the write: concurrent workers wait on little.
    std::string user = request.authorizationUser();
    std::string head;
    head.reserve(64);
    head += request.peerAddress();
    head += " - ";
    if (user.empty())
        head += '-';
    else
        appendEscaped(head, user);
    head += " [";

    std::string tail;
    tail.reserve(192 + request.url().size());
    tail += "] \"";
    tail += request.commandName();
    tail += ' ';
    appendEscaped(tail, request.url());
    tail += ' ';
    appendEscaped(tail, request.protocol());
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "\" %d %d \"", status, bytes);
    tail += numbers;
    appendEscaped(tail, request.headerValue("referer"));
    tail += "\" \"";
    appendEscaped(tail, request.headerValue("user-agent"));
    tail += "\" ";
    std::string line;
    line.reserve(head.size() + 128 + tail.size() + 16);

    CzzLockGuard guard(CzzLocks::accessLog());
    std::time_t now = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    zzBreakDownTime(now, &local, &utc);
    int diff = utcDifference(local, utc);
    int absDiff = diff < 0 ? -diff : diff;
    char date[128];
    std::snprintf(date, sizeof date, "%02d/%s/%04d:%02d:%02d:%02d %c%.2d%.2d", local.tm_mday,
                  kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, diff >= 0 ? '+' : '-', absDiff / 60, absDiff % 60);
    std::snprintf(numbers, sizeof numbers, "%lu\n", static_cast<unsigned long>(request.elapsedMs()));
    line += head;
    line += date;
    line += tail;
    line += numbers;

    try {
        file_->write(line.data(), line.size());
        file_->flush();
    } catch (const std::exception&) {
        // a line that cannot be written is lost
    } catch (const CzzException&) {
    }
}
