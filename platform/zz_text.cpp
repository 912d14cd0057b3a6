/*
 * Converts text and paths between code page 1252 and UTF-8, and opens, reads and inspects files
 * named by 1252 paths. Both directions of conversion share one UTF-8 decoder and one table for the
 * bytes 0x80 to 0x9F. Paths pass through zzOsPath before they reach an OS call, so callers may use
 * either kind of slash. zzFopen and zzOpenRead take the folder check, size and times from a single
 * fstat of the opened file; a descriptor from zzOpenRead then goes to zzReadOpened and at last to
 * zzCloseOpened.
 */
#include "platform/zz_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unicode of the bytes 0x80 to 0x9F; the five unassigned ones map to the C1
// controls of the same number, as Windows converts them.
const char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 0x80 to 0x9F a 1252 byte equals its code point; 0x80 itself gives kHigh[0], U+20AC.
uint32_t toUnicode(unsigned char c)
{
    return (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : c;
}

// The 1252 byte of a code point, or -1 when 1252 has none.
int toCp1252(uint32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    // U+0081 is found here and returns 0x81, but U+0080 ends in -1, because the byte 0x80 belongs
    // to U+20AC.
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == cp)
            return 0x80 + i;
    return -1;
}

// Length of the valid UTF-8 sequence at s (code point in *cp), 0 when not valid.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp)
{
    // i must be below s.size(). *cp is written only on success, so callers test the length before
    // using it.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t v, min;
    if (c < 0x80) { *cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (d & 0x3F);
    }
    // min refuses a character written with more bytes than it needs, such as C0 80 for 0;
    // surrogates and values above 0x10FFFF are not valid in UTF-8 either.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

// Three bytes reach up to U+FFFF, enough for what toUnicode returns (at most U+2122).
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string zzCp1252ToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp;
        size_t n = decodeUtf8(text, i, &cp);
        // C3 A9 decodes to U+00E9, which 1252 has, so its bytes are converted as two 1252
        // characters; E4 B8 AD (U+4E2D) has no 1252 byte and is copied whole.
        if (n > 1 && toCp1252(cp) < 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        appendUtf8(out, toUnicode(c));
        ++i;
    }
    return out;
}

std::string zzFoldCase(std::string_view text)
{
    std::string out(text);
    for (char& ch : out) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // 0xC9 becomes 0xE9. Capitals between 0x80 and 0x9F, such as 0x8A, stay as they are.
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
            ch = static_cast<char>(c + 32);
    }
    return out;
}

std::string zzUtf8ToCp1252(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t n = decodeUtf8(text, i, &cp);
        // Steps on by one byte only, so a valid sequence right after a broken one is still
        // recognised.
        if (n == 0) {
            out += text[i++];
            continue;
        }
        int b = toCp1252(cp);
        if (b >= 0)
            out += static_cast<char>(b);
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string zzOsPath(std::string_view path)
{
    // Replacing after the conversion cannot damage a character: the bytes of a multi-byte sequence
    // are all 0x80 or more, never a backslash.
    std::string out = zzCp1252ToUtf8(path);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

void zzConsoleWrite(std::string_view text)
{
    std::string out = zzCp1252ToUtf8(text);
    fwrite(out.data(), 1, out.size(), stdout);
    // Console messages are few; each should be seen when it is written, even in a file.
    fflush(stdout);
}

std::string zzTempFolder()
{
    for (const char* name : {"TMP", "TEMP"}) {
        const char* v = getenv(name);
        // An empty variable counts as unset; whether the folder exists is not checked.
        if (v && *v)
            return zzUtf8ToCp1252(v);
    }
    return "/tmp";
}

namespace {
ZZFILE_STAMP stampOf(const struct stat& st)
{
    ZZFILE_STAMP stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    // Seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
    stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

// The one fstat of a file just opened: false (errno EISDIR) for a folder,
// which Linux opens too but callers take an open as "the file is there".
bool describeOpened(int fd, int64_t* size, int64_t* mtime, ZZFILE_STAMP* stamp)
{
    struct stat st;
    // A failed fstat does not fail the open: size and mtime become -1 and the stamp its default.
    const bool known = fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (size)
        *size = known ? st.st_size : -1;
    if (mtime)
        *mtime = known ? st.st_mtime : -1;
    if (stamp)
        *stamp = known ? stampOf(st) : ZZFILE_STAMP{};
    return true;
}
}  // namespace

FILE* zzFopen(const char* path, const char* mode, int64_t* size, int64_t* mtime)
{
    if (!path || !mode)
        return nullptr;
    // "e": close-on-exec, so no child process inherits the stream.
    char modeCloexec[16];
    // "rb" becomes "rbe". A mode longer than 14 characters leaves no room for the "e" and the NUL
    // and is refused, not cut short.
    if (std::snprintf(modeCloexec, sizeof modeCloexec, "%se", mode) >= static_cast<int>(sizeof modeCloexec))
        return nullptr;
    FILE* f = fopen(zzOsPath(path).c_str(), modeCloexec);
    if (f && !describeOpened(fileno(f), size, mtime, nullptr)) {
        fclose(f);
        // fclose may change errno, so the reason is set again after it.
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

int zzOpenRead(const char* path, int64_t* size, int64_t* mtime, ZZFILE_STAMP* stamp)
{
    const int fd = path ? open(zzOsPath(path).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0 && !describeOpened(fd, size, mtime, stamp)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

size_t zzReadOpened(int fd, void* buffer, size_t count)
{
    // read may give fewer bytes than asked before the end, hence the loop. A failure midway
    // returns the bytes so far, so the count alone does not tell it from the end.
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool zzCloseOpened(int fd)
{
    return fd >= 0 && close(fd) == 0;
}

// Comparing this stamp with the one from zzOpenRead shows whether the path still leads to the
// same, unchanged file.
bool zzFileStamp(const char* path, ZZFILE_STAMP* stamp)
{
    struct stat st;
    if (!path || stat(zzOsPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (stamp)
        *stamp = stampOf(st);
    return true;
}

bool zzFileOpens(const char* path)
{
    const int fd = zzOpenRead(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A folder succeeds here, while zzFileStamp refuses it.
bool zzFileStatus(const char* path, int64_t* size, int64_t* mtime)
{
    struct stat st;
    if (!path || stat(zzOsPath(path).c_str(), &st) != 0)
        return false;
    if (size)
        *size = st.st_size;
    if (mtime)
        *mtime = st.st_mtime;
    return true;
}

const char* zzSystemContentTypes() { return "/etc/mime.types"; }

zzPathKind zzPathStatus(const char* path, bool* readable, bool* writable)
{
    const std::string os = zzOsPath(path);
    struct stat st;
    // On this return readable and writable keep the caller's values.
    if (stat(os.c_str(), &st) != 0)
        return zzNoFile;
    // access sets errno when it denies; restoring it keeps a mere "not writable" from looking like
    // a failed call.
    int err = errno;
    // A folder also needs X_OK, without which its entries cannot be reached.
    if (readable)
        *readable = ::access(os.c_str(), S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK) == 0;
    if (writable)
        *writable = ::access(os.c_str(), S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK) == 0;
    errno = err;
    return S_ISDIR(st.st_mode) ? zzFolder : S_ISREG(st.st_mode) ? zzPlainFile : zzOtherFile;
}
