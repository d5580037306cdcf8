// The media worker's thread body. Worker thread.
#pragma once

namespace carvox {

// Runs until the stop flag is seen; never throws.
void RunMediaWorker();

}  // namespace carvox
