// The now-playing card over the game picture. Game thread, once per frame.
#pragma once

#include <cstdint>

namespace carvox {

void DrawCard();
// "m:ss" below an hour, "h:mm:ss" from then on, cut to the 16-byte buffer.
void FormatTime(int64_t ms, char (&out)[16]);

}  // namespace carvox
