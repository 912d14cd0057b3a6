#include "platform/zz_module.h"

#include "platform/zz_errors.h"
#include "platform/zz_text.h"

#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void* open(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

std::string programFolder()
{
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size())
        return "";
    std::string path(buf.data(), static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

} // namespace

HMODULE LoadLibraryA(LPCSTR fileName)
{
    if (!fileName || !*fileName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string path = zzOsPath(fileName);
    void* module = nullptr;
    if (path.find('/') != std::string::npos) {
        module = open(path);
    } else {
        // dlopen alone would search only the system's path for a bare name.
        std::string folder = programFolder();
        if (!folder.empty())
            module = open(folder + "/" + path);
        if (!module)
            module = open("./" + path);
        if (!module)
            module = open(path);
    }
    if (!module)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    void* address = module && procName ? dlsym(module, procName) : nullptr;
    if (!address)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module)
{
    if (!module || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
