// Placeholder until the imaging stand-in exists: nothing decodes or encodes.
#include "platform/imaging.h"
#include "platform/sim/sim_internal.h"

namespace carvox::sim {
void ResetImagingDesktop() {}
}  // namespace carvox::sim

namespace carvox::platform {

std::unique_ptr<ImageFrame> OpenImageFile(const std::u16string&) {
  throw PlatformError(kErrorNotImplemented);
}
void WriteBgraPng(const std::u16string&, uint32_t, uint32_t, const uint8_t*, size_t) {
  throw PlatformError(kErrorNotImplemented);
}

}  // namespace carvox::platform
