// The operating system's plain services: clocks, sleeping, the worker's COM apartment, the
// temp directory and files, the own process's windows, exports of loaded modules and text
// conversion. Either thread unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace carvox::platform {

// Milliseconds since the system started (GetTickCount64).
uint64_t TickCount64();
// 100 ns units since 1601-01-01 UTC (GetSystemTimePreciseAsFileTime).
int64_t PreciseSystemTime();
void SleepMs(uint32_t milliseconds);

// Names the calling thread for debuggers and crash reports; an empty name gives the name up.
// Best effort: a system without thread names (Windows before 10 1607) keeps the thread nameless.
// Linux keeps the first 15 bytes of the UTF-8 name.
void NameCurrentThread(const char16_t* name) noexcept;

// The worker's wake-up: a signal that any thread may set, a system's event handler among them,
// without waiting or taking a lock, and that wakes a waiting worker at once (on Windows a flag
// slept on with WaitOnAddress). Signals set before a wait wake that one wait.
void SignalWorkerWake() noexcept;
// Worker: waits up to timeout_ms for the signal and takes it; true when it came.
bool WaitForWorkerWake(uint32_t timeout_ms) noexcept;
// Keeps the module that holds address loaded for the rest of the process (Windows: the pin
// of GetModuleHandleEx; Linux: a dlopen with RTLD_NODELETE), so that a thread still running
// its code after shutdown finds it there. True when the module is kept.
bool KeepModuleLoaded(const void* address) noexcept;

// The worker's multithreaded COM apartment: 0 on success, else the failure code.
uint32_t EnterWorkerApartment();
void LeaveWorkerApartment();

// The separator of file paths: a backslash on Windows.
#if defined(_WIN32)
inline constexpr char16_t kPathSeparator = u'\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
#endif

// The temp directory, ending in the separator (GetTempPathW with 260 units).
std::u16string TempDirectory();
// Creates one folder; an existing folder is a failure with its code.
void CreateFolder(const std::u16string& path);
// Names (not paths) of the entries of folder whose names begin with prefix.
std::vector<std::u16string> FindFiles(const std::u16string& folder, const std::u16string& prefix);
void DeleteFileAt(const std::u16string& path);
// Creates or overwrites the file and writes all bytes with one write; a short write fails.
// Linux: only a new file, in a folder that is the user's alone (the art folder's names are new).
void WriteNewFile(const std::u16string& path, const uint8_t* data, size_t size);

// The own process's visible top-level windows whose client size can be read, in the order
// the system lists them. Game thread; allocates nothing.
using WindowVisitor = void (*)(void* context, int32_t client_width, int32_t client_height);
void EnumerateOwnWindows(WindowVisitor visitor, void* context);

// An export of a module that is already loaded, or null (GetModuleHandle, GetProcAddress).
void* LoadedModuleExport(const char* module, const char* name);

// UTF-16 to UTF-8 and back; an empty or unconvertible text gives an empty one.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace carvox::platform
