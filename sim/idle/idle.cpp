// The idle process that kerosene-sim starts for a scenario's "process add": copied to the
// scenario's image path and run from there, so that the system reports that path for its
// process id. It does nothing and ends with the program that started it (its process id is
// the one argument), or when that program ends it.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const auto parent = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, parent);
  if (handle == nullptr) return 1;
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  return 0;
}
