// The module's end of the channel, played by a test: it listens on 127.0.0.1, names the port
// and a fresh token in the bridge's environment, accepts the bridge and speaks the channel's
// codec with it. Every read is bounded. The test's thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge_channel/channel.h"

namespace carvox_test {

namespace channel = carvox::bridge_channel;
using std::chrono::milliseconds;

class FakeModule {
 public:
  FakeModule();  // listening; check listening()
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  const channel::Token& token() const { return token_; }
  // CARVOX_BRIDGE_PORT and CARVOX_BRIDGE_TOKEN for the bridge.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  // Accepts one connection; where it came from in peer().
  bool Accept(milliseconds bound);
  // Accepts connections until one greets with this module's token, closing the others; its
  // Hello, or none within the bound.
  std::optional<channel::Hello> AcceptHello(milliseconds bound);
  const sockaddr_in& peer() const { return peer_; }
  void StopListening();
  // Closes the connection, as a module that shuts down does.
  void Close();

  void Send(const channel::Message& message);
  // The next message, or none within the bound (or when the stream ended or broke).
  std::optional<channel::Message> Read(milliseconds bound);
  // Reads until a State that `holds`; the latest State is kept in state() all along, notices
  // in notices(). False when none held within the bound.
  bool WaitState(const std::function<bool(const channel::State&)>& holds,
                 milliseconds bound = milliseconds(10000));
  // Sends the request (its id filled in) and reads until its reply.
  std::optional<channel::Reply> Call(channel::Request request,
                                     milliseconds bound = milliseconds(10000));
  // True when the bridge closed its end within the bound.
  bool WaitClosed(milliseconds bound);

  const channel::State& state() const { return state_; }
  const std::vector<std::string>& notices() const { return notices_; }
  bool closed() const { return closed_; }

 private:
  void Note(const channel::Message& message);
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  channel::Token token_{};
  sockaddr_in peer_{};
  channel::FrameReader reader_;
  std::vector<uint8_t> buffer_;
  size_t buffer_at_ = 0;
  channel::State state_;
  std::vector<std::string> notices_;
  std::vector<channel::Reply> replies_;
  uint32_t next_id_ = 1;
  bool closed_ = false;
};

// The player of a State with this title, or null.
const channel::Player* PlayerTitled(const channel::State& state, const std::string& title);

}  // namespace carvox_test
