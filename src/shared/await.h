// Blocking waits on the system's asynchronous operations, bounded and cut short by a stop;
// here, below both media/ and art/, since both await.
// Worker thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media_sessions.h"
#include "platform/platform_error.h"

namespace carvox {

// A wait gives up after this long: an operation that never completes must not hold the
// worker, or a shutdown, for ever.
inline constexpr uint32_t kAwaitBoundMs = 5000;

// An await that a posted command cut short (ERROR_OPERATION_ABORTED).
inline constexpr uint32_t kErrorAwaitCutShort = platform::kErrorOperationAborted;

// While one lives on a thread, that thread's awaits also end, thrown as kErrorAwaitCutShort,
// as soon as the game side posts a command: the worker holds one around the art, which a
// cycle can do without, so that a slow thumbnail never holds a command back.
class CommandsCutAwaitsShort {
 public:
  CommandsCutAwaitsShort();
  ~CommandsCutAwaitsShort();
  CommandsCutAwaitsShort(const CommandsCutAwaitsShort&) = delete;
  CommandsCutAwaitsShort& operator=(const CommandsCutAwaitsShort&) = delete;

 private:
  bool outer_;
};

// True on a thread inside CommandsCutAwaitsShort while a command is posted.
bool AwaitCutShortByCommand();

// Signalled by a completion handler; shared, since the handler may run after the wait ended.
class AwaitSignal {
 public:
  AwaitSignal();
  ~AwaitSignal();
  void Signal();
  // True when signalled within timeout_ms.
  bool WaitFor(uint32_t timeout_ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Waits until the handler fired, the bound ran out, a stop was requested or (see above) a
// command was posted; true if fired.
bool WaitForCompletion(AwaitSignal& signal, uint32_t bound_ms);

// Waits for the operation and returns its results. A cancelled operation, an error, a wait
// that ran out and a stop requested meanwhile are all thrown as PlatformError.
template <class T>
T AwaitResult(platform::AsyncOperation<T>& operation, uint32_t bound_ms = kAwaitBoundMs) {
  using platform::AsyncStatus;
  if (operation.Status() == AsyncStatus::kStarted) {
    auto signal = std::make_shared<AwaitSignal>();
    operation.OnCompleted([signal] { signal->Signal(); });
    if (!WaitForCompletion(*signal, bound_ms) && operation.Status() == AsyncStatus::kStarted) {
      operation.Cancel();
      throw platform::PlatformError(AwaitCutShortByCommand() ? kErrorAwaitCutShort
                                                             : platform::kErrorTimeout);
    }
  }
  switch (operation.Status()) {
    case AsyncStatus::kCanceled:
      throw platform::PlatformError(platform::kErrorCancelled);
    case AsyncStatus::kError:
      throw platform::PlatformError(operation.ErrorCode());
    case AsyncStatus::kStarted:
      throw platform::PlatformError(platform::kErrorTimeout);
    case AsyncStatus::kCompleted:
      break;
  }
  return operation.GetResults();
}

}  // namespace carvox
