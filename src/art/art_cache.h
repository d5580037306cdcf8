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
// Frees the tables and the folder path when a worker ends; the next worker's
// PrepareArtFolder cleans the folder and starts them afresh anyway. The counter lives on.
void ReleaseArtCache();

}  // namespace carvox
