// This process's threads counted by their names in /proc/self/task, for tests that prove
// which threads the module starts and leaves. Header only, so the module tests, which link no
// core, can use it too. Any thread.
//
// A joined thread can still be listed in /proc for a moment after the join returns, under the
// name it had. The counts are exact right after a join all the same: the worker gives up its
// name as its last act (kWorkerThreadName), a thread that a test starts and joins does so too
// (GiveUpThreadName), and a nameless task is never counted. Every other thread has a name,
// inherited from the thread that started it.
#pragma once

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "addon/lifecycle.h"

namespace carvox_test {

inline std::string WorkerThreadName() {
  std::string name;
  for (const char16_t* c = carvox::kWorkerThreadName; *c != 0; ++c)
    name.push_back(static_cast<char>(*c));  // the name is ASCII
  return name;
}

// Calls visit(name) for each listed thread that still has a name.
template <class Visit>
void VisitNamedThreads(Visit visit) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A task that left between the listing and the read is no thread of ours any more.
    if (!std::getline(comm, name) || name.empty()) continue;
    visit(name);
  }
}

// Every thread that runs, the worker included.
inline int LiveThreads() {
  int count = 0;
  VisitNamedThreads([&](const std::string&) { ++count; });
  return count;
}

// Threads that carry the worker's name: running workers that have named themselves.
inline int WorkerThreads() {
  const std::string worker = WorkerThreadName();
  int count = 0;
  VisitNamedThreads([&](const std::string& name) { count += name == worker ? 1 : 0; });
  return count;
}

inline int ThreadsNamed(std::string_view wanted) {
  int count = 0;
  VisitNamedThreads([&](const std::string& name) { count += name == wanted ? 1 : 0; });
  return count;
}

// The last act of a thread that a test starts and joins, as the worker's is.
inline void GiveUpThreadName() {
  pthread_setname_np(pthread_self(), "");
}

}  // namespace carvox_test
