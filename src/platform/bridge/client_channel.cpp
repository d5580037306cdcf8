// The channel of client_channel.h: the reader thread, the mirror and its events, requests by
// id, and the bounded stop. Worker thread; the reader thread ("carvox bridge") reads.
#include "platform/bridge/client_channel.h"

#include <algorithm>
#include <chrono>

#include "platform/steady_ms.h"
#include "platform/system.h"

namespace carvox::platform {

namespace bc = bridge_channel;

namespace {

// A reply's code is raised as it comes, so the channel's codes are the seam's.
static_assert(bc::kReplyFailed == kErrorFail);
static_assert(bc::kReplyNotFound == kErrorNotFound);
static_assert(bc::kReplyTimedOut == kErrorTimeout);

constexpr uint32_t kSliceMs = 20;
// A bridge that cannot take a few bytes in this long is stuck: the channel is ended.
constexpr uint32_t kSendBoundMs = 250;
// Within the worker's own stop bound: a bridge that has not ended by then is killed.
constexpr uint32_t kEndBridgeMs = 300;
// The lines still queued get this long to be written at the stop.
constexpr uint32_t kLinesBoundMs = 100;

constexpr char kLostBridge[] = "carvox: the connection to carvox-bridge ended";

bool SameTexts(const bc::Player& a, const bc::Player& b) {
  return a.title == b.title && a.artist == b.artist && a.album == b.album &&
         a.art_serial == b.art_serial && a.app_id == b.app_id;
}

bool SameTimeline(const bc::Player& a, const bc::Player& b) {
  return a.length_us == b.length_us && a.position_us == b.position_us && a.rate == b.rate &&
         a.read_at_unix_us == b.read_at_unix_us;
}

}  // namespace

BridgeClient::Channel::Channel(AdmittedBridge bridge, BridgeStartOptions options,
                               std::shared_ptr<LineOutbox> lines)
    : bridge_(std::move(bridge)), options_(std::move(options)), lines_(std::move(lines)) {
  try {
    wake_ = bridge_os::MakeWake(bridge_.socket);
  } catch (...) {
    bridge_os::Close(bridge_.socket);
    throw;
  }
}

BridgeClient::Channel::~Channel() {
  bridge_os::CloseWake(wake_);
  bridge_os::Close(bridge_.socket);
}

void BridgeClient::Channel::StartReader() {
  // The reader owns a share of the channel: a stop leaves it nothing to touch that is gone.
  reader_ = std::thread([self = shared_from_this()] { self->ReadLoop(); });
}

bool BridgeClient::Channel::Connected() {
  std::lock_guard guard(lock_);
  return connected_;
}

bc::State BridgeClient::Channel::Desktop() {
  std::lock_guard guard(lock_);
  if (!connected_) throw PlatformError(kErrorBridgeGone);
  return state_;
}

std::optional<bc::Player> BridgeClient::Channel::Find(uint32_t id) {
  std::lock_guard guard(lock_);
  if (!connected_) throw PlatformError(kErrorBridgeGone);
  for (const bc::Player& p : state_.players)
    if (p.id == id) return p;
  return std::nullopt;
}

void BridgeClient::Channel::AwaitFirstState(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  while (!have_state_ && connected_ && !CutShort() && std::chrono::steady_clock::now() < deadline)
    state_arrived_.wait_for(guard, std::chrono::milliseconds(kSliceMs));
  if (!connected_) throw PlatformError(kErrorBridgeGone);
  if (CutShort()) throw PlatformError(kErrorCancelled);
  // A bridge that sent no desktop in time still serves; its first one raises the events.
}

uint32_t BridgeClient::Channel::Send(bc::Request request, ReplyCallback callback) {
  bool connected;
  {
    std::lock_guard guard(lock_);
    connected = connected_;
    if (connected) {
      request.id = next_id_++;
      if (next_id_ == 0) next_id_ = 1;
      pending_[request.id] = callback;
    }
  }
  if (!connected) {
    callback(nullptr);
    return 0;
  }
  const std::vector<uint8_t> frame = bc::EncodeFrame(request);
  bool sent;
  {
    std::lock_guard guard(send_lock_);
    sent = bridge_os::Send(bridge_.socket, frame.data(), frame.size(), kSendBoundMs);
  }
  if (!sent) bridge_os::Shutdown(bridge_.socket);  // the reader ends the channel and its requests
  return request.id;
}

void BridgeClient::Channel::Forget(uint32_t id) {
  std::lock_guard guard(lock_);
  pending_.erase(id);
}

bc::Reply BridgeClient::Channel::Call(bc::Request request) {
  struct Waiting {
    std::mutex lock;
    std::condition_variable arrived;
    bool done = false;
    std::optional<bc::Reply> reply;
  };
  auto waiting = std::make_shared<Waiting>();
  const uint32_t id = Send(request, [waiting](const bc::Reply* reply) {
    {
      std::lock_guard guard(waiting->lock);
      waiting->done = true;
      if (reply != nullptr) waiting->reply = *reply;
    }
    waiting->arrived.notify_all();
  });
  const int64_t end = SteadyMs() + kBridgeCallBoundMs;
  std::unique_lock guard(waiting->lock);
  while (!waiting->done) {
    if (CutShort() || SteadyMs() >= end) {
      guard.unlock();
      Forget(id);
      throw PlatformError(CutShort() ? kErrorCancelled : kErrorTimeout);
    }
    waiting->arrived.wait_for(guard, std::chrono::milliseconds(kSliceMs));
  }
  if (!waiting->reply) throw PlatformError(kErrorBridgeGone);
  if (waiting->reply->code != 0) throw PlatformError(waiting->reply->code);
  return *waiting->reply;
}

int64_t BridgeClient::Channel::AddHandler(BridgeEvent kind, uint32_t player, EventHandler handler) {
  CheckConnected();
  std::lock_guard guard(handler_lock_);
  const int64_t token = next_token_++;
  handlers_.push_back({token, kind, player, handler});
  return token;
}

void BridgeClient::Channel::RemoveHandler(int64_t token) {
  {
    std::lock_guard guard(handler_lock_);
    std::erase_if(handlers_, [token](const HandlerEntry& e) { return e.token == token; });
  }
  // A raise that found the handler before the erase may still be running it.
  if (delivering_thread_.load() != std::this_thread::get_id())
    std::lock_guard wait_for_delivery(delivering_);
}

void BridgeClient::Channel::Raise(const std::vector<std::pair<BridgeEvent, uint32_t>>& events) {
  if (events.empty()) return;
  std::lock_guard delivering(delivering_);
  delivering_thread_.store(std::this_thread::get_id());
  for (const auto& [kind, player] : events) {
    std::vector<HandlerEntry> matched;
    {
      std::lock_guard guard(handler_lock_);
      for (const HandlerEntry& e : handlers_)
        if (e.kind == kind && e.player == player) matched.push_back(e);
    }
    for (const HandlerEntry& e : matched) {
      bool still_there = false;
      {
        std::lock_guard guard(handler_lock_);
        for (const HandlerEntry& h : handlers_) still_there = still_there || h.token == e.token;
      }
      if (still_there) e.handler.invoke(e.handler.context);
    }
  }
  delivering_thread_.store(std::thread::id());
}

bool BridgeClient::Channel::Feed(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    size_t used = 0;
    bc::Message message;
    const bool complete = frames_.Take(data + offset, size - offset, used, message);
    offset += used;
    if (frames_.error() != bc::DecodeError::kNone) {
      Log(std::string("carvox: carvox-bridge sent a malformed message (") +
          bc::DecodeErrorName(frames_.error()) + ")");
      return false;
    }
    if (complete && !Handle(message)) {
      Log("carvox: carvox-bridge sent a message out of turn");
      return false;
    }
  }
  return true;
}

void BridgeClient::Channel::ReadLoop() {
  NameCurrentThread(u"carvox bridge");
  std::vector<uint8_t> buffer(64u << 10);
  bool healthy = Feed(bridge_.leftover.data(), bridge_.leftover.size());
  while (healthy && !stopping_.load()) {
    const int64_t got =
        bridge_os::ReceiveUntilWoken(bridge_.socket, wake_, buffer.data(), buffer.size());
    reader_wakes_.fetch_add(1);
    if (got < 0) break;
    if (got > 0) healthy = Feed(buffer.data(), static_cast<size_t>(got));
  }
  if (!stopping_.load()) Log(kLostBridge);
  MarkBroken();
  NameCurrentThread(u"");  // last act, so a census right after the join no longer counts it
}

bool BridgeClient::Channel::Handle(bc::Message& message) {
  if (auto* state = std::get_if<bc::State>(&message)) {
    TakeState(std::move(*state));
    return true;
  }
  if (auto* notice = std::get_if<bc::Notice>(&message)) {
    // The bridge's own line, which names it; a flood of one kind passes once in a while.
    for (std::string& line : notices_.Take(notice->text, std::chrono::steady_clock::now()))
      Log(std::move(line));
    return true;
  }
  if (auto* reply = std::get_if<bc::Reply>(&message)) {
    ReplyCallback callback;
    {
      std::lock_guard guard(lock_);
      auto it = pending_.find(reply->id);
      if (it == pending_.end()) return true;  // taken back (a wait that gave up): dropped
      callback = std::move(it->second);
      pending_.erase(it);
    }
    callback(reply);
    return true;
  }
  return false;  // greetings and requests never come from the bridge after the greeting
}

void BridgeClient::Channel::TakeState(bc::State state) {
  bc::State old;
  {
    std::lock_guard guard(lock_);
    old = std::move(state_);
    state_ = state;
    have_state_ = true;
  }
  state_arrived_.notify_all();
  std::vector<std::pair<BridgeEvent, uint32_t>> events;
  bool sessions = old.players.size() != state.players.size();
  for (const bc::Player& now : state.players) {
    const bc::Player* before = nullptr;
    for (const bc::Player& p : old.players)
      if (p.id == now.id) before = &p;
    if (before == nullptr) {
      sessions = true;
      continue;
    }
    if (before->status != now.status || before->flags != now.flags)
      events.emplace_back(BridgeEvent::kPlayback, now.id);
    if (!SameTexts(*before, now)) events.emplace_back(BridgeEvent::kProperties, now.id);
    if (!SameTimeline(*before, now)) events.emplace_back(BridgeEvent::kTimeline, now.id);
  }
  if (sessions) events.emplace_back(BridgeEvent::kSessions, 0);
  if (old.current_player != state.current_player) events.emplace_back(BridgeEvent::kCurrent, 0);
  Raise(events);
}

void BridgeClient::Channel::MarkBroken() {
  std::map<uint32_t, ReplyCallback> pending;
  {
    std::lock_guard guard(lock_);
    if (!connected_) return;
    connected_ = false;
    pending.swap(pending_);
  }
  state_arrived_.notify_all();
  for (auto& [id, callback] : pending) callback(nullptr);
  // Every subscriber hears of it, so the worker's next cycle finds the channel gone.
  std::vector<std::pair<BridgeEvent, uint32_t>> all;
  {
    std::lock_guard guard(handler_lock_);
    for (const HandlerEntry& e : handlers_) all.emplace_back(e.kind, e.player);
  }
  Raise(all);
}

void BridgeClient::Channel::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  bridge_os::Wake(wake_);
  bridge_os::Shutdown(bridge_.socket);
  if (reader_.joinable()) reader_.join();
  MarkBroken();
  if (std::string held = notices_.HeldBackLine(); !held.empty()) Log(std::move(held));
  lines_->Close(kLinesBoundMs);
  bridge_os::EndProgram(bridge_.bridge_pid, kEndBridgeMs);
}

}  // namespace carvox::platform
