// The art folder that PrepareArtFolder settled, shared by the cache and the icon synthesis.
// Worker thread.
#pragma once

#include <string>

namespace carvox {

// The temp directory plus "Carvox" and a separator, or empty while there is no cache.
const std::u16string& ArtFolder();

}  // namespace carvox
