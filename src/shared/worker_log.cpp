// The worker's line for the host's log: one fixed buffer under a lock the game thread only
// tries, so it never waits for the worker. Plain globals with constant initialisation.
#include "shared/worker_log.h"

#include <mutex>

#include "shared/text.h"

namespace carvox {
namespace {

std::mutex line_lock;
char stored_line[kWorkerLogLineSize] = {};
bool line_pending = false;

}  // namespace

void PublishWorkerLogLine(const char* text) {
  std::lock_guard guard(line_lock);
  CopyText(stored_line, text);
  line_pending = true;
}

bool TakeWorkerLogLine(char (&out)[kWorkerLogLineSize]) {
  std::unique_lock guard(line_lock, std::try_to_lock);
  if (!guard.owns_lock() || !line_pending) return false;
  CopyText(out, stored_line);
  line_pending = false;
  return true;
}

void ClearWorkerLogLine() {
  std::lock_guard guard(line_lock);
  stored_line[0] = '\0';
  line_pending = false;
}

}  // namespace carvox
