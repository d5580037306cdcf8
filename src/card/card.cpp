// Placeholder card: draws nothing yet.
#include "card/card.h"

#include <cstdio>

namespace carvox {

void DrawCard() {}

void FormatTime(int64_t ms, char (&out)[16]) {
  std::snprintf(out, sizeof out, "%lld", static_cast<long long>(ms));
}

}  // namespace carvox
