// BridgeClient::Start: the listener, the bridge's start, and the admission of the one peer
// that proves the token, while peers that greet wrongly, slowly or not at all are closed and
// cost the bridge nothing. Worker thread.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/bridge/client_channel.h"

namespace carvox::platform {

namespace bc = bridge_channel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSliceMs = 20;
// Peers waited on at once; one more pushes out the one that has waited longest.
constexpr size_t kMostPeers = 8;
// A peer has this long from its connection to its greeting: the bridge greets at once.
constexpr auto kGreetingBound = std::chrono::milliseconds(2000);
// A refusal goes out only if there is room for it now: a peer that does not read gets none.
constexpr uint32_t kRefusalBoundMs = 20;
constexpr uint32_t kWelcomeBoundMs = 250;
constexpr uint32_t kEndBridgeMs = 300;
constexpr uint32_t kFailedStartLinesMs = 500;

constexpr char kNoGreeting[] = "carvox: carvox-bridge sent no greeting";
constexpr char kWrongToken[] = "carvox: a connection with a wrong token was refused";

struct Peer {
  bridge_os::SocketHandle socket;
  Clock::time_point deadline;
  bc::FrameReader frames;
};

// The listener and the peers that have not yet proved the token; checks each greeting
// against the token it was made with.
class Admission {
 public:
  Admission(const bc::Token& token, LineOutbox& lines) : token_(token), lines_(lines) {
    listener_ = bridge_os::ListenOnLoopback();
  }
  ~Admission() { Close(); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  uint16_t port() const { return listener_.port; }

  // Waits one slice for connections and greetings; the bridge's socket once it has proved
  // the token (with the bytes after its greeting), else kNoSocket. Throws as Start says for a
  // bridge of another version.
  bridge_os::SocketHandle Step(std::vector<uint8_t>& leftover);

  // Why no peer was admitted, when the time is up or the bridge ended.
  [[noreturn]] void GiveUp(bool bridge_ended);
  // No one else gets to try a token once the bridge is in.
  void Close();

 private:
  void AcceptPeers();
  // True when the peer is done with: closed, or admitted into `admitted`.
  bool ReadGreeting(Peer& peer, std::vector<uint8_t>& leftover, bool& admitted);
  void Refuse(bridge_os::SocketHandle socket, bc::RefusedReason reason, const std::string& text);

  const bc::Token token_;
  LineOutbox& lines_;
  bridge_os::Listener listener_;
  std::vector<Peer> peers_;
  bool saw_wrong_token_ = false;
  bool saw_bad_greeting_ = false;
  bool saw_silent_peer_ = false;
};

bridge_os::SocketHandle Admission::Step(std::vector<uint8_t>& leftover) {
  std::vector<bridge_os::SocketHandle> sockets{listener_.socket};
  for (const Peer& p : peers_) sockets.push_back(p.socket);
  bool ready[kMostPeers + 1] = {};
  const int got = bridge_os::WaitReadable(sockets.data(), sockets.size(), kSliceMs, ready);
  if (got < 0) throw PlatformError(kErrorFail);
  // Greetings first, oldest peer first, from the peers that were there before this wait. A
  // peer done with gives up its socket at once, so that nothing is closed twice.
  bridge_os::SocketHandle admitted_socket = bridge_os::kNoSocket;
  for (size_t i = 0; i < peers_.size() && admitted_socket == bridge_os::kNoSocket; ++i) {
    bool admitted = false;
    if (!ready[i + 1] || !ReadGreeting(peers_[i], leftover, admitted)) continue;
    if (admitted) {
      admitted_socket = peers_[i].socket;
    } else {
      bridge_os::Close(peers_[i].socket);
    }
    peers_[i].socket = bridge_os::kNoSocket;
  }
  std::erase_if(peers_, [](const Peer& p) { return p.socket == bridge_os::kNoSocket; });
  if (admitted_socket != bridge_os::kNoSocket) return admitted_socket;
  const Clock::time_point now = Clock::now();
  for (size_t i = peers_.size(); i-- > 0;) {
    if (now < peers_[i].deadline) continue;
    saw_silent_peer_ = true;
    bridge_os::Close(peers_[i].socket);
    peers_.erase(peers_.begin() + static_cast<ptrdiff_t>(i));
  }
  if (ready[0]) AcceptPeers();
  return bridge_os::kNoSocket;
}

void Admission::AcceptPeers() {
  for (size_t taken = 0; taken < kMostPeers; ++taken) {
    const bridge_os::SocketHandle socket = bridge_os::AcceptOne(listener_, 0);
    if (socket == bridge_os::kNoSocket) return;
    if (!bridge_os::PeerIsLoopback(socket)) {
      bridge_os::Close(socket);
      continue;
    }
    if (peers_.size() == kMostPeers) {
      saw_silent_peer_ = true;
      bridge_os::Close(peers_.front().socket);
      peers_.erase(peers_.begin());
    }
    peers_.push_back({socket, Clock::now() + kGreetingBound, {}});
  }
}

bool Admission::ReadGreeting(Peer& peer, std::vector<uint8_t>& leftover, bool& admitted) {
  uint8_t buffer[512];
  const int64_t got = bridge_os::Receive(peer.socket, buffer, sizeof(buffer), 0);
  if (got == 0) return false;
  if (got < 0) {
    saw_bad_greeting_ = true;
    return true;
  }
  bc::Message message;
  size_t offset = 0;
  bool done = false;
  while (!done && offset < static_cast<size_t>(got)) {
    size_t used = 0;
    done = peer.frames.Take(buffer + offset, static_cast<size_t>(got) - offset, used, message);
    offset += used;
    if (peer.frames.error() != bc::DecodeError::kNone) break;
  }
  if (peer.frames.error() != bc::DecodeError::kNone ||
      (done && !std::holds_alternative<bc::Hello>(message))) {
    saw_bad_greeting_ = true;
    return true;
  }
  if (!done) return false;
  const bc::Hello& hello = std::get<bc::Hello>(message);
  // The token first: a peer that cannot prove it learns nothing, not even our version.
  if (!bc::TokensEqual(hello.token, token_)) {
    if (!saw_wrong_token_) lines_.Post(kWrongToken);  // once: another user may try many times
    saw_wrong_token_ = true;
    Refuse(peer.socket, bc::RefusedReason::kToken, "wrong token");
    return true;
  }
  if (hello.version != bc::kProtocolVersion) {
    const std::string text = "carvox: carvox-bridge speaks protocol " +
                             std::to_string(hello.version) + ", this module speaks " +
                             std::to_string(bc::kProtocolVersion) +
                             ": install the carvox-bridge that came with this Carvox";
    lines_.Post(text);
    Refuse(peer.socket, bc::RefusedReason::kVersion, text.substr(sizeof("carvox: ") - 1));
    bridge_os::Close(peer.socket);
    peer.socket = bridge_os::kNoSocket;
    throw PlatformError(kErrorBridgeVersion);
  }
  leftover.assign(buffer + offset, buffer + got);
  admitted = true;
  return true;
}

void Admission::Refuse(bridge_os::SocketHandle socket, bc::RefusedReason reason,
                       const std::string& text) {
  const std::vector<uint8_t> frame =
      bc::EncodeFrame(bc::Refused{reason, bc::kProtocolVersion, text});
  bridge_os::Send(socket, frame.data(), frame.size(), kRefusalBoundMs);
}

void Admission::Close() {
  for (Peer& p : peers_) bridge_os::Close(p.socket);
  peers_.clear();
  bridge_os::Close(listener_.socket);
  listener_.socket = bridge_os::kNoSocket;
}

void Admission::GiveUp(bool bridge_ended) {
  if (saw_wrong_token_) throw PlatformError(kErrorAccessDenied);
  if (bridge_ended && !saw_bad_greeting_) {
    lines_.Post("carvox: carvox-bridge ended before it connected");
    throw PlatformError(kErrorBridgeGone);
  }
  if (saw_bad_greeting_ || saw_silent_peer_ || !peers_.empty()) {
    lines_.Post(kNoGreeting);
    throw PlatformError(saw_bad_greeting_ ? kErrorFail : kErrorTimeout);
  }
  lines_.Post("carvox: carvox-bridge did not connect in time");
  throw PlatformError(kErrorTimeout);
}

}  // namespace

std::unique_ptr<BridgeClient> BridgeClient::Start(const BridgeStartOptions& options) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.connect_bound_ms);
  auto lines = std::make_shared<LineOutbox>(options.log);
  // Lines of a start that fails still go out before it throws, given a little longer than at
  // a stop (a failed start is tried again only after 10 s), unless the worker is stopping.
  struct FlushLines {
    LineOutbox& lines;
    const BridgeStartOptions& options;
    bool armed = true;
    ~FlushLines() {
      const bool stopping = options.cut_short && options.cut_short();
      if (armed) lines.Close(stopping ? 0 : kFailedStartLinesMs);
    }
  } flush_lines{*lines, options};

  bc::Token token;
  bridge_os::RandomBytes(token.data(), token.size());
  Admission admission(token, *lines);
  uint32_t pid = 0;
  if (options.launch) {
    options.launch(admission.port(), token);
  } else {
    pid = bridge_os::StartProgram(options.program,
                                  {{bc::kPortVariable, std::to_string(admission.port())},
                                   {bc::kTokenVariable, bc::TokenToHex(token)}});
  }
  // From here on a failure must not leave the bridge behind.
  struct EndOnFailure {
    uint32_t pid;
    bool armed = true;
    ~EndOnFailure() {
      if (armed) bridge_os::EndProgram(pid, kEndBridgeMs);
    }
  } end_on_failure{pid};

  AdmittedBridge bridge;
  bridge.bridge_pid = pid;
  while (bridge.socket == bridge_os::kNoSocket) {
    if (options.cut_short && options.cut_short()) throw PlatformError(kErrorCancelled);
    if (Clock::now() >= deadline) admission.GiveUp(false);
    if (pid != 0 && !bridge_os::ProgramRuns(pid)) admission.GiveUp(true);
    bridge.socket = admission.Step(bridge.leftover);
  }
  admission.Close();
  // The welcome: the game's Linux pid, which the bridge leaves out of the mixer.
  bridge.game_pid = bridge_os::GameLinuxProcessId();
  const std::vector<uint8_t> welcome =
      bc::EncodeFrame(bc::Welcome{bc::kProtocolVersion, bridge.game_pid});
  if (!bridge_os::Send(bridge.socket, welcome.data(), welcome.size(), kWelcomeBoundMs)) {
    bridge_os::Close(bridge.socket);
    throw PlatformError(kErrorBridgeGone);
  }

  auto channel = std::make_shared<Channel>(std::move(bridge), options, lines);
  flush_lines.armed = false;  // the channel's stop closes the lines from here on
  channel->StartReader();
  std::unique_ptr<BridgeClient> client(new BridgeClient(channel));
  end_on_failure.armed = false;  // the client's Stop ends it from here on
  channel->AwaitFirstState(deadline);
  return client;
}

}  // namespace carvox::platform
