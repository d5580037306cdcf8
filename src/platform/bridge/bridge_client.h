// The module's side of the channel to carvox-bridge: the media sessions and the mixer of the
// seam, served by the native program that speaks to the Linux desktop's players (under Wine,
// and on a Linux desktop). It listens on 127.0.0.1 for the one bridge it starts, checks its
// token and version, mirrors the desktop the bridge pushes and raises the seam's change
// events from it, and turns requests into messages answered by id. Peers that are not the
// bridge (they cannot prove the token) are closed without costing it its connection.
// Worker thread; the client's own reader thread raises the events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge_channel/channel.h"
#include "platform/audio_mixer.h"
#include "platform/media_sessions.h"

namespace carvox::platform {

// The connection to the bridge ended.
inline constexpr uint32_t kErrorBridgeGone = kErrorConnectionAborted;
// The bridge speaks another protocol version.
inline constexpr uint32_t kErrorBridgeVersion = kErrorRevisionMismatch;

// A synchronous call (the mixer's) waits at most this long for its reply, as AwaitResult does.
inline constexpr uint32_t kBridgeCallBoundMs = 5000;

struct BridgeStartOptions {
  std::string program;               // carvox-bridge's path
  uint32_t connect_bound_ms = 5000;  // from the start to its greeting and first desktop
  // True ends every wait of the client early (the worker's stop); may be empty.
  std::function<bool()> cut_short;
  // Where the client's lines go; may be empty. Called on the client's own line thread, which a
  // stop waits on for 0.1 s at most, so a write that blocks holds up nobody.
  std::function<void(const std::string&)> log;
  // Tests: starts the peer in place of the program, given the port and the token.
  std::function<void(uint16_t port, const bridge_channel::Token& token)> launch;
};

class BridgeClient {
 public:
  // Listens, starts the bridge, admits the one peer that proves the token, and waits for the
  // first desktop. Throws PlatformError: kErrorFileNotFound (no program), kErrorTimeout (no
  // bridge in time), kErrorAccessDenied (only wrong tokens came), kErrorFail (only greetings
  // that were none), kErrorBridgeVersion, kErrorBridgeGone, kErrorCancelled (cut short).
  static std::unique_ptr<BridgeClient> Start(const BridgeStartOptions& options);
  ~BridgeClient();  // Stop()
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // The seam's objects over this channel. They stay valid after the client is stopped or gone
  // (their calls then throw kErrorBridgeGone, their operations end in that error).
  SessionManagerPtr Manager();
  std::unique_ptr<DeviceEnumerator> Enumerator();
  // The "image path" of a player's process: its app id, so that the mixer's name match finds
  // the app the session choice found. Throws kErrorNotFound for a process no player has.
  std::u16string ProcessImagePath(uint32_t process_id);
  // The game's own process, as the bridge numbers processes.
  uint32_t GameProcessId() const;

  bool Connected() const;
  // How often the reader's wait has ended: once per arrival of data, the end, or the stop.
  uint64_t ReaderWakes() const;
  // Closes the channel, joins the reader and ends the bridge; bounded (about 0.4 s at most,
  // when the bridge does not end by itself). Every pending operation ends in kErrorBridgeGone.
  void Stop();

  class Channel;

 private:
  explicit BridgeClient(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> channel_;
};

}  // namespace carvox::platform
