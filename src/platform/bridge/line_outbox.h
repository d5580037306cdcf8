// The bridge client's lines on their way to the game's error stream: a bounded queue written
// out by a thread of its own, so that a stream nobody reads stalls no thread the shutdown
// joins; and a gate that lets the same kind of notice through at most once in a while, with a
// count of those it held back. Any thread posts; the outbox's thread writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace carvox::platform {

// Which notices pass: per kind (the text without its digits, so counts and ids do not make a
// new kind) at most one in each window, and at most kNoticesPerWindow kinds in all.
class NoticeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr size_t kNoticesPerWindow = 8;

  // The lines to write for a notice that came now: none while it is held back; the notice,
  // after a line that counts what the last window held back, when it passes.
  std::vector<std::string> Take(const std::string& text, Clock::time_point now);
  // The count of what is held back so far, as a line; empty when nothing is.
  std::string HeldBackLine();

  static std::string KindOf(const std::string& text);

 private:
  Clock::time_point window_start_{};
  bool started_ = false;
  std::vector<std::string> kinds_;  // those passed in this window
  uint64_t held_back_ = 0;
};

class LineOutbox {
 public:
  static constexpr size_t kMostQueued = 64;

  explicit LineOutbox(std::function<void(const std::string&)> write);
  ~LineOutbox();  // Close(0)
  LineOutbox(const LineOutbox&) = delete;
  LineOutbox& operator=(const LineOutbox&) = delete;

  // Never waits for the writing: a line that finds the queue full is only counted.
  void Post(std::string line);
  // Waits up to bound_ms for the queued lines to be written; a writer still stuck in a write
  // then is left to end by itself (the module stays loaded for it).
  void Close(uint32_t bound_ms);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace carvox::platform
