// What the worker's desktop choice needs of carvox-bridge: whether it may serve, where it is,
// and a running bridge with the seam's objects it serves. src/platform/bridge/ implements it
// over the bridge client. Worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_mixer.h"
#include "platform/media_sessions.h"

namespace carvox::platform {

class BridgeClient;

// Whether the module may serve the seam through the bridge where the system's media-session
// service is missing: under Wine, never on Windows itself; on Linux when the simulated desktop
// steps aside for the real one.
bool BridgeAllowed();

// The path of carvox-bridge beside the module's own file. Throws PlatformError.
std::string BridgePath();

struct BridgeDesktopOptions {
  std::string program;  // carvox-bridge's path
  uint32_t connect_bound_ms = 5000;
  std::function<bool()> cut_short;              // may be empty
  std::function<void(const std::string&)> log;  // the client's lines (any thread); may be empty
};

// One running bridge; its end stops the bridge.
class BridgeDesktop {
 public:
  // Starts the bridge and waits (bounded) for its first desktop. Throws PlatformError:
  // kErrorFileNotFound (no program), kErrorAccessDenied (not executable, a wrong token),
  // kErrorTimeout (no greeting in time), kErrorConnectionAborted (it ended before it
  // connected), kErrorRevisionMismatch (another protocol version), kErrorCancelled.
  static std::unique_ptr<BridgeDesktop> Start(const BridgeDesktopOptions& options);
  ~BridgeDesktop();
  BridgeDesktop(const BridgeDesktop&) = delete;
  BridgeDesktop& operator=(const BridgeDesktop&) = delete;

  SessionManagerPtr Manager();
  std::unique_ptr<DeviceEnumerator> Enumerator();
  std::u16string ProcessImagePath(uint32_t process_id);
  uint32_t GameProcessId() const;
  bool Connected() const;
  // Bounded, as the client's Stop.
  void Stop();

 private:
  explicit BridgeDesktop(std::unique_ptr<BridgeClient> client);
  std::unique_ptr<BridgeClient> client_;
};

}  // namespace carvox::platform
