// A stand-in for carvox-bridge on the other end of the channel, for the client's own tests:
// it connects to the client's port on its own thread, greets with a token and version the
// test chooses, pushes desktops, and answers requests as the test's answer function says.
// Beside it, a bare loopback peer for the tests that race the bridge. POSIX sockets or
// Winsock, so the Windows build's tests use it too. Test thread drives it; its thread reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge_channel/channel.h"

namespace carvox_test {

class FakeBridge {
 public:
  // Answers a request; nullopt: no answer (the request hangs).
  using Answer = std::function<std::optional<carvox::bridge_channel::Reply>(
      const carvox::bridge_channel::Request&)>;

  FakeBridge();
  ~FakeBridge();  // Close()

  // What it greets with; by default the client's own token and version.
  std::optional<carvox::bridge_channel::Token> token_override;
  uint16_t version = carvox::bridge_channel::kProtocolVersion;
  // Raw bytes to send in place of a greeting, when not empty.
  std::vector<uint8_t> greeting_bytes;
  // The desktop it pushes right after the welcome (unset: none).
  std::optional<carvox::bridge_channel::State> first_state;
  Answer answer;

  // For BridgeStartOptions::launch: connects from a thread of its own.
  void Launch(uint16_t port, const carvox::bridge_channel::Token& token);

  bool Send(const carvox::bridge_channel::Message& message);
  bool SendBytes(const std::vector<uint8_t>& bytes);
  // Closes its end; its thread is joined.
  void Close();

  // What the client sent, in order (welcome, refusal, requests).
  std::vector<carvox::bridge_channel::Message> Received();
  // Waits (bounded, 10 s) until `count` messages were received.
  bool WaitForReceived(size_t count);
  // Waits (bounded) until the client closed the connection.
  bool WaitForClosed();
  uint16_t port() const { return port_; }

 private:
  void Run(uint16_t port, carvox::bridge_channel::Token token);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<carvox::bridge_channel::Message> received_;
  bool closed_by_peer_ = false;
  std::mutex send_lock_;
  std::atomic<intptr_t> socket_{-1};
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  std::thread thread_;
};

// A connection to 127.0.0.1 made on the caller's thread, that sends what the test says and
// tells when the other end closed it: a peer racing the bridge.
class LoopbackPeer {
 public:
  // Connects at once (the kernel completes it before the client accepts); false when refused.
  bool Connect(uint16_t port);
  ~LoopbackPeer();
  bool SendBytes(const std::vector<uint8_t>& bytes);
  // Reads until the other end closes, bounded (10 s); what came before the close.
  std::optional<std::vector<uint8_t>> ReadUntilClosed();

 private:
  intptr_t socket_ = -1;
};

}  // namespace carvox_test
