// What a scenario step turns into: an action to run at its time, or a check that an
// "expect" step asks about. Main thread.
#pragma once

#include <functional>
#include <string>

namespace kerosene {

using Action = std::function<void()>;

struct Check {
  // How many times the thing happened so far (notices, logs, requests), or 1 or 0 for a
  // state that holds or not.
  std::function<int()> count;
  // What the run shows instead, for the failure message.
  std::function<std::string()> got;
  bool countable = false;  // "times N" makes sense
};

}  // namespace kerosene
