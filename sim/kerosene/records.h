// Records that a run keeps of what it saw, bounded so that a long soak's memory stays flat:
// how many there were, counts by text, and only the latest few in full. Main thread.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace kerosene {

// How many were added, and the latest N of them.
template <class T, size_t N = 64>
class Recent {
 public:
  void Add(T item) {
    ++total_;
    if (items_.size() == N) items_.pop_front();
    items_.push_back(std::move(item));
  }
  long long total() const { return total_; }
  const std::deque<T>& latest() const { return items_; }

 private:
  long long total_ = 0;
  std::deque<T> items_;
};

// Counts by key for up to a fixed number of distinct keys; any key beyond them is counted
// only in overflow(), so an addon that says something new every frame cannot grow it.
class Counts {
 public:
  static constexpr size_t kMaxKeys = 512;
  void Add(const std::string& key) {
    auto it = counts_.find(key);
    if (it != counts_.end()) {
      ++it->second;
    } else if (counts_.size() < kMaxKeys) {
      counts_.emplace(key, 1);
    } else {
      ++overflow_;
    }
  }
  int Count(const std::string& key) const {
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  int overflow() const { return overflow_; }

 private:
  std::map<std::string, int> counts_;
  int overflow_ = 0;
};

}  // namespace kerosene
