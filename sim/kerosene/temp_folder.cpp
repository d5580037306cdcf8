// The run's temp folder (see temp_folder.h). Main thread.
#include "kerosene/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kerosene {

std::string MakePrivateTempFolder(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
#if defined(_WIN32)
  // No mkdtemp here: try names until one is new; create_directory is the atomic test.
  const unsigned long long seed = GetTickCount64() ^ (GetCurrentProcessId() * 2654435761ULL);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        base / (prefix + std::to_string((seed + attempt) % 1000000));
    if (std::filesystem::create_directory(folder, ec) && !ec) return folder.string() + "\\";
  }
  return {};
#else
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
#endif
}

void UseTempFolder(const std::string& folder) {
#if defined(_WIN32)
  // GetTempPathW reads TMP first, then TEMP.
  SetEnvironmentVariableA("TMP", folder.c_str());
  SetEnvironmentVariableA("TEMP", folder.c_str());
#else
  setenv("TMPDIR", folder.c_str(), 1);
#endif
}

}  // namespace kerosene
