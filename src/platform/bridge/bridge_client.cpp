// The bridge client: the start and greeting, the reader thread with its mirror of the desktop
// and its change events, requests answered by id, and the seam's objects over them. Covers all
// of media_sessions.h and audio_mixer.h but the free functions, which the worker's choice of
// desktop routes here. Worker thread; the reader thread raises events and ends operations.
#include "platform/bridge/bridge_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/bridge/bridge_os.h"
#include "platform/system.h"

namespace carvox::platform {

namespace bc = bridge_channel;

namespace {

// Waits are cut into slices of this length, so a cut-short request or an expired deadline is
// noticed about 20 ms later at worst, even when the socket stays silent.
constexpr uint32_t kSliceMs = 20;
// A bridge that cannot take a few bytes in this long is stuck: the channel is ended.
constexpr uint32_t kSendBoundMs = 250;
// Within the worker's own stop bound: a bridge that has not ended by then is killed.
constexpr uint32_t kEndBridgeMs = 300;
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns since 1601

constexpr char kNoGreeting[] = "carvox: carvox-bridge sent no greeting";
constexpr char kWrongToken[] = "carvox: a connection with a wrong token was refused";
constexpr char kLostBridge[] = "carvox: the connection to carvox-bridge ended";

// The first two kinds belong to the manager and are raised with player 0. The other three are
// raised with the id of the player that changed.
enum class EventKind { kCurrent, kSessions, kPlayback, kProperties, kTimeline };

struct HandlerEntry {
  int64_t token;
  EventKind kind;
  uint32_t player;  // 0 for the manager's events
  EventHandler handler;
};

// The steady clock, not the system time, so setting the machine's clock cannot stretch or cut a
// wait.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// µs to 100 ns, or -1 where the product would not fit.
int64_t HundredNs(int64_t us) {
  // Negative input gives -1 too. The limit is half of what would fit, so the product stays below
  // about 4.6e18 and the caller can still add the 1601 to 1970 offset without overflow. For
  // example 2,000,000 µs becomes 20,000,000.
  return us < 0 || us > INT64_MAX / 20 ? -1 : us * 10;
}

// --- Operations ------------------------------------------------------------------------------

// What an operation and the reply that ends it share; the reply may come on the reader thread
// after the operation object is gone.
template <class T>
struct OperationState {
  std::mutex lock;
  AsyncStatus status = AsyncStatus::kStarted;
  uint32_t code = 0;
  std::optional<T> results;
  std::function<void()> handler;
  std::function<void()> cancel;  // takes the request back from the channel

  // Ends the operation once; the handler runs outside the lock.
  void End(AsyncStatus how, uint32_t error, std::optional<T> value) {
    // The handler is moved out under the lock and run after it is released, so it may call Status
    // or GetResults on the same operation without locking the mutex twice.
    std::function<void()> run;
    {
      std::lock_guard guard(lock);
      // The first end wins. A reply that comes after a cancel, or a cancel that comes after the
      // reply, changes nothing and runs no handler.
      if (status != AsyncStatus::kStarted) return;
      status = how;
      code = error;
      results = std::move(value);
      run = std::move(handler);
      handler = nullptr;
      // Dropping both functions releases what they captured as soon as the operation is over, even
      // if the operation object lives on.
      cancel = nullptr;
    }
    if (run) run();
  }
};

template <class T>
class BridgeOperation : public AsyncOperation<T> {
 public:
  explicit BridgeOperation(std::shared_ptr<OperationState<T>> state) : state_(std::move(state)) {}
  AsyncStatus Status() override {
    std::lock_guard guard(state_->lock);
    return state_->status;
  }
  uint32_t ErrorCode() override {
    std::lock_guard guard(state_->lock);
    return state_->code;
  }
  // Checking the status and storing the handler happen under the lock that End takes, so a
  // completion cannot slip between them. A handler given while the operation runs is called by
  // whichever thread ends it. One given later is called at once on the caller's thread.
  void OnCompleted(std::function<void()> handler) override {
    {
      std::lock_guard guard(state_->lock);
      if (state_->status == AsyncStatus::kStarted) {
        state_->handler = std::move(handler);
        return;
      }
    }
    handler();
  }
  // The result can be taken once, since it is moved out. A second call, or a call on an operation
  // still running or cancelled, throws kErrorIllegalMethodCall. A failed operation throws its own
  // code.
  T GetResults() override {
    std::lock_guard guard(state_->lock);
    if (state_->status == AsyncStatus::kError) throw PlatformError(state_->code);
    if (state_->status != AsyncStatus::kCompleted || !state_->results)
      throw PlatformError(kErrorIllegalMethodCall);
    T value = std::move(*state_->results);
    state_->results.reset();
    return value;
  }
  // The cancel function is copied and called outside the state's lock because it takes the
  // channel's lock, and Send can take the two in the opposite order. If a reply completes the
  // operation before End is reached here, that result stands.
  void Cancel() override {
    std::function<void()> cancel;
    {
      std::lock_guard guard(state_->lock);
      cancel = state_->cancel;
    }
    if (cancel) cancel();
    state_->End(AsyncStatus::kCanceled, kErrorCancelled, std::nullopt);
  }

 private:
  std::shared_ptr<OperationState<T>> state_;
};

// For answers that are already in the mirror. The state has ended before the caller sees it, so
// OnCompleted runs its handler immediately and GetResults works straight away.
template <class T>
AsyncOperationPtr<T> CompletedOperation(T value) {
  auto state = std::make_shared<OperationState<T>>();
  state->End(AsyncStatus::kCompleted, 0, std::move(value));
  return std::make_unique<BridgeOperation<T>>(std::move(state));
}

}  // namespace

// --- The channel -------------------------------------------------------------------------------

class BridgeClient::Channel : public std::enable_shared_from_this<BridgeClient::Channel> {
 public:
  using ReplyCallback = std::function<void(const bc::Reply*)>;

  Channel(bridge_os::SocketHandle socket, uint32_t bridge_pid, BridgeStartOptions options)
      : socket_(socket), bridge_pid_(bridge_pid), options_(std::move(options)) {}
  // The socket is closed only when the last owner lets go, and the seam's objects are owners too.
  // Stop merely shuts it down, so an object kept past Stop finds the channel disconnected instead
  // of using a closed handle.
  ~Channel() { bridge_os::Close(socket_); }

  // Called from the worker and from the reader thread, so the log function must cope with both.
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  // AwaitFirstState calls this with lock_ held, so the caller's function must not call back into
  // the channel.
  bool CutShort() const { return options_.cut_short && options_.cut_short(); }

  // Reads the greeting within the bound and answers it; throws as Start says.
  void Greet(std::chrono::steady_clock::time_point deadline);
  // Waits (bounded) for the first desktop, so the first cycle already sees the players.
  void AwaitFirstState(std::chrono::steady_clock::time_point deadline);
  // The thread holds a plain pointer and keeps nothing alive. Stop has to join it before the
  // channel is destroyed, and destroying a std::thread that is still joinable would end the
  // process.
  void StartReader() {
    reader_ = std::thread([self = this] { self->ReadLoop(); });
  }
  void Stop();

  bool Connected() {
    std::lock_guard guard(lock_);
    return connected_;
  }
  void CheckConnected() {
    if (!Connected()) throw PlatformError(kErrorBridgeGone);
  }
  // A copy of the mirrored desktop; throws when the connection is gone.
  bc::State Desktop() {
    std::lock_guard guard(lock_);
    if (!connected_) throw PlatformError(kErrorBridgeGone);
    return state_;
  }
  // The player's latest record, if the desktop still lists it; throws when the connection is
  // gone.
  std::optional<bc::Player> Find(uint32_t id) {
    std::lock_guard guard(lock_);
    if (!connected_) throw PlatformError(kErrorBridgeGone);
    for (const bc::Player& p : state_.players)
      if (p.id == id) return p;
    return std::nullopt;
  }
  // Read without a lock: Greet writes the value before the reader thread exists, and it does not
  // change afterwards.
  uint32_t game_pid() const { return game_pid_; }

  // Must be set before Greet, which compares the greeting's token with it.
  bc::Token expected_token{};

  // Sends the request; the callback gets its reply, or null when the channel ends first. A
  // request is taken back with Forget.
  uint32_t Send(bc::Request request, ReplyCallback callback);
  // Erasing an id that is unknown or already answered does nothing. A callback the reader has
  // already taken out of the map still runs, so callbacks must own whatever they touch.
  void Forget(uint32_t id) {
    std::lock_guard guard(lock_);
    pending_.erase(id);
  }
  // A request as an operation whose results `convert` makes of the reply.
  template <class T>
  AsyncOperationPtr<T> Operation(bc::Request request, std::function<T(const bc::Reply&)> convert);
  // A request waited for here, as the mixer's synchronous calls need; throws on a failed reply.
  bc::Reply Call(bc::Request request);

  // The connection is checked before handler_lock_ is taken. No code here takes handler_lock_
  // while holding lock_, which leaves a handler free to read the desktop while it runs.
  int64_t AddHandler(EventKind kind, uint32_t player, EventHandler handler) {
    CheckConnected();
    std::lock_guard guard(handler_lock_);
    const int64_t token = next_token_++;
    handlers_.push_back({token, kind, player, handler});
    return token;
  }
  // Returns once the handler cannot run any more: handlers run under the same lock.
  void RemoveHandler(int64_t token) {
    std::lock_guard guard(handler_lock_);
    std::erase_if(handlers_, [token](const HandlerEntry& e) { return e.token == token; });
  }

 private:
  void ReadLoop();
  bool Handle(bc::Message& message);
  void TakeState(bc::State state);
  void Raise(EventKind kind, uint32_t player);
  void MarkBroken();

  const bridge_os::SocketHandle socket_;
  const uint32_t bridge_pid_;
  const BridgeStartOptions options_;
  uint32_t game_pid_ = 0;

  // Guards connected_, have_state_, state_, pending_ and next_id_. Once connected_ is false it
  // stays false, because a channel is not reconnected.
  std::mutex lock_;
  std::condition_variable state_arrived_;
  bool connected_ = true;
  bool have_state_ = false;
  bc::State state_;
  std::map<uint32_t, ReplyCallback> pending_;
  uint32_t next_id_ = 1;

  // Keeps frames whole when two threads send. It is separate from lock_ so that a send blocked for
  // up to 250 ms does not keep the reader from storing states or finding callbacks.
  std::mutex send_lock_;

  // Guards handlers_ and next_token_, and is held while handlers run.
  std::mutex handler_lock_;
  std::vector<HandlerEntry> handlers_;
  int64_t next_token_ = 1;

  // Used by Greet first and by the reader thread afterwards. The thread is started between the two
  // uses, so no lock is needed, and a frame that was half received carries over.
  bc::FrameReader frames_;
  std::vector<uint8_t> leftover_;  // bytes read after the greeting, for the reader thread
  // Set by Stop and read by the reader thread, both to leave its loop and to tell an intended end
  // from a lost connection.
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  bool stopped_ = false;  // Stop's own, worker thread only
};

// Runs on the starting thread before the reader exists, so it is the socket's only reader. Each
// failure throws, after which Start drops the channel and ends the bridge.
void BridgeClient::Channel::Greet(std::chrono::steady_clock::time_point deadline) {
  uint8_t buffer[512];
  bc::Message message;
  bool done = false;
  while (!done) {
    if (CutShort()) throw PlatformError(kErrorCancelled);
    if (std::chrono::steady_clock::now() >= deadline) {
      Log(kNoGreeting);
      throw PlatformError(kErrorTimeout);
    }
    const int64_t got = bridge_os::Receive(socket_, buffer, sizeof(buffer), kSliceMs);
    if (got < 0) {
      Log(kNoGreeting);
      throw PlatformError(kErrorBridgeGone);
    }
    size_t offset = 0;
    // One receive may hold part of the greeting or more than the greeting. Take reports how many
    // bytes it used, and the loop stops at the first complete message so that nothing after it is
    // decoded here.
    while (!done && offset < static_cast<size_t>(got)) {
      size_t used = 0;
      done = frames_.Take(buffer + offset, static_cast<size_t>(got) - offset, used, message);
      offset += used;
      if (frames_.error() != bc::DecodeError::kNone) break;
    }
    // The first message has to be a well-formed Hello; any other kind counts as no greeting.
    if (frames_.error() != bc::DecodeError::kNone ||
        (done && !std::holds_alternative<bc::Hello>(message))) {
      Log(kNoGreeting);
      throw PlatformError(kErrorFail);
    }
    // Bytes past the greeting are kept for the reader. If a receive gives 300 bytes and the
    // greeting ends at 120, the other 180 are fed to the decoder before the reader touches the
    // socket.
    if (done) leftover_.assign(buffer + offset, buffer + got);
  }

  const bc::Hello& hello = std::get<bc::Hello>(message);
  // The refusal is a courtesy to the peer: the result of the send is ignored, since the caller
  // throws either way.
  auto refuse = [&](bc::RefusedReason reason, const std::string& text) {
    const std::vector<uint8_t> frame =
        bc::EncodeFrame(bc::Refused{reason, bc::kProtocolVersion, text});
    bridge_os::Send(socket_, frame.data(), frame.size(), kSendBoundMs);
  };
  // The token first: a peer that cannot prove it learns nothing, not even our version.
  if (!bc::TokensEqual(hello.token, expected_token)) {
    Log(kWrongToken);
    refuse(bc::RefusedReason::kToken, "wrong token");
    throw PlatformError(kErrorAccessDenied);
  }
  if (hello.version != bc::kProtocolVersion) {
    const std::string text = "carvox: carvox-bridge speaks protocol " +
                             std::to_string(hello.version) + ", this module speaks " +
                             std::to_string(bc::kProtocolVersion) +
                             ": install the carvox-bridge that came with this Carvox";
    Log(text);
    // The bridge gets the text without its prefix. sizeof counts the terminating zero, so 9 - 1 =
    // 8 characters are dropped.
    refuse(bc::RefusedReason::kVersion, text.substr(sizeof("carvox: ") - 1));
    throw PlatformError(kErrorBridgeVersion);
  }
  // Stored before the welcome goes out, so the bridge and the mixer's filter work with the same
  // number.
  game_pid_ = bridge_os::GameLinuxProcessId();
  const std::vector<uint8_t> welcome =
      bc::EncodeFrame(bc::Welcome{bc::kProtocolVersion, game_pid_});
  if (!bridge_os::Send(socket_, welcome.data(), welcome.size(), kSendBoundMs))
    throw PlatformError(kErrorBridgeGone);
}

void BridgeClient::Channel::AwaitFirstState(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  // The condition is tested again every 20 ms because nothing notifies this variable when the
  // cut-short request comes. The wait releases lock_, which the reader needs to store the state.
  while (!have_state_ && connected_ && !CutShort() && std::chrono::steady_clock::now() < deadline)
    state_arrived_.wait_for(guard, std::chrono::milliseconds(kSliceMs));
  if (!connected_) throw PlatformError(kErrorBridgeGone);
  if (CutShort()) throw PlatformError(kErrorCancelled);
  // A bridge that sent no desktop in time still serves; its first one raises the events.
}

// Returns the request's id, or 0 when the channel had already ended and the callback has run with
// null. In that case the callback runs under lock_, so it must not call back into the channel.
uint32_t BridgeClient::Channel::Send(bc::Request request, ReplyCallback callback) {
  {
    std::lock_guard guard(lock_);
    if (!connected_) {
      callback(nullptr);
      return 0;
    }
    request.id = next_id_++;
    // Id 0 means not sent, so the counter skips it when it wraps: after 4294967295 comes 1.
    if (next_id_ == 0) next_id_ = 1;
    // The callback is registered before the frame is sent. The other way round, a fast reply could
    // find no entry and be dropped, and the request would wait for nothing.
    pending_[request.id] = std::move(callback);
  }
  const std::vector<uint8_t> frame = bc::EncodeFrame(request);
  bool sent;
  {
    std::lock_guard guard(send_lock_);
    sent = bridge_os::Send(socket_, frame.data(), frame.size(), kSendBoundMs);
  }
  if (!sent) {
    // The id is still returned and the callback is not called here. The shutdown makes the
    // reader's receive fail, and MarkBroken then answers this request along with the others that
    // are pending.
    bridge_os::Shutdown(socket_);  // the reader ends the channel and every pending request
  }
  return request.id;
}

// Does not throw for a lost connection: the returned operation has then already ended with
// kErrorBridgeGone. The callback shares the state, so the caller may drop the operation before the
// reply comes.
template <class T>
AsyncOperationPtr<T> BridgeClient::Channel::Operation(bc::Request request,
                                                      std::function<T(const bc::Reply&)> convert) {
  auto state = std::make_shared<OperationState<T>>();
  const uint32_t id = Send(request, [state, convert](const bc::Reply* reply) {
    if (reply == nullptr) return state->End(AsyncStatus::kError, kErrorBridgeGone, std::nullopt);
    if (reply->code != 0) return state->End(AsyncStatus::kError, reply->code, std::nullopt);
    std::optional<T> value;
    // The conversion runs on the reader thread, so its PlatformError is turned into the
    // operation's error here, where the owner of the operation can see it.
    try {
      value = convert(*reply);
    } catch (const PlatformError& error) {
      return state->End(AsyncStatus::kError, error.code(), std::nullopt);
    }
    state->End(AsyncStatus::kCompleted, 0, std::move(value));
  });
  if (id != 0) {
    // A strong pointer would form a ring: the channel's pending map holds the callback, the
    // callback holds the state, and the state's cancel function would hold the channel.
    std::weak_ptr<Channel> weak = shared_from_this();
    std::lock_guard guard(state->lock);
    // The id is known only after Send, and by then the reply may have ended the operation. Setting
    // cancel on an ended state would leave a function that End no longer clears.
    if (state->status == AsyncStatus::kStarted)
      state->cancel = [weak, id] {
        if (auto channel = weak.lock()) channel->Forget(id);
      };
  }
  return std::make_unique<BridgeOperation<T>>(std::move(state));
}

// Must not be called on the reader thread, for instance from an event handler: that thread
// delivers the reply, so the wait could only run out.
bc::Reply BridgeClient::Channel::Call(bc::Request request) {
  struct Waiting {
    std::mutex lock;
    std::condition_variable arrived;
    bool done = false;
    std::optional<bc::Reply> reply;
  };
  // Shared with the callback, because the reader may already have taken the callback out of the
  // map when this wait gives up. It then writes to this object after Call has returned.
  auto waiting = std::make_shared<Waiting>();
  const uint32_t id = Send(request, [waiting](const bc::Reply* reply) {
    {
      std::lock_guard guard(waiting->lock);
      waiting->done = true;
      if (reply != nullptr) waiting->reply = *reply;
    }
    waiting->arrived.notify_all();
  });
  // The bound starts after the send, which can itself take up to kSendBoundMs.
  const int64_t end = SteadyMs() + kBridgeCallBoundMs;
  std::unique_lock guard(waiting->lock);
  while (!waiting->done) {
    if (CutShort() || SteadyMs() >= end) {
      // Forget takes lock_, and Send can run the callback, which takes this lock, while holding
      // lock_. Releasing first keeps the two from being taken in opposite orders.
      guard.unlock();
      Forget(id);
      throw PlatformError(CutShort() ? kErrorCancelled : kErrorTimeout);
    }
    waiting->arrived.wait_for(guard, std::chrono::milliseconds(kSliceMs));
  }
  // Done without a reply means the channel ended, either during the wait or before the request
  // could be sent.
  if (!waiting->reply) throw PlatformError(kErrorBridgeGone);
  if (waiting->reply->code != 0) throw PlatformError(waiting->reply->code);
  return *waiting->reply;
}

void BridgeClient::Channel::ReadLoop() {
  NameCurrentThread(u"carvox bridge");
  std::vector<uint8_t> buffer(64u << 10);
  std::vector<uint8_t> first = std::move(leftover_);
  bool healthy = true;
  // Splits a block of bytes into messages and handles each in turn. A message cut off at the end
  // of the block stays in frames_ and is finished by the next one. The first bad message stops the
  // loop, as the stream cannot be trusted after it.
  auto feed = [&](const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (healthy && offset < size) {
      size_t used = 0;
      bc::Message message;
      const bool complete = frames_.Take(data + offset, size - offset, used, message);
      offset += used;
      if (frames_.error() != bc::DecodeError::kNone) {
        Log(std::string("carvox: carvox-bridge sent a malformed message (") +
            bc::DecodeErrorName(frames_.error()) + ")");
        healthy = false;
      } else if (complete && !Handle(message)) {
        Log("carvox: carvox-bridge sent a message out of turn");
        healthy = false;
      }
    }
  };
  feed(first.data(), first.size());
  while (healthy && !stopping_.load()) {
    // Zero means that nothing came within 50 ms, and the loop looks at stopping_ again. A negative
    // result means the connection is over.
    const int64_t got = bridge_os::Receive(socket_, buffer.data(), buffer.size(), 50);
    if (got < 0) break;
    if (got > 0) feed(buffer.data(), static_cast<size_t>(got));
  }
  if (!stopping_.load()) Log(kLostBridge);
  // Every way out of the loop passes here, so no pending request is left without an answer.
  MarkBroken();
  NameCurrentThread(u"");  // last act, so a census right after the join no longer counts it
}

// Returns false for a message the bridge may not send at this stage, which ends the connection.
bool BridgeClient::Channel::Handle(bc::Message& message) {
  if (auto* state = std::get_if<bc::State>(&message)) {
    TakeState(std::move(*state));
    return true;
  }
  if (auto* notice = std::get_if<bc::Notice>(&message)) {
    Log(notice->text);  // the bridge's own line, which names it
    return true;
  }
  if (auto* reply = std::get_if<bc::Reply>(&message)) {
    ReplyCallback callback;
    {
      std::lock_guard guard(lock_);
      auto it = pending_.find(reply->id);
      if (it == pending_.end()) return true;  // taken back (a wait that gave up): dropped
      // The callback is taken out under the lock and called without it, so an operation's
      // completion handler may send its next request from inside the callback.
      callback = std::move(it->second);
      pending_.erase(it);
    }
    callback(reply);
    return true;
  }
  return false;  // greetings and requests never come from the bridge after the greeting
}

// The cover's serial belongs here because the thumbnail is reached through the media properties: a
// new cover under the same title must raise kProperties.
bool SameTexts(const bc::Player& a, const bc::Player& b) {
  return a.title == b.title && a.artist == b.artist && a.album == b.album &&
         a.art_serial == b.art_serial && a.app_id == b.app_id;
}

// The reading time counts as a change even when the position is the same, since the session works
// out the present position from that pair.
bool SameTimeline(const bc::Player& a, const bc::Player& b) {
  return a.length_us == b.length_us && a.position_us == b.position_us && a.rate == b.rate &&
         a.read_at_unix_us == b.read_at_unix_us;
}

// The new state is stored before any event is raised, and the events go out without lock_, so a
// handler that reads the desktop sees the state it is being told about.
void BridgeClient::Channel::TakeState(bc::State state) {
  bc::State old;
  {
    std::lock_guard guard(lock_);
    old = std::move(state_);
    state_ = state;
    have_state_ = true;
  }
  state_arrived_.notify_all();
  // A different count or an unknown id marks the list as changed. Going from players 1 and 2 to 1
  // and 3 keeps the count at two, but 3 has no earlier record, so the event is still raised.
  bool sessions = old.players.size() != state.players.size();
  for (const bc::Player& now : state.players) {
    const bc::Player* before = nullptr;
    for (const bc::Player& p : old.players)
      if (p.id == now.id) before = &p;
    if (before == nullptr) {
      sessions = true;
      // A new player has nothing to compare with; the sessions event alone announces it.
      continue;
    }
    if (before->status != now.status || before->flags != now.flags)
      Raise(EventKind::kPlayback, now.id);
    if (!SameTexts(*before, now)) Raise(EventKind::kProperties, now.id);
    if (!SameTimeline(*before, now)) Raise(EventKind::kTimeline, now.id);
  }
  if (sessions) Raise(EventKind::kSessions, 0);
  if (old.current_player != state.current_player) Raise(EventKind::kCurrent, 0);
}

// Handlers run on the calling thread with handler_lock_ held. They should be brief and must not
// add or remove handlers, which would lock the same mutex again.
void BridgeClient::Channel::Raise(EventKind kind, uint32_t player) {
  std::lock_guard guard(handler_lock_);
  for (const HandlerEntry& e : handlers_)
    if (e.kind == kind && e.player == player) e.handler.invoke(e.handler.context);
}

void BridgeClient::Channel::MarkBroken() {
  std::map<uint32_t, ReplyCallback> pending;
  {
    std::lock_guard guard(lock_);
    // Both the reader and Stop end up here; only the first call answers the pending requests and
    // tells the subscribers.
    if (!connected_) return;
    connected_ = false;
    // With connected_ already false under the same lock, no request can be added after the swap,
    // so each one is answered exactly here or at once by Send.
    pending.swap(pending_);
  }
  state_arrived_.notify_all();
  for (auto& [id, callback] : pending) callback(nullptr);
  // Every subscriber hears of it, so the worker's next cycle finds the channel gone.
  std::vector<HandlerEntry> all;
  {
    std::lock_guard guard(handler_lock_);
    // Copied because Raise takes the same lock. Raise goes through the live list again, so a
    // handler removed in the meantime is not called.
    all = handlers_;
  }
  for (const HandlerEntry& e : all) Raise(e.kind, e.player);
}

// For the worker thread only: stopped_ has no lock, and the reader thread cannot join itself.
// Further calls do nothing, which lets the destructor call it after an explicit stop.
void BridgeClient::Channel::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Set before the shutdown, so that the reader does not log the expected end as a lost
  // connection.
  stopping_.store(true);
  bridge_os::Shutdown(socket_);
  if (reader_.joinable()) reader_.join();
  MarkBroken();
  // Comes after the shutdown and the join, so the bridge has had its connection ended before its
  // time to exit starts to run.
  bridge_os::EndProgram(bridge_pid_, kEndBridgeMs);
}

// --- The seam's objects ---------------------------------------------------------------------

namespace {

using ChannelPtr = std::shared_ptr<BridgeClient::Channel>;

class BridgePlaybackInfo : public PlaybackInfo {
 public:
  explicit BridgePlaybackInfo(int32_t status) : status_(status) {}
  int32_t PlaybackStatus() override { return status_; }

 private:
  int32_t status_;
};

// A fixed snapshot: times are in 100 ns units, and the update time counts from 1601.
class BridgeTimeline : public TimelineProperties {
 public:
  BridgeTimeline(int64_t end, int64_t position, int64_t updated)
      : end_(end), position_(position), updated_(updated) {}
  int64_t StartTime() override { return 0; }
  int64_t EndTime() override { return end_; }
  int64_t Position() override { return position_; }
  int64_t LastUpdatedTime() override { return updated_; }

 private:
  int64_t end_, position_, updated_;
};

// Two positions mark what is loaded but not yet read, with read_start_ <= read_end_ <= size. With
// 10 bytes, loading 6 and reading 4 leaves 2, so reading 3 throws kErrorBounds. Loading 100 more
// then reports the 4 that remain.
class BridgeDataReader : public DataReader {
 public:
  explicit BridgeDataReader(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  AsyncOperationPtr<uint32_t> LoadAsync(uint32_t count) override {
    const size_t available = bytes_->size() - read_end_;
    const uint32_t take = available < count ? static_cast<uint32_t>(available) : count;
    read_end_ += take;
    return CompletedOperation<uint32_t>(take);
  }
  void ReadBytes(uint32_t count, uint8_t* out) override {
    if (count > read_end_ - read_start_) throw PlatformError(kErrorBounds);
    std::copy_n(bytes_->begin() + static_cast<ptrdiff_t>(read_start_), count, out);
    read_start_ += count;
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  size_t read_start_ = 0;
  size_t read_end_ = 0;
};

// The bytes are constant and shared, so each reader keeps its own position and may outlive the
// stream.
class BridgeStream : public RandomAccessStream {
 public:
  explicit BridgeStream(std::vector<uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  uint64_t Size() override { return bytes_->size(); }
  std::unique_ptr<DataReader> OwnReader() override {
    return std::make_unique<BridgeDataReader>(bytes_);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Holds only the player and the cover's serial. The picture itself is asked for when the stream is
// opened.
class BridgeStreamReference : public StreamReference {
 public:
  BridgeStreamReference(ChannelPtr channel, uint32_t player, uint32_t serial)
      : channel_(std::move(channel)), player_(player), serial_(serial) {}
  AsyncOperationPtr<RandomAccessStreamPtr> OpenReadAsync() override {
    bc::Request request;
    request.kind = bc::RequestKind::kFetchArt;
    request.player = player_;
    request.art_serial = serial_;
    return channel_->Operation<RandomAccessStreamPtr>(request, [](const bc::Reply& reply) {
      // An empty picture becomes an error of the operation, so a stream that was opened has at
      // least one byte.
      if (reply.art.empty()) throw PlatformError(kErrorNotFound);
      return RandomAccessStreamPtr(std::make_unique<BridgeStream>(reply.art));
    });
  }

 private:
  ChannelPtr channel_;
  uint32_t player_, serial_;
};

class BridgeProperties : public MediaProperties {
 public:
  BridgeProperties(ChannelPtr channel, const bc::Player& player)
      : channel_(std::move(channel)),
        player_(player.id),
        serial_(player.art_serial),
        title_(FromUtf8(player.title)),
        artist_(FromUtf8(player.artist)) {}
  std::u16string Title() override { return title_; }
  std::u16string Artist() override { return artist_; }
  std::unique_ptr<StreamReference> Thumbnail() override {
    // Serial 0 stands for no cover, and the caller gets null instead of a reference that would
    // fail on opening.
    if (serial_ == 0) return nullptr;
    return std::make_unique<BridgeStreamReference>(channel_, player_, serial_);
  }

 private:
  ChannelPtr channel_;
  uint32_t player_, serial_;
  std::u16string title_, artist_;
};

// Holds the player's last known record and renews it from the mirror before each answer about
// texts, timeline or status. Those calls throw once the connection is gone, while the app id still
// answers.
class BridgeSession : public MediaSession {
 public:
  BridgeSession(ChannelPtr channel, bc::Player player)
      : channel_(std::move(channel)), seen_(std::move(player)), app_id_(FromUtf8(seen_.app_id)) {}

  std::u16string SourceAppUserModelId() override { return app_id_; }
  AsyncOperationPtr<MediaPropertiesPtr> TryGetMediaPropertiesAsync() override {
    Refresh();
    return CompletedOperation<MediaPropertiesPtr>(
        std::make_unique<BridgeProperties>(channel_, seen_));
  }
  std::unique_ptr<TimelineProperties> GetTimelineProperties() override {
    Refresh();
    // A negative or oversized value comes back from HundredNs as -1 and is treated as 0. A length
    // of 0 also turns off the moving on below, because no elapsed time is less than it.
    const int64_t end = std::max<int64_t>(HundredNs(seen_.length_us), 0);
    int64_t position = std::max<int64_t>(HundredNs(seen_.position_us), 0);
    int64_t updated = kUnixEpochAsFileTime + std::max<int64_t>(HundredNs(seen_.read_at_unix_us), 0);
    // The bridge reads the position only now and then; it runs on at the player's rate, which
    // the seam's timeline (rate 1) cannot say, so the client moves it on to this moment.
    const int64_t now = PreciseSystemTime();
    if (seen_.read_at_unix_us <= 0) updated = now;  // a bridge that did not say: read just now
    if (seen_.status == bc::PlayerStatus::kPlaying && !gone_) {
      const int64_t elapsed = now - updated;
      // As the worker does with the system's timeline: an elapsed time past the track's end
      // is a clock gone astray, not a reason to jump there.
      if (elapsed > 0 && elapsed < end) {
        // With a length of 200 s, a position of 60 s read 3 s ago and a rate of 1.5, elapsed is
        // 30,000,000 and the position goes from 600,000,000 to 645,000,000, which is 64.5 s.
        position += static_cast<int64_t>(static_cast<double>(elapsed) * seen_.rate);
        if (position < 0) position = 0;
        // The update time moves along with the position. Left at the old reading, it would make
        // the worker count the same 3 s a second time.
        updated = now;
      }
    }
    return std::make_unique<BridgeTimeline>(end, position, updated);
  }
  std::unique_ptr<PlaybackInfo> GetPlaybackInfo() override {
    Refresh();
    // The bridge's status is passed on by number, so the values of PlayerStatus have to agree with
    // the seam's playback statuses.
    return std::make_unique<BridgePlaybackInfo>(gone_ ? kPlaybackClosed
                                                      : static_cast<int32_t>(seen_.status));
  }
  AsyncOperationPtr<bool> TryPlayAsync() override { return Transport(bc::RequestKind::kPlay); }
  AsyncOperationPtr<bool> TryPauseAsync() override { return Transport(bc::RequestKind::kPause); }
  AsyncOperationPtr<bool> TrySkipNextAsync() override { return Transport(bc::RequestKind::kNext); }
  AsyncOperationPtr<bool> TrySkipPreviousAsync() override {
    return Transport(bc::RequestKind::kPrevious);
  }

  EventToken AddTimelinePropertiesChanged(EventHandler h) override {
    return {channel_->AddHandler(EventKind::kTimeline, seen_.id, h)};
  }
  void RemoveTimelinePropertiesChanged(EventToken t) override { channel_->RemoveHandler(t.value); }
  EventToken AddPlaybackInfoChanged(EventHandler h) override {
    return {channel_->AddHandler(EventKind::kPlayback, seen_.id, h)};
  }
  void RemovePlaybackInfoChanged(EventToken t) override { channel_->RemoveHandler(t.value); }
  EventToken AddMediaPropertiesChanged(EventHandler h) override {
    return {channel_->AddHandler(EventKind::kProperties, seen_.id, h)};
  }
  void RemoveMediaPropertiesChanged(EventToken t) override { channel_->RemoveHandler(t.value); }

 private:
  // The player as the bridge last told; one that has quit keeps its last record, closed, as a
  // system session that has ended does.
  void Refresh() {
    if (std::optional<bc::Player> now = channel_->Find(seen_.id)) {
      seen_ = std::move(*now);
      gone_ = false;
    } else {
      gone_ = true;
    }
  }
  // A refusal completes the operation with false; an error is kept for a reply with a failure code
  // or a lost channel. The mirror is not consulted, so a player that has just quit is left to the
  // bridge to answer for.
  AsyncOperationPtr<bool> Transport(bc::RequestKind kind) {
    bc::Request request;
    request.kind = kind;
    request.player = seen_.id;
    return channel_->Operation<bool>(request,
                                     [](const bc::Reply& reply) { return reply.accepted; });
  }

  ChannelPtr channel_;
  bc::Player seen_;
  // Declared after seen_ because its initializer reads seen_, and members are initialized in the
  // order of their declaration.
  std::u16string app_id_;
  bool gone_ = false;
};

// The list is fixed when it is made, so Size and GetAt agree while the desktop changes. Each GetAt
// makes a new session, which looks up its player again by id.
class BridgeSessionList : public SessionList {
 public:
  BridgeSessionList(ChannelPtr channel, std::vector<bc::Player> players)
      : channel_(std::move(channel)), players_(std::move(players)) {}
  uint32_t Size() override { return static_cast<uint32_t>(players_.size()); }
  MediaSessionPtr GetAt(uint32_t index) override {
    if (index >= players_.size()) throw PlatformError(kErrorBounds);
    return std::make_unique<BridgeSession>(channel_, players_[index]);
  }

 private:
  ChannelPtr channel_;
  std::vector<bc::Player> players_;
};

class BridgeManager : public SessionManager {
 public:
  explicit BridgeManager(ChannelPtr channel) : channel_(std::move(channel)) {}
  MediaSessionPtr GetCurrentSession() override {
    const bc::State desktop = channel_->Desktop();
    for (const bc::Player& p : desktop.players)
      if (p.id == desktop.current_player) return std::make_unique<BridgeSession>(channel_, p);
    // Null when the desktop's current player is not in its list, as when no player is current.
    return nullptr;
  }
  std::unique_ptr<SessionList> GetSessions() override {
    return std::make_unique<BridgeSessionList>(channel_, channel_->Desktop().players);
  }
  EventToken AddCurrentSessionChanged(EventHandler h) override {
    return {channel_->AddHandler(EventKind::kCurrent, 0, h)};
  }
  void RemoveCurrentSessionChanged(EventToken t) override { channel_->RemoveHandler(t.value); }
  EventToken AddSessionsChanged(EventHandler h) override {
    return {channel_->AddHandler(EventKind::kSessions, 0, h)};
  }
  void RemoveSessionsChanged(EventToken t) override { channel_->RemoveHandler(t.value); }

 private:
  ChannelPtr channel_;
};

// Both calls block the worker until the bridge answers or the call's bound runs out, and they
// throw on failure.
class BridgeVolume : public SimpleAudioVolume {
 public:
  BridgeVolume(ChannelPtr channel, uint32_t player)
      : channel_(std::move(channel)), player_(player) {}
  void SetMasterVolume(float level) override {
    bc::Request request;
    request.kind = bc::RequestKind::kSetVolume;
    request.player = player_;
    request.level = std::clamp(level, 0.0f, 1.0f);
    channel_->Call(request);
  }
  float GetMasterVolume() override {
    bc::Request request;
    request.kind = bc::RequestKind::kGetVolume;
    request.player = player_;
    return channel_->Call(request).level;
  }

 private:
  ChannelPtr channel_;
  uint32_t player_;
};

class BridgeControl2 : public AudioSessionControl2 {
 public:
  explicit BridgeControl2(uint32_t pid) : pid_(pid) {}
  uint32_t GetProcessId() override { return pid_; }

 private:
  uint32_t pid_;
};

// One audio session per player with a stream in the mixer: the bridge sets all of the
// player's streams at once.
class BridgeAudioSession : public AudioSession {
 public:
  BridgeAudioSession(ChannelPtr channel, uint32_t player, uint32_t pid)
      : channel_(std::move(channel)), player_(player), pid_(pid) {}
  std::unique_ptr<AudioSessionControl2> QueryControl2() override {
    return std::make_unique<BridgeControl2>(pid_);
  }
  std::unique_ptr<SimpleAudioVolume> QuerySimpleAudioVolume() override {
    return std::make_unique<BridgeVolume>(channel_, player_);
  }

 private:
  ChannelPtr channel_;
  uint32_t player_, pid_;
};

// The players are filtered once, at construction, so an index below GetCount stays valid for the
// life of the enumerator.
class BridgeAudioSessionEnumerator : public AudioSessionEnumerator {
 public:
  explicit BridgeAudioSessionEnumerator(ChannelPtr channel) : channel_(std::move(channel)) {
    const bc::State desktop = channel_->Desktop();
    for (const bc::Player& p : desktop.players)
      if ((p.flags & bc::kPlayerHasMixer) != 0 && p.pid != 0 && p.pid != channel_->game_pid())
        streams_.push_back({p.id, p.pid});
  }
  int32_t GetCount() override { return static_cast<int32_t>(streams_.size()); }
  std::unique_ptr<AudioSession> GetSession(int32_t index) override {
    if (index < 0 || static_cast<size_t>(index) >= streams_.size())
      throw PlatformError(kErrorInvalidArgument);
    return std::make_unique<BridgeAudioSession>(channel_, streams_[index].first,
                                                streams_[index].second);
  }

 private:
  ChannelPtr channel_;
  std::vector<std::pair<uint32_t, uint32_t>> streams_;  // player id, pid
};

class BridgeAudioSessionManager : public AudioSessionManager {
 public:
  explicit BridgeAudioSessionManager(ChannelPtr channel) : channel_(std::move(channel)) {}
  std::unique_ptr<AudioSessionEnumerator> GetSessionEnumerator() override {
    return std::make_unique<BridgeAudioSessionEnumerator>(channel_);
  }

 private:
  ChannelPtr channel_;
};

class BridgeAudioDevice : public AudioDevice {
 public:
  explicit BridgeAudioDevice(ChannelPtr channel) : channel_(std::move(channel)) {}
  std::unique_ptr<AudioSessionManager> ActivateSessionManager() override {
    channel_->CheckConnected();
    return std::make_unique<BridgeAudioSessionManager>(channel_);
  }

 private:
  ChannelPtr channel_;
};

class BridgeDeviceEnumerator : public DeviceEnumerator {
 public:
  explicit BridgeDeviceEnumerator(ChannelPtr channel) : channel_(std::move(channel)) {}
  // No sound server: as a system without a playback device answers.
  std::unique_ptr<AudioDevice> GetDefaultRenderEndpoint() override {
    if ((channel_->Desktop().flags & bc::kDesktopHasMixer) == 0)
      throw PlatformError(kErrorNotFound);
    return std::make_unique<BridgeAudioDevice>(channel_);
  }

 private:
  ChannelPtr channel_;
};

}  // namespace

// --- The client ------------------------------------------------------------------------------

BridgeClient::BridgeClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

BridgeClient::~BridgeClient() {
  Stop();
}

// One deadline covers connecting, greeting and the first desktop, so a slow connection leaves less
// time for the rest. Listening comes first, because the bridge must be told the port.
std::unique_ptr<BridgeClient> BridgeClient::Start(const BridgeStartOptions& options) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connect_bound_ms);
  bridge_os::Listener listener = bridge_os::ListenOnLoopback();
  // Closes the listener on every early exit. It refers to the handle itself, so the explicit close
  // further down, which sets kNoSocket, keeps the old number from being closed again.
  struct CloseListener {
    bridge_os::SocketHandle& socket;
    ~CloseListener() {
      bridge_os::Close(socket);
      socket = bridge_os::kNoSocket;
    }
  } close_listener{listener.socket};

  bc::Token token;
  bridge_os::RandomBytes(token.data(), token.size());
  uint32_t pid = 0;
  // A caller's own launch function gets the port and token directly. No process id is known then,
  // so pid stays 0 and the check for an early exit is skipped.
  if (options.launch) {
    options.launch(listener.port, token);
  } else {
    pid = bridge_os::StartProgram(options.program,
                                  {{bc::kPortVariable, std::to_string(listener.port)},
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

  bridge_os::SocketHandle socket = bridge_os::kNoSocket;
  while (socket == bridge_os::kNoSocket) {
    if (options.cut_short && options.cut_short()) throw PlatformError(kErrorCancelled);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (options.log) options.log("carvox: carvox-bridge did not connect in time");
      throw PlatformError(kErrorTimeout);
    }
    // Lets a bridge that fails at its start be reported at once instead of after the whole
    // deadline.
    if (pid != 0 && !bridge_os::ProgramRuns(pid)) {
      if (options.log) options.log("carvox: carvox-bridge ended before it connected");
      throw PlatformError(kErrorBridgeGone);
    }
    socket = bridge_os::AcceptOne(listener, kSliceMs);
    // A peer from elsewhere is dropped and the wait goes on, still bound by the same deadline.
    if (socket != bridge_os::kNoSocket && !bridge_os::PeerIsLoopback(socket)) {
      bridge_os::Close(socket);
      socket = bridge_os::kNoSocket;
    }
  }
  // One connection only: nobody else gets to try a token.
  bridge_os::Close(listener.socket);
  listener.socket = bridge_os::kNoSocket;

  auto channel = std::make_shared<Channel>(socket, pid, options);
  channel->expected_token = token;
  channel->Greet(deadline);
  channel->StartReader();
  std::unique_ptr<BridgeClient> client(new BridgeClient(channel));
  // Disarmed only once the client exists. If the wait below throws, the client's destructor runs
  // Stop, which joins the reader and ends the bridge.
  end_on_failure.armed = false;  // the client's Stop ends it from here on
  channel->AwaitFirstState(deadline);
  return client;
}

SessionManagerPtr BridgeClient::Manager() {
  channel_->CheckConnected();
  return std::make_unique<BridgeManager>(channel_);
}

std::unique_ptr<DeviceEnumerator> BridgeClient::Enumerator() {
  channel_->CheckConnected();
  return std::make_unique<BridgeDeviceEnumerator>(channel_);
}

// Gives the player's app id in place of a file path, taking the first player with that process. Id
// 0 matches nothing, because players without a known process carry it.
std::u16string BridgeClient::ProcessImagePath(uint32_t process_id) {
  const bc::State desktop = channel_->Desktop();
  for (const bc::Player& p : desktop.players)
    if (p.pid == process_id && process_id != 0) return FromUtf8(p.app_id);
  throw PlatformError(kErrorNotFound);
}

uint32_t BridgeClient::GameProcessId() const {
  return channel_->game_pid();
}

bool BridgeClient::Connected() const {
  return channel_->Connected();
}

void BridgeClient::Stop() {
  channel_->Stop();
}

}  // namespace carvox::platform
