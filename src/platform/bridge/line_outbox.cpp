// The bounded line queue and the notice gate of line_outbox.h. Any thread posts; the writer
// thread ("carvox lines", started by the first line) calls the caller's write function.
#include "platform/bridge/line_outbox.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/bridge/bridge_os.h"
#include "platform/system.h"

namespace carvox::platform {

std::string NoticeGate::KindOf(const std::string& text) {
  constexpr size_t kKindLength = 80;
  std::string kind;
  for (char c : text) {
    if (kind.size() == kKindLength) break;
    if (c < '0' || c > '9') kind.push_back(c);
  }
  return kind;
}

std::vector<std::string> NoticeGate::Take(const std::string& text, Clock::time_point now) {
  std::vector<std::string> lines;
  if (!started_ || now - window_start_ >= kWindow) {
    started_ = true;
    window_start_ = now;
    kinds_.clear();
  }
  const std::string kind = KindOf(text);
  bool seen = false;
  for (const std::string& k : kinds_) seen = seen || k == kind;
  if (seen || kinds_.size() >= kNoticesPerWindow) {
    ++held_back_;
    return lines;
  }
  kinds_.push_back(kind);
  if (std::string held = HeldBackLine(); !held.empty()) lines.push_back(std::move(held));
  lines.push_back(text);
  return lines;
}

std::string NoticeGate::HeldBackLine() {
  if (held_back_ == 0) return {};
  const std::string line =
      "carvox: " + std::to_string(held_back_) + " more notices from carvox-bridge were held back";
  held_back_ = 0;
  return line;
}

struct LineOutbox::Shared {
  std::function<void(const std::string&)> write;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> queue;
  uint64_t dropped = 0;
  bool closing = false;
  bool started = false;
  bool finished = false;
  std::thread writer;

  void Run() {
    NameCurrentThread(u"carvox lines");
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return closing || !queue.empty(); });
      if (queue.empty()) break;
      std::string line = std::move(queue.front());
      queue.pop_front();
      // The count of what found the queue full goes out as a line of its own, last.
      if (dropped > 0 && queue.empty())
        queue.push_back("carvox: " + std::to_string(std::exchange(dropped, 0)) +
                        " more lines were dropped");
      guard.unlock();
      write(line);
      guard.lock();
    }
    finished = true;
    changed.notify_all();
    NameCurrentThread(u"");  // last act, so a census right after the join no longer counts it
  }
};

LineOutbox::LineOutbox(std::function<void(const std::string&)> write)
    : shared_(std::make_shared<Shared>()) {
  shared_->write = std::move(write);
}

LineOutbox::~LineOutbox() {
  Close(0);
}

void LineOutbox::Post(std::string line) {
  if (!shared_->write) return;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->closing) return;
    if (shared_->queue.size() >= kMostQueued) {
      ++shared_->dropped;
      return;
    }
    shared_->queue.push_back(std::move(line));
    if (!shared_->started) {
      shared_->started = true;
      // The thread keeps the queue alive: it may outlive the outbox when a write hangs.
      shared_->writer = std::thread([shared = shared_] { shared->Run(); });
    }
  }
  shared_->changed.notify_all();
}

void LineOutbox::Close(uint32_t bound_ms) {
  std::thread writer;
  bool finished;
  {
    std::unique_lock guard(shared_->lock);
    shared_->closing = true;
    shared_->changed.notify_all();
    shared_->changed.wait_for(guard, std::chrono::milliseconds(bound_ms),
                              [&] { return shared_->finished || !shared_->started; });
    // What is still queued after the bound goes unwritten.
    if (!shared_->finished) shared_->queue.clear();
    finished = shared_->finished;
    writer = std::move(shared_->writer);
  }
  shared_->changed.notify_all();
  if (!writer.joinable()) return;
  if (finished) {
    writer.join();
  } else {
    bridge_os::PinModule();  // its code must stay mapped until the write returns
    writer.detach();
  }
}

}  // namespace carvox::platform
