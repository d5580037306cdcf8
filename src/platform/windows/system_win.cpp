// Win32 system services behind system.h. Either thread; EnumerateOwnWindows on the game thread.
// Covers: tick count, precise time, sleeping, thread names, the worker's MTA, temp folder and
// files, the own process's windows, exports of loaded modules, UTF-8 conversion. Leaves out: long
// paths (the temp folder keeps to 260 units, as the art folder's names are short).
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/system.h"
#include "platform/windows/com_ptr.h"

namespace carvox::platform {
namespace {

using win::Win32ErrorCode;

uint32_t LastErrorCode() {
  return Win32ErrorCode(GetLastError());
}

const wchar_t* Wide(const std::u16string& text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A handle closed on every path, exceptions included, by the call that matches its kind.
template <BOOL(WINAPI* Close)(HANDLE)>
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) Close(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};
using FileHandle = OwnedHandle<CloseHandle>;
using FindHandle = OwnedHandle<FindClose>;

struct WindowSearch {
  DWORD process_id;
  WindowVisitor visitor;
  void* context;
};

BOOL CALLBACK VisitWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->process_id || !IsWindowVisible(window)) return TRUE;
  RECT client{};
  if (!GetClientRect(window, &client)) return TRUE;
  search->visitor(search->context, static_cast<int32_t>(client.right - client.left),
                  static_cast<int32_t>(client.bottom - client.top));
  return TRUE;
}

}  // namespace

uint64_t TickCount64() {
  return GetTickCount64();
}

int64_t PreciseSystemTime() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                              now.dwLowDateTime);
}

void SleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

namespace {

// The worker's wake-up: a flag that a signal sets and the wait takes, slept on with
// WaitOnAddress. A signal is one atomic exchange and, when it set the flag, one
// WakeByAddressSingle: no lock of ours, nothing to make or close, and the waiting worker wakes
// at once (mingw's std::binary_semaphore sleeps in slices there, and an event costs a trip
// through the system's object manager).
std::atomic<LONG> wake_flag{0};
static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG));

}  // namespace

void SignalWorkerWake() noexcept {
  if (wake_flag.exchange(1) == 0) WakeByAddressSingle(&wake_flag);
}

bool WaitForWorkerWake(uint32_t timeout_ms) noexcept {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (wake_flag.exchange(0) != 0) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // Returns at once if the flag is no longer unset; a spurious return just loops.
    LONG unset = 0;
    WaitOnAddress(&wake_flag, &unset, sizeof unset, static_cast<DWORD>(deadline - now));
  }
}

bool KeepModuleLoaded(const void* address) noexcept {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(address), &module) != 0;
}

uint32_t EnterWorkerApartment() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE: the thread was already in the MTA, which still needs its CoUninitialize.
  return SUCCEEDED(hr) ? 0 : static_cast<uint32_t>(hr);
}

void LeaveWorkerApartment() {
  CoUninitialize();
}

std::u16string TempDirectory() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, buffer);
  if (length == 0) throw PlatformError(LastErrorCode());
  // A longer path reports the size it would need, and the buffer holds none of it.
  if (length >= MAX_PATH) throw PlatformError(kErrorFail);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), length);
}

void CreateFolder(const std::u16string& path) {
  if (!CreateDirectoryW(Wide(path), nullptr)) throw PlatformError(LastErrorCode());
}

std::vector<std::u16string> FindFiles(const std::u16string& folder, const std::u16string& prefix) {
  std::u16string pattern = folder;
  if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') pattern += u'\\';
  pattern += prefix;
  pattern += u'*';
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW entry{};
  FindHandle find(FindFirstFileW(Wide(pattern), &entry));
  if (find.get() == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return names;
    throw PlatformError(Win32ErrorCode(error));
  }
  do {
    const auto* name = reinterpret_cast<const char16_t*>(entry.cFileName);
    std::u16string_view view(name);
    if (view == u"." || view == u"..") continue;
    // The pattern also matches short 8.3 names; keep only real names with the prefix.
    if (view.substr(0, prefix.size()) != prefix) continue;
    names.emplace_back(view);
  } while (FindNextFileW(find.get(), &entry));
  return names;
}

void DeleteFileAt(const std::u16string& path) {
  if (!DeleteFileW(Wide(path))) throw PlatformError(LastErrorCode());
}

void WriteNewFile(const std::u16string& path, const uint8_t* data, size_t size) {
  if (size > MAXDWORD) throw PlatformError(kErrorInvalidArgument);
  FileHandle file(CreateFileW(Wide(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw PlatformError(LastErrorCode());
  DWORD written = 0;
  if (!WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr)) {
    throw PlatformError(LastErrorCode());
  }
  if (written != size) throw PlatformError(Win32ErrorCode(ERROR_DISK_FULL));
}

void EnumerateOwnWindows(WindowVisitor visitor, void* context) {
  WindowSearch search{GetCurrentProcessId(), visitor, context};
  EnumWindows(VisitWindow, reinterpret_cast<LPARAM>(&search));
}

void NameCurrentThread(const char16_t* name) noexcept {
  // Looked up at run time: Windows before 10 version 1607 has no thread descriptions.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  set_description(GetCurrentThread(), reinterpret_cast<const wchar_t*>(name));
}

void* LoadedModuleExport(const char* module, const char* name) {
  HMODULE handle = GetModuleHandleA(module);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(handle, name));
}

std::string ToUtf8(std::u16string_view text) {
  if (text.empty() || text.size() > 0x3FFFFFFF) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  int units = static_cast<int>(text.size());
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide, units, out.data(), bytes, nullptr, nullptr) != bytes) {
    return {};
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  int bytes = static_cast<int>(text.size());
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::u16string out(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, reinterpret_cast<wchar_t*>(out.data()),
                          units) != units) {
    return {};
  }
  return out;
}

}  // namespace carvox::platform
