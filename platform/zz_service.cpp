// Service manager over systemd: unit files, the notify protocol and signals.
#include "platform/zz_service.h"
#include "platform/zz_errors.h"
#include "platform/zz_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

// Stands behind SC_HANDLE for both kinds of handle: service is false for the manager, which fills
// only folder, and true for a service. The folder is copied into each service handle, so the
// manager may be closed first. CreateServiceA and OpenServiceA fill the fields by position, so
// their order matters. The caller owns the object until CloseServiceHandle deletes it.
struct CzzScObject
{
    bool service = false;
    std::string folder;  // the unit folder, as the OS takes it
    std::string unit;    // the unit's file name
    std::string title;   // Description= as CreateServiceA wrote it
};

namespace {

const char* const kDefaultUnitFolder = "/etc/systemd/system";
const char* const kSystemd = "org.freedesktop.systemd1";
const char* const kSystemdPath = "/org/freedesktop/systemd1";
const char* const kManager = "org.freedesktop.systemd1.Manager";

BOOL fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Takes the code as an argument because cleanup such as close or unlink, run between the failure
// and this call, may overwrite errno.
BOOL failErrno(int err)
{
    zzSetLastErrorFromErrno(err);
    return FALSE;
}

// An empty variable counts as unset. The folder is looked up when the manager is opened and then
// travels in the handles, so a later change of the variable does not move open services.
std::string unitFolder()
{
    const char* dir = std::getenv("KESTO_UNIT_DIR");
    return dir && *dir ? std::string(dir) : std::string(kDefaultUnitFolder);
}

// A package build's staging folder, standing for "/" of the machine the
// package goes to: the canonical path, or empty when none is set.
std::string stagingRoot()
{
    const char* dir = std::getenv("KESTO_STAGING_ROOT");
    if (!dir || !*dir)
        return "";
    char* real = realpath(dir, nullptr);
    // A staging folder that cannot be resolved is taken as written. A root of "/" is turned into
    // empty below, since it stands for no staging at all.
    std::string root = real ? real : dir;
    free(real);
    return root == "/" ? "" : root;
}

// A path as the machine the unit is for sees it: below the staging folder, the
// part from there on.
std::string systemPath(const std::string& path)
{
    // With the root /tmp/stage, /tmp/stage/usr/bin/app becomes /usr/bin/app. The test for a slash
    // after the root keeps /tmp/stage2/app whole, and the root itself also comes back unchanged.
    std::string root = stagingRoot();
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

// Lower-cases ASCII letters and turns each run of other characters between two kept ones into a
// single dash: "My Service (2)" gives "my-service-2.service". Leading and trailing runs vanish,
// and no slash can get through, so the file stays in the unit folder. A name without a letter or
// digit gives an empty string, which callers must test. Different names can meet in one unit, as
// "My App" and "my_app" do.
std::string unitName(const char* serviceName)
{
    std::string name;
    bool gap = false;
    for (const char* p = serviceName; *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !name.empty())
                name += '-';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name.empty() ? name : name + ".service";
}

std::string unitPath(const CzzScObject* o) { return o->folder + "/" + o->unit; }

// A line of a unit file: specifiers (%) and line breaks would change its meaning.
std::string unitText(std::string_view text)
{
    std::string out;
    for (char c : zzCp1252ToUtf8(text)) {
        if (c == '%')
            out += "%%";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// One ExecStart word: quoted when it must be (always for the program), with
// systemd's escapes for backslash, quote, specifiers and variables. A semicolon
// is plain text inside a word; only a lone unquoted one separates commands.
std::string execWord(const std::string& word, bool quote)
{
    if (word == ";")
        quote = true;
    std::string out;
    for (char c : word) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"':  out += "\\\""; break;
        case '%':  out += "%%"; break;
        case '$':  out += "$$"; break;
        default:
            if (c == ' ' || c == '\t' || c == '\'')
                quote = true;
            out += c;
        }
    }
    // An empty argument must be written as a pair of quotes, or it would vanish from the line and
    // shift the arguments after it.
    if (quote || out.empty())
        out = '"' + out + '"';
    return out;
}

// The Windows command line: the program (quoted or not), then blank-separated
// arguments, a double-quoted stretch keeping its blanks.
std::string execStart(const char* commandLine)
{
    // Quotes only switch blank handling on and off and are dropped, wherever they stand: -d"a b"c
    // becomes the one word -da bc, and "" becomes an empty word. An unclosed quote runs to the end
    // of the text. A command line of blanks alone yields an empty result.
    std::vector<std::string> words;
    const char* p = commandLine;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        std::string word;
        bool quoted = false;
        for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p) {
            if (*p == '"')
                quoted = !quoted;
            else
                word += *p;
        }
        words.push_back(word);
    }
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            line += ' ';
        // Only the first word is treated as a path and loses the staging prefix. Arguments are
        // merely converted to UTF-8, so a path among them is written as the caller gave it.
        line += i == 0 ? execWord(systemPath(zzOsPath(words[i])), true) : execWord(zzCp1252ToUtf8(words[i]), false);
    }
    return line;
}

// Creates the file and tests for an existing one in a single step through O_EXCL, so a unit
// already there is never overwritten. On a failed write or close the partial file is removed
// again, leaving nothing for systemd to load.
BOOL writeNew(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? fail(ERROR_SERVICE_EXISTS) : failErrno(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing is reported as EIO, because going round again could loop
        // forever.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            close(fd);
            unlink(path.c_str());
            return failErrno(err);
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides too whether the
    // file counts as written.
    if (close(fd) != 0) {
        int err = errno;
        unlink(path.c_str());
        return failErrno(err);
    }
    return TRUE;
}

// Appends to content without clearing it, and may leave a part there on failure. True means the
// end of the file was reached; on false, errno tells why, which is the reason it is saved across
// close.
bool readAll(const std::string& path, std::string* content)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            content->append(buf, static_cast<size_t>(n));
    int err = errno;
    close(fd);
    errno = err;
    return n == 0;
}

// ---- systemd over the system bus ----------------------------------------------

bool systemdRuns() { return sd_booted() > 0; }

// One connection for the length of a scope. Root first tries systemd's own socket, which needs no
// message bus daemon, and falls back to the system bus; other users go straight to the system bus.
// Callers must test get() for null before use; error() is then a negative errno value, which they
// negate for failErrno.
class Bus
{
public:
    Bus()
    {
        if (geteuid() == 0 && openPrivate())
            return;
        r_ = sd_bus_open_system(&bus_);
    }
    ~Bus() { sd_bus_flush_close_unref(bus_); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    sd_bus* get() const { return r_ < 0 ? nullptr : bus_; }
    int error() const { return r_; }

private:
    bool openPrivate()
    {
        r_ = sd_bus_new(&bus_);
        if (r_ >= 0)
            r_ = sd_bus_set_address(bus_, "unix:path=/run/systemd/private");
        if (r_ >= 0)
            r_ = sd_bus_start(bus_);
        if (r_ >= 0)
            return true;
        sd_bus_flush_close_unref(bus_);
        // The pointer is cleared so that the destructor does not release the same connection again
        // if opening the system bus fails too.
        bus_ = nullptr;
        return false;
    }

    sd_bus* bus_ = nullptr;
    int r_;
};

// Lets systemd read the unit folder again; a unit named here first loses a
// failed state, so that systemd forgets it once its file is gone.
void reloadSystemd(const std::string& forget = "")
{
    // The systemd that runs here is not the one a staged unit is for.
    if (!systemdRuns() || !stagingRoot().empty())
        return;
    // Failures from here on are dropped: the unit files are already changed on disk, and the
    // caller's result speaks for those alone.
    Bus bus;
    if (!bus.get())
        return;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (!forget.empty()) {
        sd_bus_call_method(bus.get(), kSystemd, kSystemdPath, kManager, "ResetFailedUnit", &err, nullptr, "s",
                           forget.c_str());
        // Freeing also resets err to its empty state, so the Reload call below can use it again.
        sd_bus_error_free(&err);
    }
    sd_bus_call_method(bus.get(), kSystemd, kSystemdPath, kManager, "Reload", &err, nullptr, "");
    sd_bus_error_free(&err);
}

// systemd's ActiveState of the unit: "inactive" when it is not loaded.
std::string activeState(sd_bus* bus, const std::string& unit)
{
    // The preset "inactive" is what remains when GetUnit or the property read fails for whatever
    // reason, so a bus error in here looks like a stopped service to the callers.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string state = "inactive";
    const char* path = nullptr;
    if (sd_bus_call_method(bus, kSystemd, kSystemdPath, kManager, "GetUnit", &err, &reply, "s",
                           unit.c_str()) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0) {
        char* value = nullptr;
        if (sd_bus_get_property_string(bus, kSystemd, path, "org.freedesktop.systemd1.Unit", "ActiveState",
                                       &err, &value) >= 0) {
            state = value;
            free(value);
        }
    }
    // path points into the reply, so the reply may be released only after the property has been
    // read.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return state;
}

DWORD stateOf(const std::string& active)
{
    if (active == "activating")
        return SERVICE_START_PENDING;
    if (active == "active" || active == "reloading")
        return SERVICE_RUNNING;
    if (active == "deactivating")
        return SERVICE_STOP_PENDING;
    // Everything else, such as "inactive" and "failed", counts as stopped.
    return SERVICE_STOPPED;
}

void fillStatus(LPSERVICE_STATUS status, DWORD state)
{
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = state;
    // A service that is stopped or still starting is reported as accepting no controls.
    if (state != SERVICE_STOPPED && state != SERVICE_START_PENDING)
        status->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

bool validService(SC_HANDLE h) { return h && h->service; }

} // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access)
{
    if ((machine && *machine) || (database && *database)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string folder = unitFolder();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // Checked here so that a caller without the rights learns it on opening the manager and not
    // only when a unit is to be written.
    if (::access(folder.c_str(), W_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* h = new CzzScObject;
    h->folder = folder;
    return h;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCSTR binaryPathName, LPCSTR loadOrderGroup, DWORD* tagId,
                         LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password)
{
    // Refuses a service handle in place of the manager and whatever the unit file written below
    // would not carry: another service type, an account, a password or a load order tag.
    if (!manager || manager->service || !serviceName || !binaryPathName ||
        serviceType != SERVICE_WIN32_OWN_PROCESS || (serviceStartName && *serviceStartName) ||
        (password && *password) || tagId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string unit = unitName(serviceName);
    if (unit.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string title = unitText(displayName && *displayName ? displayName : serviceName);
    std::string content = "[Unit]\nDescription=" + title + "\n";
    // The list holds zero-ended names and ends with an empty one: "A\0B\0\0" yields a.service and
    // b.service. Requires= pulls the other unit in and After= makes this one wait for it; neither
    // does the other's work.
    for (const char* d = dependencies; d && *d; d += std::strlen(d) + 1) {
        std::string dep = unitName(d);
        content += "Requires=" + dep + "\nAfter=" + dep + "\n";
    }
    // SIGHUP is the parameter-change control of the dispatcher. Each connection
    // takes a descriptor; systemd's default of 1024 would stop the accepts at
    // about a thousand idle clients.
    content += "After=network.target\n\n[Service]\nType=notify\nExecStart=" + execStart(binaryPathName) +
               "\nExecReload=/bin/kill -HUP $MAINPID\nLimitNOFILE=65536\n";
    bool enable = startType == SERVICE_AUTO_START;
    if (enable)
        content += "\n[Install]\nWantedBy=multi-user.target\n";

    auto* h = new CzzScObject{true, manager->folder, unit, title};
    std::string path = unitPath(h);
    // The unit file comes first because it settles whether the service exists already. Nothing
    // else has been touched when it fails.
    if (!writeNew(path, content)) {
        delete h;
        return nullptr;
    }
    if (enable) {
        // What "systemctl enable" does: an absolute link in the target's wants folder.
        std::string wants = h->folder + "/multi-user.target.wants";
        std::string link = wants + "/" + unit;
        // An old link of that name is removed first, since symlink does not replace one. The link
        // lies in the unit folder but names the unit as the target machine sees it, without the
        // staging part. On failure errno is saved before the unit file is taken back, so no
        // half-made service stays behind.
        if ((mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) ||
            ((unlink(link.c_str()) != 0 && errno != ENOENT) || symlink(systemPath(path).c_str(), link.c_str()) != 0)) {
            int err = errno;
            unlink(path.c_str());
            delete h;
            failErrno(err);
            return nullptr;
        }
    }
    reloadSystemd();
    return h;
}

namespace {

// Sets the [Service] lines of the keys given (an empty value removes the key),
// replacing those there; new ones go at the end of [Service], pre-start commands
// before ExecStart=.
void setServiceLines(std::string& content, const std::vector<std::pair<std::string, std::string>>& lines)
{
    for (const auto& [key, value] : lines) {
        // The newline in front ties the match to the start of a line and the equals sign ends the
        // key, so Restart does not hit RestartSec. A key on the very first line would not be
        // found; units from CreateServiceA start with [Unit].
        std::string head = "\n" + key + "=";
        // Removes the line with its own line break and keeps the one before it. In
        // "\nRestart=no\n" the match is at 0 and the next break at 11, so 11 characters go from
        // position 1. The loop also clears repeated lines of the key.
        for (size_t at; (at = content.find(head)) != std::string::npos;)
            content.erase(at + 1, content.find('\n', at + 1) - at);
        if (value.empty())
            continue;
        std::string line = key + "=" + value + "\n";
        // Looked up afresh for each key, because the erasing above moves positions.
        // ChangeServiceConfig2A has made sure that the line exists.
        size_t exec = content.find("\nExecStart=");
        if (key == "ExecStartPre") {
            content.insert(exec + 1, line);
        } else {
            // The first blank line after ExecStart= is taken as the end of the section. Inserting
            // just past its first line break puts the new line directly under the last setting;
            // without a blank line it goes to the end of the file.
            size_t end = content.find("\n\n", exec + 1);
            content.insert(end == std::string::npos ? content.size() : end + 1, line);
        }
    }
}

// Writes the new text beside the unit and renames it into place, so a reader finds either the old
// file or the new one, whole. The unlink clears a leftover from an interrupted run, which the
// exclusive create in writeNew would otherwise refuse.
BOOL rewriteUnit(SC_HANDLE service, const std::string& content)
{
    std::string path = unitPath(service);
    std::string temp = path + ".new";
    unlink(temp.c_str());
    if (!writeNew(temp, content))
        return FALSE;
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return failErrno(err);
    }
    reloadSystemd();
    return TRUE;
}

} // namespace

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, void* info)
{
    if (!validService(service) || !info ||
        (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS &&
         infoLevel != SERVICE_CONFIG_START_CHECK))
        return fail(ERROR_INVALID_PARAMETER);
    std::string content;
    if (!readAll(unitPath(service), &content))
        return failErrno(errno);
    // setServiceLines places its lines relative to ExecStart=, so a file without one is refused
    // before anything is changed.
    if (content.find("\nExecStart=") == std::string::npos)
        return fail(ERROR_INVALID_DATA);
    if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
        // Only the first action of the list is looked at: a restart turns on Restart=on-failure,
        // while an empty list or another type turns it off and removes RestartSec.
        const auto* actions = static_cast<SERVICE_FAILURE_ACTIONSA*>(info);
        bool restart = actions->cActions > 0 && actions->lpsaActions &&
                       actions->lpsaActions[0].Type == SC_ACTION_RESTART;
        // Milliseconds are rounded up to whole seconds and raised to at least one: 1500 gives 2,
        // and 0 gives 1.
        DWORD seconds = restart ? std::max<DWORD>(1, (actions->lpsaActions[0].Delay + 999) / 1000) : 0;
        setServiceLines(content, {{"Restart", restart ? "on-failure" : "no"},
                                  {"RestartSec", restart ? std::to_string(seconds) : ""}});
        return rewriteUnit(service, content);
    }
    if (infoLevel == SERVICE_CONFIG_START_CHECK) {
        const char* command = static_cast<SERVICE_START_CHECKA*>(info)->lpCommandLine;
        setServiceLines(content, {{"ExecStartPre", command && *command ? execStart(command) : ""}});
        return rewriteUnit(service, content);
    }
    const char* description = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    // The title stays in front, so a description "Copies files" for the title "Backup" reads
    // "Backup: Copies files". A null or empty description leaves the title alone.
    std::string line = "Description=" + service->title;
    if (description && *description)
        line += ": " + unitText(description);
    size_t at = content.find("\nDescription=");
    if (at == std::string::npos)
        return fail(ERROR_INVALID_DATA);
    size_t end = content.find('\n', at + 1);
    content.replace(at + 1, end - at - 1, line);
    return rewriteUnit(service, content);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access)
{
    if (!manager || manager->service || !serviceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* h = new CzzScObject{true, manager->folder, unitName(serviceName), {}};
    std::string content;
    struct stat st;
    // An unusable name, a missing file and an unreadable one all give the same error.
    if (h->unit.empty() || lstat(unitPath(h).c_str(), &st) != 0 || !readAll(unitPath(h), &content)) {
        delete h;
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    size_t at = content.find("\nDescription=");
    if (at != std::string::npos) {
        at += std::strlen("\nDescription=");
        // The text is kept as it stands in the file, already escaped, which is why
        // ChangeServiceConfig2A writes the title back without another unitText.
        h->title = content.substr(at, content.find('\n', at) - at);
    }
    return h;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    if (!validService(service) || !status)
        return fail(ERROR_INVALID_HANDLE);
    if (control != SERVICE_CONTROL_STOP)
        return fail(ERROR_INVALID_PARAMETER);
    if (!systemdRuns())
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    Bus bus;
    if (!bus.get())
        return failErrno(-bus.error());
    // The state is asked first so that stopping a unit which is not running gives the Windows
    // error for it.
    DWORD state = stateOf(activeState(bus.get(), service->unit));
    if (state == SERVICE_STOPPED)
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // "replace" lets the stop job displace a conflicting queued one. The call returns once the job
    // is queued, not when the service has ended, hence the pending state in the result;
    // QueryServiceStatus shows when it is over.
    int r = sd_bus_call_method(bus.get(), kSystemd, kSystemdPath, kManager, "StopUnit", &err, nullptr, "ss",
                               service->unit.c_str(), "replace");
    sd_bus_error_free(&err);
    if (r < 0)
        return failErrno(-r);
    fillStatus(status, SERVICE_STOP_PENDING);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    if (!validService(service) || !status)
        return fail(ERROR_INVALID_HANDLE);
    // Where systemd does not run, as in a container or a build, the query succeeds and reports
    // stopped.
    DWORD state = SERVICE_STOPPED;
    if (systemdRuns()) {
        Bus bus;
        if (!bus.get())
            return failErrno(-bus.error());
        state = stateOf(activeState(bus.get(), service->unit));
    }
    fillStatus(status, state);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service)
{
    if (!validService(service))
        return fail(ERROR_INVALID_HANDLE);
    std::string path = unitPath(service);
    struct stat st;
    // lstat sees the entry itself, so a unit that is a dangling link can still be deleted. A
    // second delete through the same handle ends here.
    if (lstat(path.c_str(), &st) != 0)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // What "systemctl disable" does: the unit's links go from every wants folder.
    if (DIR* dir = opendir(service->folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            // Failures are ignored, since a wants folder need not hold a link to this unit.
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".wants") == 0)
                unlink((service->folder + "/" + name + "/" + service->unit).c_str());
        }
        closedir(dir);
    }
    if (unlink(path.c_str()) != 0)
        return failErrno(errno);
    // Passing the unit clears its failed state before the reload. The service is not stopped by
    // this, and the handle still has to be closed.
    reloadSystemd(service->unit);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    if (!handle)
        return fail(ERROR_INVALID_HANDLE);
    delete handle;
    return TRUE;
}

// ---- Service process ------------------------------------------------------------

struct CzzServiceStatusTarget
{
    // Lives on the stack of StartServiceCtrlDispatcherA and serves as the status handle, so it is
    // valid only until that call returns. The service body's thread writes these two fields while
    // the dispatcher reads them, hence the atomics.
    std::atomic<LPHANDLER_FUNCTION> handler{nullptr};
    std::atomic<bool> done{false};
    int wake = -1;  // eventfd: the body ended, or a handler arrived
};

namespace {

// Set while a dispatcher runs. The status functions compare their handle with it before going on,
// so a handle from a finished dispatch is refused and not followed.
std::atomic<CzzServiceStatusTarget*> g_dispatcher{nullptr};

BOOL notify(const std::string& message)
{
    int r = sd_notify(0, message.c_str());
    if (r < 0)
        return failErrno(-r);
    // sd_notify returns 0 when NOTIFY_SOCKET is not set, which means that nobody is listening.
    if (r == 0)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return TRUE;
}

// Adds one to the eventfd so that the dispatcher's poll returns. Several wakes before a read add
// up and are cleared by that single read.
void wake(const CzzServiceStatusTarget* target)
{
    uint64_t one = 1;
    while (write(target->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

// Runs the service body of the first table entry on a new thread, while the calling thread turns
// SIGTERM and SIGHUP into calls of the registered handler. It returns once the body has ended.
// Handlers therefore run on the caller's thread, beside the body.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable)
{
    if (!serviceTable || !serviceTable[0].lpServiceName || !serviceTable[0].lpServiceProc)
        return fail(ERROR_INVALID_PARAMETER);
    // Without the socket the program was not started by systemd as a notify service. The caller
    // gets the Windows error for that at once and can run in another way.
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (!notify || !*notify)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (g_dispatcher.load())
        return fail(ERROR_SERVICE_ALREADY_RUNNING);

    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGHUP);
    // Must come before the body's thread starts, because a new thread inherits the mask and
    // signalfd delivers only blocked signals. A thread started earlier with these signals open
    // could still receive them, and SIGTERM would then end the process.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    int signals = signalfd(-1, &term, SFD_CLOEXEC);
    CzzServiceStatusTarget target;
    target.wake = eventfd(0, EFD_CLOEXEC);
    if (signals < 0 || target.wake < 0) {
        int err = errno;
        if (signals >= 0)
            close(signals);
        if (target.wake >= 0)
            close(target.wake);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return failErrno(err);
    }
    // Published before the thread starts, since the body looks it up when it registers its
    // handler.
    g_dispatcher = &target;

    // The service main takes a writable argument, so it gets a copy of the name. The thread refers
    // to it by reference, which holds because the join comes before this function returns.
    std::vector<char> name(serviceTable[0].lpServiceName,
                           serviceTable[0].lpServiceName + std::strlen(serviceTable[0].lpServiceName) + 1);
    LPSTR argv[2] = {name.data(), nullptr};
    LPSERVICE_MAIN_FUNCTIONA proc = serviceTable[0].lpServiceProc;
    std::thread body([&] {
        proc(1, argv);
        // done is set before the wake; the other way round the loop could wake, find it unset and
        // sleep on.
        target.done = true;
        wake(&target);
    });

    bool stopAsked = false;
    bool changeAsked = false;
    while (!target.done) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {target.wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;  // no controls from here on; the body still ends the dispatch
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGHUP)
                    changeAsked = true;
                else
                    stopAsked = true;
            }
        }
        if (fds[1].revents & POLLIN) {
            // The counter must be read back to zero, or poll would return at once on every pass.
            uint64_t count;
            (void)!read(target.wake, &count, sizeof count);
        }
        LPHANDLER_FUNCTION handler = target.handler;
        // A change before the handler has nobody to tell: the body opens its
        // files afterwards anyway.
        if (changeAsked && handler && !target.done)
            handler(SERVICE_CONTROL_PARAMCHANGE);
        // A change request is dropped whether or not it was delivered, but a stop request stays.
        // If SIGTERM arrives before a handler exists, stopAsked remains set, the registration
        // wakes the loop, and the next pass delivers the stop.
        changeAsked = false;
        if (stopAsked && handler && !target.done) {
            stopAsked = false;
            handler(SERVICE_CONTROL_STOP);
        }
    }
    // The join comes before the descriptors are closed, because the body writes to target.wake as
    // its last act.
    body.join();
    g_dispatcher = nullptr;
    close(signals);
    close(target.wake);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler)
{
    CzzServiceStatusTarget* target = g_dispatcher;
    if (!target || !handler) {
        SetLastError(target ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    target->handler = handler;
    // Wakes the dispatcher so that a stop which came before the handler is passed on now.
    // Registering again replaces the earlier handler.
    wake(target);
    return target;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    if (!handle || handle != g_dispatcher.load() || !status)
        return fail(ERROR_INVALID_HANDLE);
    std::string message;
    std::string checkPoint = ", check point " + std::to_string(status->dwCheckPoint);
    switch (status->dwCurrentState) {
    case SERVICE_START_PENDING: message = "STATUS=Start pending" + checkPoint; break;
    // This changes only the status text. As the unit is of Type=notify, systemd regards it as
    // started only after zzServiceReady has sent READY=1.
    case SERVICE_RUNNING:       message = "STATUS=Running"; break;
    case SERVICE_STOP_PENDING:  message = "STOPPING=1\nSTATUS=Stop pending" + checkPoint; break;
    case SERVICE_STOPPED:       message = "STATUS=Stopped"; break;
    default:                    return fail(ERROR_INVALID_PARAMETER);
    }
    bool pending = status->dwCurrentState == SERVICE_START_PENDING || status->dwCurrentState == SERVICE_STOP_PENDING;
    // The hint is in milliseconds and systemd wants microseconds: 3000 becomes 3000000. It is
    // widened to 64 bits first, as hints above about 71 minutes would overflow 32 bits.
    if (pending && status->dwWaitHint > 0)
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(status->dwWaitHint) * 1000);
    return notify(message);
}

BOOL zzServiceReady(SERVICE_STATUS_HANDLE handle)
{
    if (!handle || handle != g_dispatcher.load())
        return fail(ERROR_INVALID_HANDLE);
    return notify("READY=1");
}

// ---- Console control ------------------------------------------------------------

namespace {

// Where both locks are needed, g_consoleCalls is taken first and this one second; the reverse
// order could deadlock with the watching thread.
std::mutex g_consoleLock;            // the list and the watch flag
// Recursive so that a handler can remove itself from within its own call, which comes in on the
// thread that already holds it.
std::recursive_mutex g_consoleCalls; // held while handlers run; a removal waits for it
std::vector<PHANDLER_ROUTINE> g_consoleHandlers;
// Stays true once set, because the watching thread runs until the process ends, even with an empty
// handler list.
bool g_consoleWatched = false;

void consoleSignals(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
}

// Waits for the three signals and offers each to the handlers, the latest registered first, until
// one returns nonzero. With no handler left or none willing, the process ends as it would have
// without this thread.
void watchConsole()
{
    sigset_t set;
    consoleSignals(&set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        std::lock_guard<std::recursive_mutex> calling(g_consoleCalls);
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard<std::mutex> lock(g_consoleLock);
            // The handlers run from a copy with g_consoleLock released, so that they can add or
            // remove handlers without a deadlock and without disturbing the loop.
            handlers = g_consoleHandlers;
        }
        DWORD event = sig == SIGINT ? CTRL_C_EVENT : sig == SIGHUP ? CTRL_HANGUP_EVENT : CTRL_BREAK_EVENT;
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
            handled = (*it)(event) != FALSE;
        if (!handled) {
            // The system's default: the process ends by the signal.
            signal(sig, SIG_DFL);
            // A raised signal that is still blocked would only stay pending, so it is unblocked
            // first. The _exit is reached only if the raise did not end the process, and gives the
            // shell's usual code, 130 for SIGINT.
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            raise(sig);
            _exit(128 + sig);
        }
    }
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (!handler)
        return fail(ERROR_INVALID_PARAMETER);
    // Once removed, a handler is not running and will not run again.
    std::unique_lock<std::recursive_mutex> calls(g_consoleCalls, std::defer_lock);
    // Only a removal waits for running handlers. Adding one does not, so another thread can
    // register while a handler is busy.
    if (!add)
        calls.lock();
    std::lock_guard<std::mutex> lock(g_consoleLock);
    if (!add) {
        // Searches from the back and takes out one entry, so a handler registered twice needs two
        // removals and the latest registration goes first.
        for (auto it = g_consoleHandlers.end(); it != g_consoleHandlers.begin();) {
            if (*--it == handler) {
                g_consoleHandlers.erase(it);
                return TRUE;
            }
        }
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (!g_consoleWatched) {
        sigset_t set;
        consoleSignals(&set);
        // Blocked before the thread starts so that it inherits the mask, which sigwait depends on.
        // Threads already running keep theirs, so the first handler should be registered before
        // other threads are started.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        try {
            std::thread(watchConsole).detach();
        } catch (const std::system_error& e) {
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            return failErrno(e.code().value());
        }
        g_consoleWatched = true;
    }
    // Since g_consoleLock has been held from before the watcher started, a signal arriving in
    // between finds this handler in the list.
    g_consoleHandlers.push_back(handler);
    return TRUE;
}

// ---- The program's place ----------------------------------------------------------

DWORD GetModuleFileNameA(HANDLE module, LPSTR fileName, DWORD size)
{
    if (module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts silently and adds no zero, so a completely filled buffer is treated as a path
    // too long.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        zzSetLastErrorFromErrno(n < 0 ? errno : ENAMETOOLONG);
        return 0;
    }
    std::string path = zzUtf8ToCp1252(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The path needs room for its zero too: 10 characters in a buffer of 10 are cut to 9 and 10 is
    // returned. A result smaller than size therefore means that the path is complete.
    if (path.size() >= size) {
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

BOOL SetCurrentDirectoryA(LPCSTR pathName)
{
    if (!pathName)
        return fail(ERROR_INVALID_PARAMETER);
    // The current folder belongs to the whole process, so this changes how relative names resolve
    // in all its threads.
    if (chdir(zzOsPath(pathName).c_str()) != 0)
        return failErrno(errno);
    return TRUE;
}

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart)
{
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path = zzOsPath(fileName);
    if (path[0] != '/') {
        std::vector<char> cwd(4096);
        if (!getcwd(cwd.data(), cwd.size())) {
            zzSetLastErrorFromErrno(errno);
            return 0;
        }
        path = std::string(cwd.data()) + "/" + path;
    }
    std::string full;
    // Joins the segments again without empty ones and ".": a//./b in /srv becomes /srv/a/b, and a
    // trailing slash is lost. ".." stays in the text, because dropping it together with the
    // segment before could lead elsewhere when that is a symbolic link. The path need not exist.
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string segment = path.substr(at, end - at);
        if (!segment.empty() && segment != ".")
            full += "/" + segment;
        at = end + 1;
    }
    if (full.empty())
        full = "/";
    // Converted before it is measured, since the caller's buffer receives the 1252 text, whose
    // length can differ from the UTF-8 one.
    full = zzUtf8ToCp1252(full);
    // When the buffer is too small nothing is written and the result is the size needed with the
    // zero, 9 for /srv/a/b; on success it is the length without it, 8. A length of 0 can thus be
    // used to ask for the size.
    if (full.size() + 1 > bufferLength)
        return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    // The text always starts with a slash, so the search succeeds. For /srv/a/b this points at b,
    // and for "/" alone at the empty rest.
    if (filePart)
        *filePart = buffer + full.rfind('/') + 1;
    return static_cast<DWORD>(full.size());
}
