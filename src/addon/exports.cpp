// The module's three entry points, under the host's undecorated names. Host thread.
// Nothing crosses them as an exception.
#include "addon/lifecycle.h"
#include "carvox_version.h"
#include "platform/host_api.h"
#include "shared/text.h"

// Writes the documented fields only: bytes 0-3 and 12-15 are the host's.
CARVOX_EXPORT int kerosene_addon_info(carvox::platform::AddonInfo* info) {
  if (info == nullptr) return 0;
  info->one_a = 1;
  info->one_b = 1;
  carvox::CopyText(info->id, "local.orlet.carvox");
  carvox::CopyText(info->name, "Carvox");
  carvox::CopyText(info->version, CARVOX_VERSION);
  return 0;
}

CARVOX_EXPORT int kerosene_addon_init(carvox::platform::HostApi* host) {
  try {
    return carvox::Init(host);
  } catch (...) {
  }
  // A host that sees init fail unloads the module without a shutdown, so no worker may
  // outlive this call.
  try {
    carvox::Shutdown();
  } catch (...) {
  }
  return carvox::kInitFailed;
}

CARVOX_EXPORT void kerosene_addon_shutdown() {
  try {
    carvox::Shutdown();
  } catch (...) {
  }
}
