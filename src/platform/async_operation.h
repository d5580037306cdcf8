// The one shape of the asynchronous operations we serve ourselves (the bridge client's and the
// simulated desktop's): a state that whoever finishes the operation ends once, and the seam's
// AsyncOperation over it. No OS header. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/media_sessions.h"

namespace carvox::platform {

// What an operation and its finisher share; the finisher may end it after the operation
// object is gone, so both hold it by shared_ptr.
struct OperationCore {
  std::mutex lock;
  AsyncStatus status = AsyncStatus::kStarted;
  uint32_t error = 0;
  std::function<void()> handler;    // the caller's, held until it has run
  std::function<void()> on_cancel;  // takes the operation back from its finisher

  // Ends a running operation once and runs its handler outside the lock (the handler may
  // start the next operation).
  void Finish(AsyncStatus end, uint32_t code) {
    FinishWith(end, code, [] {});
  }

 protected:
  // As Finish, with `store` run under the lock only when this call ends the operation.
  template <class Store>
  void FinishWith(AsyncStatus end, uint32_t code, Store&& store) {
    std::function<void()> run;
    {
      std::lock_guard guard(lock);
      if (status != AsyncStatus::kStarted) return;
      status = end;
      error = code;
      store();
      run = std::move(handler);
      handler = nullptr;
      on_cancel = nullptr;
    }
    if (run) run();
  }
};

template <class T>
struct OperationState : OperationCore {
  std::optional<T> result;
  bool fetched = false;

  // Completes with the value, unless the operation ended before.
  void Complete(T value) {
    FinishWith(AsyncStatus::kCompleted, 0, [&] { result = std::move(value); });
  }
};

// Passes the caller's handler through unchanged; the stand-in's policy counts held handlers.
struct KeepHandler {
  static std::function<void()> Hold(std::function<void()> handler) { return handler; }
};

template <class T, class HandlerPolicy = KeepHandler>
class Operation : public AsyncOperation<T> {
 public:
  explicit Operation(std::shared_ptr<OperationState<T>> state) : state_(std::move(state)) {}

  AsyncStatus Status() override {
    std::lock_guard guard(state_->lock);
    return state_->status;
  }
  uint32_t ErrorCode() override {
    std::lock_guard guard(state_->lock);
    return state_->error;
  }
  void OnCompleted(std::function<void()> handler) override {
    {
      std::lock_guard guard(state_->lock);
      if (state_->status == AsyncStatus::kStarted) {
        state_->handler = HandlerPolicy::Hold(std::move(handler));
        return;
      }
    }
    handler();
  }
  T GetResults() override {
    std::lock_guard guard(state_->lock);
    if (state_->status == AsyncStatus::kError) throw PlatformError(state_->error);
    if (state_->status != AsyncStatus::kCompleted || state_->fetched || !state_->result)
      throw PlatformError(kErrorIllegalMethodCall);
    state_->fetched = true;
    T value = std::move(*state_->result);
    state_->result.reset();
    return value;
  }
  // The finisher's take-back runs outside the lock: it takes locks of its own.
  void Cancel() override {
    std::function<void()> take_back;
    {
      std::lock_guard guard(state_->lock);
      take_back = state_->on_cancel;
    }
    if (take_back) take_back();
    state_->Finish(AsyncStatus::kCanceled, kErrorCancelled);
  }

 private:
  std::shared_ptr<OperationState<T>> state_;
};

// An operation that has already completed with the value.
template <class T, class HandlerPolicy = KeepHandler>
AsyncOperationPtr<T> CompletedOperation(T value) {
  auto state = std::make_shared<OperationState<T>>();
  state->Complete(std::move(value));
  return std::make_unique<Operation<T, HandlerPolicy>>(std::move(state));
}

}  // namespace carvox::platform
