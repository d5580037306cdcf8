// The settings record itself. Game thread.
#include "game/settings.h"

namespace carvox {

Settings settings;

}  // namespace carvox
