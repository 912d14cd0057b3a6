// kesto: installs, removes, debugs or runs the application server as a service.
#include "base/zz_arguments.h"
#include "base/zz_exception.h"
#include "base/zz_format.h"
#include "base/zz_log.h"
#include "platform/zz_process.h"
#include "platform/zz_service.h"
#include "platform/zz_text.h"
#include "server/zz_config_check.h"
#include "server/zz_nt_webservice.h"
#include "server/zz_server_config.h"

#include <memory>
#include <string>
#include <vector>

namespace {
const char* const kDisplayName = "Kesto application server";
const char* const kDescription = "Velmor Kesto application server";
}

int main(int argc, char* argvOs[])
{
    // The program's texts are code page 1252; the system passes UTF-8.
    std::vector<std::string> words(argvOs, argvOs + argc);
    std::vector<char*> vector;
    for (std::string& word : words) {
        word = zzUtf8ToCp1252(word);
        vector.push_back(word.data());
    }
    vector.push_back(nullptr);
    char** argv = vector.data();

    std::string folder = CzzServerConfig::folderOf(argc > 0 && argv[0] ? argv[0] : "");
    // The working folder moves to cgi_dir below, and settings and log.ini are
    // read again later: a folder relative to where kesto started must not follow.
    char full[4096];
    DWORD length = GetFullPathNameA(folder.c_str(), sizeof full, full, nullptr);
    if (length > 0 && length < sizeof full)
        folder = full;
    std::string settings = folder + "\\log.ini";
    CzzLog log("kesto", settings.c_str());
    // Every connection, idle or not, takes a descriptor: a service manager's
    // default soft limit (1024) would stop the accepts at a thousand of them.
    const DWORD openFiles = zzRaiseOpenFileLimit();
    log.log(1, 0, __LINE__, "zz_main", "Open files limit: %u", static_cast<unsigned>(openFiles));
    int result = 0;
    {
        std::unique_ptr<CzzNtWebService> service;
        std::unique_ptr<CzzArguments> arguments;
        try {
            arguments = std::make_unique<CzzArguments>(argc, argv, '-', 1);
            CzzServerConfig::setProgramFolder(folder);
            std::string mode;
            try {
                mode = zzLowerCopy(arguments->value("m"));
            } catch (...) {
            }
            // Before the service object: a setting the start needs is one of its findings,
            // and it opens no access log.
            if (mode == "check") {
                result = CzzConfigCheck(folder).report();
                arguments.reset();
                return result;
            }
            std::string displayName = zzFormat("%s (%s)", kDisplayName, getConfig().listen_port().c_str());
            service = std::make_unique<CzzNtWebService>(folder.c_str(), displayName.c_str(), kDescription);
            SetCurrentDirectoryA((folder + "\\" + getConfig().cgi_dir()).c_str());

            if (mode == "install") {
                service->Install();
            } else if (mode == "remove") {
                service->Remove();
            } else if (mode == "debug") {
                service->Debug(argc, argv);
            } else if (mode.empty()) {
                zzConsoleWrite("\nF\366rs\366ker starta tj\344nsten, detta kan ta flera sekunder...\n");
                service->Start();
            } else {
                throw CzzException(307, "zz_nt_webservice", 4711, zzFormat("Otill\345tet mode '%s'", mode.c_str()));
            }
        } catch (const CzzException& e) {
            zzConsoleWrite("Anv\344ndning, argument inom parantes valfria:\n");
            zzConsoleWrite(zzFormat("%s (-m <install|remove|debug>) (<params>)\n", argc > 0 ? argv[0] : ""));
            zzConsoleWrite(zzFormat("%d) %s\n", e.code(), e.text().c_str()));
            result = -1;
        } catch (...) {
            zzConsoleWrite("Internt fel se loggfilen f\366r mer information!\n");
            result = -1;
        }
        arguments.reset();
        service.reset();
    }
    return result;
}
