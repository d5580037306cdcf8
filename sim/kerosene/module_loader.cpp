// Loads the addon module by path and finds its three exports: dlopen on Linux, LoadLibrary
// on Windows. Main thread.
#include "kerosene/module_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <climits>

namespace kerosene {
namespace {

#if defined(_WIN32)
// Opens a shared library and resolves its entry points behind one set of helpers, written once per
// platform, so AddonModule itself has no platform branches. Load drops any earlier module, opens
// the new one, then looks up the exports; a failure at either step leaves the handle and the
// pointers null. The function pointers point into the library and are good only until Unload. The
// path functions build on the running program's folder, not the working directory.
constexpr char kModuleFile[] = "Carvox.asi";

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) *error = "LoadLibrary failed with code " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(module);
}
void* FindSymbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void CloseLibrary(void* handle) {
  FreeLibrary(static_cast<HMODULE>(handle));
}
std::string ProgramFolder() {
  char buffer[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A failed query gives length 0, hence an empty path and the ".\\" fallback below.
  std::string path(buffer, length);
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".\\") : path.substr(0, slash + 1);
}
#else
constexpr char kModuleFile[] = "Carvox.so";

void* OpenLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here, with a message, instead of at a later call into
  // the module.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is read once and kept.
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "dlopen failed";
  }
  return handle;
}
void* FindSymbol(void* handle, const char* name) {
  return dlsym(handle, name);
}
void CloseLibrary(void* handle) {
  dlclose(handle);
}
std::string ProgramFolder() {
  char buffer[PATH_MAX] = {};
  // readlink adds no terminator; the returned length bounds the string.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "./";
  std::string path(buffer, static_cast<size_t>(length));
  // The slash is kept: "/opt/sim/app" gives "/opt/sim/".
  return path.substr(0, path.find_last_of('/') + 1);
}
#endif

}  // namespace

AddonModule::~AddonModule() {
  Unload();
}

bool AddonModule::Load(const std::string& path, std::string* error) {
  Unload();
  std::string reason;
  handle_ = OpenLibrary(path, &reason);
  if (handle_ == nullptr) {
    *error = "cannot load the module " + path + ": " + reason;
    return false;
  }
  info = reinterpret_cast<AddonInfoFn>(FindSymbol(handle_, "kerosene_addon_info"));
  init = reinterpret_cast<AddonInitFn>(FindSymbol(handle_, "kerosene_addon_init"));
  shutdown = reinterpret_cast<AddonShutdownFn>(FindSymbol(handle_, "kerosene_addon_shutdown"));
  const char* missing = info == nullptr       ? "kerosene_addon_info"
                        : init == nullptr     ? "kerosene_addon_init"
                        : shutdown == nullptr ? "kerosene_addon_shutdown"
                                              : nullptr;
  if (missing != nullptr) {
    *error = "the module " + path + " does not export " + missing;
    // Also clears the exports that were found, so no partial set remains.
    Unload();
    return false;
  }
  return true;
}

void AddonModule::Unload() {
  // Does not call shutdown; a caller that needs it must do so first.
  if (handle_ != nullptr) CloseLibrary(handle_);
  handle_ = nullptr;
  info = nullptr;
  init = nullptr;
  shutdown = nullptr;
}

std::string DefaultModulePath() {
  return ProgramFolder() + kModuleFile;
}

std::string PlayersHelperPath() {
  return ProgramFolder() + "kerosene-players";
}

}  // namespace kerosene
