// The switch of sim_real_desktop.h. Any thread.
#include <atomic>

#include "platform/sim/sim_real_desktop.h"

namespace carvox::sim {
namespace {

std::atomic<bool> real_desktop{false};

}  // namespace

void UseRealDesktop(bool on) {
  real_desktop.store(on);
}

bool RealDesktopInUse() {
  return real_desktop.load();
}

}  // namespace carvox::sim
