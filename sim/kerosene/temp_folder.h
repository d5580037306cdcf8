// The run's temp folder, in which the addon makes its art folder: made afresh, and handed to
// the addon through the environment it reads (TMPDIR on Linux, TMP and TEMP on Windows).
// Main thread, before the module loads.
#pragma once

#include <string>

namespace kerosene {

// A new folder in the system's temp directory whose name starts with prefix; its path with a
// trailing separator, or empty when none could be made.
std::string MakePrivateTempFolder(const std::string& prefix);
// Points the temp directory of this process (and so of the addon) at folder.
void UseTempFolder(const std::string& folder);

}  // namespace kerosene
