// Placeholder artwork: no folder, no covers, no icons yet.
#include "art/art_cache.h"
#include "art/icon_paths.h"
#include "art/icons.h"

namespace carvox {

void PrepareArtFolder() {}
std::string FetchCover(platform::MediaProperties&, const std::string&) {
  return {};
}
std::string FetchBackdrop(const std::string&) {
  return {};
}
void SynthesizeIcons() {}
const char* IconPath(int32_t) {
  return "";
}

}  // namespace carvox
