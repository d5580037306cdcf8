// The fake bridge and the loopback peer of fake_bridge.h. Test thread, and the fake's own
// reading thread.
#include "support/fake_bridge.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>

namespace carvox_test {

namespace bc = carvox::bridge_channel;

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr int kNoSignal = 0;
void CloseSocket(intptr_t s) {
  closesocket(static_cast<SOCKET>(s));
}
int PollOne(intptr_t s, short events, int wait_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), events, 0};
  return WSAPoll(&p, 1, wait_ms);
}
void NameThread(const char*) {}
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};
#else
using NativeSocket = int;
// A send to a closed peer then fails with an error instead of raising SIGPIPE, which would end the
// test program.
constexpr int kNoSignal = MSG_NOSIGNAL;
void CloseSocket(intptr_t s) {
  close(static_cast<int>(s));
}
int PollOne(intptr_t s, short events, int wait_ms) {
  pollfd p{static_cast<int>(s), events, 0};
  return poll(&p, 1, wait_ms);
}
void NameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}
// Empty, so that the static in ConnectLoopback compiles on both platforms.
struct Winsock {};
#endif

// A connected socket to 127.0.0.1:port, or -1.
intptr_t ConnectLoopback(uint16_t port) {
  [[maybe_unused]] static Winsock winsock;  // started once for the test program
  const NativeSocket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    CloseSocket(static_cast<intptr_t>(fd));
    return -1;
  }
  const int on = 1;
  // Small frames leave at once instead of waiting to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
  return static_cast<intptr_t>(fd);
}

// send may take only part of the bytes: if it takes 4 of 10, the next turn offers the 6 from
// offset 4. No bytes at all counts as success.
bool SendAll(intptr_t fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const auto sent =
        send(static_cast<NativeSocket>(fd), reinterpret_cast<const char*>(bytes.data() + at),
             static_cast<int>(bytes.size() - at), kNoSignal);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

FakeBridge::FakeBridge() = default;

FakeBridge::~FakeBridge() {
  Close();
}

// Returns before the connection exists. Run reads the public fields without a lock, so set them
// before this call. Launching again while thread_ is joinable would end the program.
void FakeBridge::Launch(uint16_t port, const bc::Token& token) {
  port_ = port;
  thread_ = std::thread([this, port, token] { Run(port, token); });
}

// The test and the reading thread both send; the lock keeps one's frame from landing inside the
// other's. False before the connection is made and after Close.
bool FakeBridge::SendBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard guard(send_lock_);
  const intptr_t fd = socket_.load();
  return fd >= 0 && SendAll(fd, bytes);
}

bool FakeBridge::Send(const bc::Message& message) {
  return SendBytes(bc::EncodeFrame(message));
}

// The join comes before the socket is closed, so Run never polls a closed descriptor. The exchange
// leaves -1 behind, which makes a second call, such as the destructor's, harmless.
void FakeBridge::Close() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  const intptr_t fd = socket_.exchange(-1);
  if (fd >= 0) CloseSocket(fd);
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

// The flag is set when Run's loop ends without Close having asked for it, which includes a frame
// that cannot be decoded. If the connection was never made, this waits out the bound and returns
// false.
bool FakeBridge::WaitForClosed() {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return closed_by_peer_; });
}

void FakeBridge::Run(uint16_t port, bc::Token token) {
  NameThread("fake bridge");
  const intptr_t fd = ConnectLoopback(port);
  if (fd < 0) {
    NameThread("");
    return;
  }
  // Must precede the greeting: SendBytes takes the descriptor from socket_ and refuses while it is
  // -1.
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
    // Waking every 20 ms lets the loop notice stop_ while the client is silent.
    if (PollOne(fd, POLLIN, 20) <= 0) continue;
    const auto got =
        recv(static_cast<NativeSocket>(fd), reinterpret_cast<char*>(buffer), sizeof(buffer), 0);
    if (got <= 0) break;
    size_t offset = 0;
    // One read may hold several frames or part of one. If Take uses 30 of 50 bytes, the next call
    // gets the other 20; the reader outlives the loop, so a frame can be finished by a later read.
    while (offset < static_cast<size_t>(got)) {
      size_t used = 0;
      bc::Message message;
      const bool complete =
          reader.Take(buffer + offset, static_cast<size_t>(got) - offset, used, message);
      offset += used;
      if (reader.error() != bc::DecodeError::kNone) break;
      if (!complete) continue;
      {
        // The lock is released before answer runs, so an answer function may call Received()
        // without deadlock.
        std::lock_guard guard(lock_);
        received_.push_back(message);
      }
      changed_.notify_all();
      // The welcome is recorded before the state goes out, so WaitForReceived(1) can return before
      // first_state is sent. A repeated welcome pushes nothing.
      if (std::holds_alternative<bc::Welcome>(message) && !welcomed) {
        welcomed = true;
        if (first_state) Send(*first_state);
      }
      if (auto* request = std::get_if<bc::Request>(&message); request && answer) {
        if (std::optional<bc::Reply> reply = answer(*request)) {
          // The request's id replaces whatever the answer function set, so it need not fill it in.
          reply->id = request->id;
          Send(*reply);
        }
      }
    }
    if (reader.error() != bc::DecodeError::kNone) break;
  }
  {
    std::lock_guard guard(lock_);
    closed_by_peer_ = !stop_.load();
  }
  changed_.notify_all();
  NameThread("");
}

bool LoopbackPeer::Connect(uint16_t port) {
  socket_ = ConnectLoopback(port);
  return socket_ >= 0;
}

LoopbackPeer::~LoopbackPeer() {
  if (socket_ >= 0) CloseSocket(socket_);
}

bool LoopbackPeer::SendBytes(const std::vector<uint8_t>& bytes) {
  return socket_ >= 0 && SendAll(socket_, bytes);
}

// An empty vector means the peer closed without sending anything; nullopt means the time ran out,
// with any bytes read dropped, or that there was no connection.
std::optional<std::vector<uint8_t>> LoopbackPeer::ReadUntilClosed() {
  std::vector<uint8_t> bytes;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (socket_ >= 0 && std::chrono::steady_clock::now() < end) {
    if (PollOne(socket_, POLLIN, 20) <= 0) continue;
    uint8_t buffer[512];
    const auto got = recv(static_cast<NativeSocket>(socket_), reinterpret_cast<char*>(buffer),
                          sizeof(buffer), 0);
    if (got <= 0) return bytes;  // closed (or reset, as a close with bytes unread is)
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return std::nullopt;
}

}  // namespace carvox_test
