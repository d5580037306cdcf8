// The procedurally drawn transport icons, written to the art folder. Worker thread.
#pragma once

namespace carvox {

void SynthesizeIcons();

}  // namespace carvox
