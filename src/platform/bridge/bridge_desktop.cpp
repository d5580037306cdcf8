// The seam of bridge_desktop.h over the bridge client and bridge_os: the desktop choice sees
// neither. Worker thread.
#include "platform/bridge_desktop.h"

#include <utility>

#include "platform/bridge/bridge_client.h"
#include "platform/bridge/bridge_os.h"

namespace carvox::platform {

bool BridgeAllowed() {
  return bridge_os::BridgeAllowed();
}

std::string BridgePath() {
  return bridge_os::BridgePath();
}

// Leaves launch unset, so the program at options.program is started. Errors from
// BridgeClient::Start pass through unchanged, and no BridgeDesktop is made then.
std::unique_ptr<BridgeDesktop> BridgeDesktop::Start(const BridgeDesktopOptions& options) {
  BridgeStartOptions start;
  start.program = options.program;
  start.connect_bound_ms = options.connect_bound_ms;
  start.cut_short = options.cut_short;
  start.log = options.log;
  return std::unique_ptr<BridgeDesktop>(new BridgeDesktop(BridgeClient::Start(start)));
}

BridgeDesktop::BridgeDesktop(std::unique_ptr<BridgeClient> client) : client_(std::move(client)) {}

// Defined here, where BridgeClient is a complete type, as unique_ptr needs to delete it. That
// deletion stops the client.
BridgeDesktop::~BridgeDesktop() = default;

SessionManagerPtr BridgeDesktop::Manager() {
  return client_->Manager();
}

std::unique_ptr<DeviceEnumerator> BridgeDesktop::Enumerator() {
  return client_->Enumerator();
}

std::u16string BridgeDesktop::ProcessImagePath(uint32_t process_id) {
  return client_->ProcessImagePath(process_id);
}

uint32_t BridgeDesktop::GameProcessId() const {
  return client_->GameProcessId();
}

bool BridgeDesktop::Connected() const {
  return client_->Connected();
}

// The client is kept, so later calls remain valid: Connected() gives false, and Manager() throws
// kErrorBridgeGone.
void BridgeDesktop::Stop() {
  client_->Stop();
}

}  // namespace carvox::platform
