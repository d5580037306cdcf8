// Test-only access to the artwork's module state. The module itself never calls these.
// Worker thread (or a test's only thread).
#pragma once

namespace carvox {

// Back to the state at module load: no art folder, counter 0, both tables empty, no icon
// paths and icons_ready clear.
void ResetArtForTesting();
// The icon half of ResetArtForTesting.
void ResetIconPathsForTesting();

}  // namespace carvox
