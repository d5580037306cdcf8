// Test-only access to the card's module state; production code never calls these. Game
// thread.
#pragma once

#include <cstdint>

namespace carvox {

// Icon textures not loaded, texture cache empty, the icon paths from IconPath: the card as at
// load.
void ResetCardForTest();

// Where the card reads the icon paths from; null puts IconPath back.
using IconPathSource = const char* (*)(int32_t index);
void SetIconPathSourceForTest(IconPathSource source);

// The four icon texture ids (play, pause, previous, next), -2 until loaded.
const int32_t* IconTexturesForTest();

}  // namespace carvox
