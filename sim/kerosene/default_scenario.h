// The built-in scenario that kerosene-sim plays when it is given none. Main thread.
#pragma once

namespace kerosene {

extern const char kDefaultScenario[];

}  // namespace kerosene
