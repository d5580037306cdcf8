// The fake bridge of fake_bridge.h. Test thread, and its own reading thread.
#include "support/fake_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace carvox_test {

namespace bc = carvox::bridge_channel;

// Plays one end of a single connection from a thread of its own: Launch starts Run, which connects
// over loopback, greets, then reads frames until the stream ends, a frame fails to decode or Close
// sets stop_. Each decoded message is put into received_ under lock_ and waiting tests are woken
// before any answer goes out. Sends from the test and from Run both hold send_lock_, so their
// frames cannot interleave. Run reads the public settings without a lock, so set them before
// Launch.
FakeBridge::FakeBridge() = default;

FakeBridge::~FakeBridge() {
  Close();
}

void FakeBridge::Launch(uint16_t port, const bc::Token& token) {
  port_ = port;
  thread_ = std::thread([this, port, token] { Run(port, token); });
}

bool FakeBridge::SendBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard guard(send_lock_);
  const int fd = socket_.load();
  if (fd < 0) return false;
  size_t at = 0;
  // send may accept only part of the bytes: if it takes 4000 of 10000, the next round starts at
  // 4000. MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the test
  // program.
  while (at < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

bool FakeBridge::Send(const bc::Message& message) {
  return SendBytes(bc::EncodeFrame(message));
}

void FakeBridge::Close() {
  stop_.store(true);
  // Join before closing, so that Run never polls a closed descriptor. The exchange leaves -1
  // behind, which makes a second Close, such as the destructor's, do nothing.
  if (thread_.joinable()) thread_.join();
  const int fd = socket_.exchange(-1);
  if (fd >= 0) close(fd);
}

std::vector<bc::Message> FakeBridge::Received() {
  std::lock_guard guard(lock_);
  return received_;
}

bool FakeBridge::WaitForReceived(size_t count) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(10),
                           [&] { return received_.size() >= count; });
}

bool FakeBridge::WaitForClosed() {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return closed_by_peer_; });
}

void FakeBridge::Run(uint16_t port, bc::Token token) {
  pthread_setname_np(pthread_self(), "fake bridge");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    pthread_setname_np(pthread_self(), "");
    return;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  socket_.store(fd);
  if (!greeting_bytes.empty()) {
    SendBytes(greeting_bytes);
  } else {
    bc::Hello hello;
    hello.version = version;
    hello.token = token_override ? *token_override : token;
    hello.bridge_version = "test";
    Send(hello);
  }

  bc::FrameReader reader;
  uint8_t buffer[4096];
  bool welcomed = false;
  while (!stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    // The short timeout lets the loop see stop_ while the client is silent.
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    size_t offset = 0;
    // One recv can bring several frames or a piece of one; `used` moves past what the reader
    // consumed, and the reader outlives the recv.
    while (offset < static_cast<size_t>(got)) {
      size_t used = 0;
      bc::Message message;
      const bool complete =
          reader.Take(buffer + offset, static_cast<size_t>(got) - offset, used, message);
      offset += used;
      if (reader.error() != bc::DecodeError::kNone) break;
      if (!complete) continue;
      {
        std::lock_guard guard(lock_);
        received_.push_back(message);
      }
      changed_.notify_all();
      if (std::holds_alternative<bc::Welcome>(message) && !welcomed) {
        welcomed = true;
        if (first_state) Send(*first_state);
      }
      if (auto* request = std::get_if<bc::Request>(&message); request && answer) {
        if (std::optional<bc::Reply> reply = answer(*request)) {
          // The request's id replaces whatever the answer function put there.
          reply->id = request->id;
          Send(*reply);
        }
      }
    }
    if (reader.error() != bc::DecodeError::kNone) break;
  }
  {
    std::lock_guard guard(lock_);
    // Also true after a recv or decode error; false only when Close ended the loop.
    closed_by_peer_ = !stop_.load();
  }
  changed_.notify_all();
  pthread_setname_np(pthread_self(), "");
}

}  // namespace carvox_test
