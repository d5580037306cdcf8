// The code of the PlatformError a call throws, for tests that compare failures by code. Any
// thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platform_error.h"

namespace carvox_test {

// 0 when the call returns; anything else than a PlatformError passes through.
inline uint32_t ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const carvox::platform::PlatformError& e) {
    return e.code();
  }
  return 0;
}

}  // namespace carvox_test
