// Loads the addon module by path and finds its three exports: dlopen on Linux, LoadLibrary
// on Windows. Main thread.
#pragma once

#include <string>

#include "platform/host_api.h"

namespace kerosene {

using AddonInfoFn = int (*)(carvox::platform::AddonInfo*);
using AddonInitFn = int (*)(carvox::platform::HostApi*);
using AddonShutdownFn = void (*)();

class AddonModule {
 public:
  AddonModule() = default;
  AddonModule(const AddonModule&) = delete;
  AddonModule& operator=(const AddonModule&) = delete;
  ~AddonModule();

  // False with a message naming the path and the reason when the module or an export is
  // missing; nothing stays loaded then.
  bool Load(const std::string& path, std::string* error);
  void Unload();

  AddonInfoFn info = nullptr;
  AddonInitFn init = nullptr;
  AddonShutdownFn shutdown = nullptr;

 private:
  void* handle_ = nullptr;
};

// The module's file next to the running program: Carvox.so, or Carvox.asi on Windows.
std::string DefaultModulePath();
// kerosene-players, the native helper beside the program (a Linux program on both builds).
std::string PlayersHelperPath();

}  // namespace kerosene
