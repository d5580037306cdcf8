// The test's module end of the channel. The test's thread.
#include "fake_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace carvox_test {

using Clock = std::chrono::steady_clock;

// Binds with the port left at zero, so the kernel picks a free one and tests running side by side
// don't collide.
FakeModule::FakeModule() {
  getrandom(token_.data(), token_.size(), 0);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname must come last: it overwrites address with the port the kernel chose. On failure
  // port_ stays 0 and listening() is false.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(listen_fd_, 1) ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length)) {
    StopListening();
    return;
  }
  port_ = ntohs(address.sin_port);
}

FakeModule::~FakeModule() {
  Close();
  StopListening();
}

std::vector<std::pair<std::string, std::string>> FakeModule::Environment() const {
  return {{channel::kPortVariable, std::to_string(port_)},
          {channel::kTokenVariable, channel::TokenToHex(token_)}};
}

void FakeModule::StopListening() {
  // The -1 marks the descriptor as gone, so an explicit call followed by the destructor doesn't
  // close the same number twice.
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void FakeModule::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FakeModule::Accept(milliseconds bound) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (listen_fd_ < 0 || poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
  socklen_t length = sizeof peer_;
  // The previous connection is dropped only once a new one is waiting; a timeout above leaves it
  // usable. The recorded state, notices and replies outlive the switch.
  Close();
  fd_ = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer_), &length, SOCK_CLOEXEC);
  // A fresh stream: nothing of an earlier connection is read as this one's.
  reader_ = channel::FrameReader();
  buffer_.clear();
  buffer_at_ = 0;
  closed_ = false;
  return fd_ >= 0;
}

std::optional<channel::Hello> FakeModule::AcceptHello(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // The cast drops fractions, so less than a whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Accept(left)) return std::nullopt;
    std::optional<channel::Message> first = Read(left);
    auto* hello = first ? std::get_if<channel::Hello>(&*first) : nullptr;
    if (hello && channel::TokensEqual(hello->token, token_)) return *hello;
    // On a busy machine another test's program may reach this reused port; as the module
    // does, keep listening until a peer proves the token.
    Close();
  }
}

void FakeModule::Send(const channel::Message& message) {
  const std::vector<uint8_t> frame = channel::EncodeFrame(message);
  size_t sent = 0;
  while (fd_ >= 0 && sent < frame.size()) {
    // send may take only part of a frame, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would kill the test.
    const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Returns one message per call and leaves later bytes in buffer_. If one recv brings three whole
// frames, the next two calls are served without touching the socket, even with a bound of zero.
std::optional<channel::Message> FakeModule::Read(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    while (buffer_at_ < buffer_.size()) {
      size_t used = 0;
      channel::Message message;
      const bool complete =
          reader_.Take(buffer_.data() + buffer_at_, buffer_.size() - buffer_at_, used, message);
      buffer_at_ += used;
      if (reader_.error() != channel::DecodeError::kNone) return std::nullopt;
      if (complete) {
        Note(message);
        return message;
      }
    }
    buffer_.clear();
    buffer_at_ = 0;
    if (fd_ < 0 || closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // wait.
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    uint8_t bytes[65536];
    const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Set when the peer ends the stream or recv fails for good, not by Close() on this side.
      closed_ = true;
      return std::nullopt;
    }
    buffer_.assign(bytes, bytes + n);
  }
}

// Read passes each decoded message through here, so whichever method is waiting, a State replaces
// the last one while notices and replies pile up.
void FakeModule::Note(const channel::Message& message) {
  if (auto* state = std::get_if<channel::State>(&message)) state_ = *state;
  if (auto* notice = std::get_if<channel::Notice>(&message)) notices_.push_back(notice->text);
  if (auto* reply = std::get_if<channel::Reply>(&message)) replies_.push_back(*reply);
}

bool FakeModule::WaitState(const std::function<bool(const channel::State&)>& holds,
                           milliseconds bound) {
  if (holds(state_)) return true;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::optional<channel::Message> message = Read(left);
    // Nothing more came, so the last recorded State decides.
    if (!message) return holds(state_);
    if (std::holds_alternative<channel::State>(*message) && holds(state_)) return true;
  }
}

// Ids count up from 1. Read's result is used only as a sign of progress: the reply itself is found
// in replies_, where Note put it, and replies to other ids stay there.
std::optional<channel::Reply> FakeModule::Call(channel::Request request, milliseconds bound) {
  request.id = next_id_++;
  Send(request);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->id != request.id) continue;
      // Copied first, because erase invalidates the iterator.
      channel::Reply reply = *it;
      replies_.erase(it);
      return reply;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !Read(left)) return std::nullopt;
  }
}

bool FakeModule::WaitClosed(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Messages that arrive while waiting are still recorded. A stream that no longer decodes gives
    // up at once, whereas a plain timeout is left to the deadline.
    if (!Read(left) && !closed_ && reader_.error() != channel::DecodeError::kNone) return false;
  }
  return true;
}

// The first exact match wins. The pointer goes into state.players, so with module.state() it must
// not be used after another State is read; take the id out first.
const channel::Player* PlayerTitled(const channel::State& state, const std::string& title) {
  for (const channel::Player& player : state.players)
    if (player.title == title) return &player;
  return nullptr;
}

}  // namespace carvox_test
