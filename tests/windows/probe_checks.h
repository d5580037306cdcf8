// For the Wine probe programs (the smoke host, the unload probe): their checked lines and the
// path of a file beside the program. Main thread.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace carvox_probe {

inline int failures = 0;

// One line a check, flushed at once, so a crash under Wine still shows how far it got.
inline void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

inline std::wstring BesideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.resize(folder.find_last_of(L'\\') + 1);
  return folder + name;
}

}  // namespace carvox_probe
