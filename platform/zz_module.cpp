#include "platform/zz_module.h"

#include "platform/zz_errors.h"
#include "platform/zz_text.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
thread_local std::string t_moduleError;

bool isFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Never destroyed: request threads still load libraries while the process's
// statics are destroyed at its end.
const std::string& programFolder()
{
    static const std::string* folder = new std::string([] {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return std::string();
        std::string path(buf, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }());
    return *folder;
}

// LoadLibraryA's search for a name without a folder, up to the system's
// library path: the path found, "" when neither folder has the file.
std::string inOwnFolders(const std::string& name)
{
    for (const std::string& folder : {programFolder(), std::string(".")}) {
        if (folder.empty())
            continue;
        std::string path = folder + "/" + name;
        if (isFile(path))
            return path;
    }
    return std::string();
}

HMODULE openModule(const std::string& path, bool fileExists)
{
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) {
        t_moduleError.clear();
        return module;
    }
    // dlerror clears its message when read, so it is called once and the text copied.
    const char* why = ::dlerror();
    t_moduleError = why ? why : "";
    // The loader gives no error number, so a missing symbol is recognised by the wording of its
    // message.
    if (t_moduleError.find("undefined symbol") != std::string::npos)
        SetLastError(ERROR_PROC_NOT_FOUND);
    else
        SetLastError(fileExists ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Put before every block: lets GlobalSize answer and GlobalFree tell a block
// of its own from a foreign pointer. Sixteen bytes keep the block's alignment.
struct alignas(16) BlockHeader
{
    uint64_t magic;
    uint64_t size;
};
const uint64_t kBlockMagic = 0x6b6573746f426c6bULL;

BlockHeader* headerOf(HGLOBAL block)
{
    if (!block)
        return nullptr;
    // Reads the 16 bytes before block, which must therefore be readable even for a foreign
    // pointer.
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    return header->magic == kBlockMagic ? header : nullptr;
}
}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName)
{
    if (!fileName || !*fileName) {
        t_moduleError = "no name";
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const std::string name = zzOsPath(fileName);
    if (name.find('/') != std::string::npos)
        return openModule(name, isFile(name));
    const std::string path = inOwnFolders(name);
    if (!path.empty())
        return openModule(path, true);
    // dlopen searches the system's library path for a name without a slash.
    return openModule(name, false);
}

std::string zzModuleFile(LPCSTR fileName)
{
    if (!fileName || !*fileName)
        return std::string();
    const std::string name = zzOsPath(fileName);
    const std::string path = name.find('/') != std::string::npos ? name : inOwnFolders(name);
    if (path.empty() || !isFile(path))
        return std::string();
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string canonical(real);
    std::free(real);
    return canonical;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (!module || !procName) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // dlsym also searches the library's dependencies (the C library's abort
    // and system among them): only what lies in the library itself counts.
    void* symbol = ::dlsym(module, procName);
    struct link_map* own = nullptr;
    struct link_map* holder = nullptr;
    Dl_info info;
    if (!symbol || ::dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
        ::dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module)
{
    if (!module || ::dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

const char* zzModuleErrorText() { return t_moduleError.c_str(); }

extern "C" HGLOBAL GlobalAlloc(unsigned int flags, size_t size)
{
    // Keeps the header plus size from wrapping round to a small allocation.
    if (size > SIZE_MAX - sizeof(BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = (flags & GMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockHeader) + size)
                                        : std::malloc(sizeof(BlockHeader) + size);
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    BlockHeader* header = static_cast<BlockHeader*>(raw);
    header->magic = kBlockMagic;
    header->size = size;
    // The caller gets the address just past the header: a request for 100 bytes allocates 116 and
    // returns the start plus 16. Such a pointer must go to GlobalFree, not to free.
    return header + 1;
}

extern "C" HGLOBAL GlobalFree(HGLOBAL block)
{
    // Null is handled first because headerOf returns null for it as well as for a foreign pointer.
    if (!block)
        return nullptr;
    BlockHeader* header = headerOf(block);
    if (!header) {
        SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    header->magic = 0;
    std::free(header);
    return nullptr;
}

extern "C" size_t GlobalSize(HGLOBAL block)
{
    BlockHeader* header = headerOf(block);
    return header ? static_cast<size_t>(header->size) : 0;
}
