// The art folder, the thumbnail download and the cover and backdrop tables. Worker thread.
#pragma once

#include <string>

#include "platform/media_sessions.h"

namespace carvox {

void PrepareArtFolder();
// Path of the cover for the track, or "". Platform failures (opening or reading the
// thumbnail) are thrown as PlatformError; the worker counts them as a try without cover.
std::string FetchCover(platform::MediaProperties& properties, const std::string& track_key);
// Path of the blurred backdrop made from the cover, or "". Never throws for image or file
// failures.
std::string FetchBackdrop(const std::string& cover);

}  // namespace carvox
