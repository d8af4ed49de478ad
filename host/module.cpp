// Loads a plug-in module from its file with the platform's dynamic loader and finds its two entry points.
#include "host/host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vbhost {

namespace {

#if defined(_WIN32)
// Must run straight after the failing call, because GetLastError reads the thread's last error and
// later system calls can overwrite it.
std::string lastErrorText() {
    const DWORD code = GetLastError();
    char *text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // If FormatMessageA produces no text, the numeric code stands in, e.g. "error 126".
    std::string message = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}
#endif

}  // namespace

// Tries each loading step in turn and stops at the first failure with error_ set and both entry
// points left null, so ok() is false. When only the entry points are missing, handle_ is already
// kept, so the destructor still unloads the module.
Module::Module(const std::string &path) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error_ = "cannot load plug-in module " + path + ": " + lastErrorText();
        return;
    }
    handle_ = module;
    auto find = [module](const char *name) { return reinterpret_cast<void *>(GetProcAddress(module, name)); };
#else
    // RTLD_NOW resolves every symbol at load time, so a module with an unresolved dependency fails
    // here rather than on its first call. RTLD_LOCAL keeps its symbols from resolving those of
    // modules loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *why = dlerror();
        error_ = "cannot load plug-in module " + path + ": " + (why ? why : "unknown reason");
        return;
    }
    void *module = handle_;
    auto find = [module](const char *name) { return dlsym(module, name); };
#endif
    void *main = find("EffectMain");
    void *entry = find("PluginDataEntryFunction");
    // The message names whichever entry point is missing; when both are missing it reads "lacks
    // the entry point EffectMain and PluginDataEntryFunction".
    if (main == nullptr || entry == nullptr) {
        error_ = "plug-in module " + path + " lacks the entry point " +
                 (main == nullptr ? "EffectMain" : "PluginDataEntryFunction");
        if (main == nullptr && entry == nullptr) error_ += " and PluginDataEntryFunction";
        return;
    }
    main_ = reinterpret_cast<PF_FilterProc>(main);
    entry_ = reinterpret_cast<PluginDataEntryFunctionPtr>(entry);
}

// Unloading the module leaves the pointers from effect_main() and entry() dangling, so nothing may
// call them after destruction.
Module::~Module() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

// Both entry points are required. A module that loaded but lacks one still reports an error.
bool Module::ok() const { return main_ != nullptr && entry_ != nullptr; }
const std::string &Module::error() const { return error_; }
PF_FilterProc Module::effect_main() const { return main_; }
PluginDataEntryFunctionPtr Module::entry() const { return entry_; }

}  // namespace vbhost
