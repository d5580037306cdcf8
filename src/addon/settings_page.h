// The "Carvox" page of the host's menu: its sections and items, registered by init, and the
// handlers behind them. Host thread (registration) and game thread (handlers).
#pragma once

#include "platform/host_api.h"

namespace carvox {

// Adds the page and all its items through the table's slots (null slots are skipped) and
// keeps the Volume slider's id in controller.volume_item.
void RegisterSettingsPage(platform::HostApi& host);

}  // namespace carvox
