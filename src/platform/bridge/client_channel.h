// The module's end of the channel to carvox-bridge once the bridge has proved its token:
// framing, the reader thread and its mirror of the desktop, requests answered by id, change
// events, and the client's lines. The seam's objects (bridge_client.cpp) are views over it.
// Worker thread; the reader thread ("carvox bridge") applies what the bridge sends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async_operation.h"
#include "platform/bridge/bridge_client.h"
#include "platform/bridge/bridge_os.h"
#include "platform/bridge/line_outbox.h"

namespace carvox::platform {

enum class BridgeEvent { kCurrent, kSessions, kPlayback, kProperties, kTimeline };

// A connection the admission handed over: the bridge's, greeted and welcomed.
struct AdmittedBridge {
  bridge_os::SocketHandle socket = bridge_os::kNoSocket;
  uint32_t bridge_pid = 0;
  uint32_t game_pid = 0;
  std::vector<uint8_t> leftover;  // bytes read after the greeting
};

class BridgeClient::Channel : public std::enable_shared_from_this<BridgeClient::Channel> {
 public:
  using ReplyCallback = std::function<void(const bridge_channel::Reply*)>;

  // Takes the connection; `lines` carries the client's lines from here on.
  Channel(AdmittedBridge bridge, BridgeStartOptions options, std::shared_ptr<LineOutbox> lines);
  ~Channel();

  bool CutShort() const { return options_.cut_short && options_.cut_short(); }
  void StartReader();
  // Waits (bounded) for the first desktop, so the first cycle already sees the players.
  void AwaitFirstState(std::chrono::steady_clock::time_point deadline);
  void Stop();

  bool Connected();
  void CheckConnected() {
    if (!Connected()) throw PlatformError(kErrorBridgeGone);
  }
  // A copy of the mirrored desktop; throws when the connection is gone.
  bridge_channel::State Desktop();
  // The player's latest record, if the desktop still lists it; throws when gone.
  std::optional<bridge_channel::Player> Find(uint32_t id);
  uint32_t game_pid() const { return bridge_.game_pid; }
  // How often the reader's wait has ended (data, the end, or the stop), for the tests.
  uint64_t reader_wakes() const { return reader_wakes_.load(); }

  // Sends the request; the callback gets its reply, or null when the channel ends first, on
  // the reader's thread or the caller's, never under the channel's lock.
  uint32_t Send(bridge_channel::Request request, ReplyCallback callback);
  void Forget(uint32_t id);
  // A request as an operation whose results `convert` makes of the reply.
  template <class T>
  AsyncOperationPtr<T> Operation(bridge_channel::Request request,
                                 std::function<T(const bridge_channel::Reply&)> convert);
  // A request waited for here, as the mixer's synchronous calls need; throws on a failed reply.
  bridge_channel::Reply Call(bridge_channel::Request request);

  int64_t AddHandler(BridgeEvent kind, uint32_t player, EventHandler handler);
  // Returns once the handler cannot run any more (at once from within a handler).
  void RemoveHandler(int64_t token);

 private:
  struct HandlerEntry {
    int64_t token;
    BridgeEvent kind;
    uint32_t player;  // 0 for the manager's events
    EventHandler handler;
  };

  void ReadLoop();
  bool Feed(const uint8_t* data, size_t size);
  bool Handle(bridge_channel::Message& message);
  void TakeState(bridge_channel::State state);
  void Raise(const std::vector<std::pair<BridgeEvent, uint32_t>>& events);
  void MarkBroken();
  void Log(std::string line) { lines_->Post(std::move(line)); }

  const AdmittedBridge bridge_;
  const BridgeStartOptions options_;
  const std::shared_ptr<LineOutbox> lines_;
  bridge_os::WakeHandle wake_ = bridge_os::kNoWake;

  std::mutex lock_;
  std::condition_variable state_arrived_;
  bool connected_ = true;
  bool have_state_ = false;
  bridge_channel::State state_;
  std::map<uint32_t, ReplyCallback> pending_;
  uint32_t next_id_ = 1;

  std::mutex send_lock_;

  std::mutex handler_lock_;
  std::vector<HandlerEntry> handlers_;
  int64_t next_token_ = 1;
  // Held while handlers run, never with another lock: a remove takes it to know they are done.
  std::mutex delivering_;
  std::atomic<std::thread::id> delivering_thread_{};

  bridge_channel::FrameReader frames_;
  NoticeGate notices_;  // the reader's alone
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> reader_wakes_{0};
  bool stopped_ = false;
  std::thread reader_;
};

template <class T>
AsyncOperationPtr<T> BridgeClient::Channel::Operation(
    bridge_channel::Request request, std::function<T(const bridge_channel::Reply&)> convert) {
  auto state = std::make_shared<OperationState<T>>();
  const uint32_t id = Send(request, [state, convert](const bridge_channel::Reply* reply) {
    if (reply == nullptr) return state->Finish(AsyncStatus::kError, kErrorBridgeGone);
    if (reply->code != 0) return state->Finish(AsyncStatus::kError, reply->code);
    try {
      state->Complete(convert(*reply));
    } catch (const PlatformError& error) {
      state->Finish(AsyncStatus::kError, error.code());
    }
  });
  if (id != 0) {
    std::weak_ptr<Channel> weak = shared_from_this();
    std::lock_guard guard(state->lock);
    if (state->status == AsyncStatus::kStarted)
      state->on_cancel = [weak, id] {
        if (auto channel = weak.lock()) channel->Forget(id);
      };
  }
  return std::make_unique<platform::Operation<T>>(std::move(state));
}

}  // namespace carvox::platform
