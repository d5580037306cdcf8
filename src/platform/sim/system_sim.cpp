// Linux stand-in for the system services: real clocks that tests can move or freeze, sleeping,
// thread names, temp directory and files; simulated windows, apartment and module lookup over
// dlopen. The fault table, call counts and clock offset that every stand-in shares live in
// desktop_sim.cpp. Either thread.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "platform/linux/errno_code.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_internal.h"
#include "platform/system.h"

namespace carvox::sim {
namespace {

struct Desktop {
  std::mutex lock;
  static constexpr int kMaxWindows = 64;
  SimWindow windows[kMaxWindows];
  bool window_used[kMaxWindows] = {};
  bool clock_frozen = false;
  int64_t frozen_tick_ms = 0;      // the real tick count when frozen
  int64_t frozen_system_time = 0;  // the real system time when frozen, 100 ns units
};

int64_t RealTickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t RealSystemTime() {
  constexpr int64_t kUnixEpochIn1601 = 116444736000000000;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochIn1601 + static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

Desktop& TheDesktop() {
  static Desktop* desktop = new Desktop();  // never destroyed: threads may outlive main
  return *desktop;
}

}  // namespace

int AddWindow(const SimWindow& window) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  for (int i = 0; i < Desktop::kMaxWindows; ++i) {
    if (!d.window_used[i]) {
      d.window_used[i] = true;
      d.windows[i] = window;
      return i;
    }
  }
  return -1;
}

void SetWindowSize(int id, int32_t client_width, int32_t client_height) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  if (id < 0 || id >= Desktop::kMaxWindows || !d.window_used[id]) return;
  d.windows[id].client_width = client_width;
  d.windows[id].client_height = client_height;
}

void RemoveWindow(int id) {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  if (id >= 0 && id < Desktop::kMaxWindows) d.window_used[id] = false;
}

void ClearWindows() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  for (bool& used : d.window_used) used = false;
}

void FreezeClock() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  d.clock_frozen = true;
  d.frozen_tick_ms = RealTickMs();
  d.frozen_system_time = RealSystemTime();
}

namespace {

uint64_t SimTickMs() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  const int64_t base = d.clock_frozen ? d.frozen_tick_ms : RealTickMs();
  return static_cast<uint64_t>(base + ClockOffsetMs());
}

int64_t SimSystemTime() {
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  const int64_t base = d.clock_frozen ? d.frozen_system_time : RealSystemTime();
  return base + ClockOffsetMs() * 10000;
}

}  // namespace

int OpenRegularFile(const char* path, int flags, unsigned mode) {
  // O_NONBLOCK: opening a FIFO waits for its other end without it; a regular file ignores it.
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

namespace {

// The folder itself, not a link in place of it: a trailing separator would make open follow one.
int OpenFolderNoFollow(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int OpenOwnFolder(const std::string& folder, bool shared_ok) {
  int fd = OpenFolderNoFollow(folder);
  if (fd < 0) return -1;
  struct stat info {};
  const bool is_folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  const bool alone = is_folder && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
  // In a sticky folder of root's no other user can take away or rename what is ours.
  const bool shared = is_folder && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if (!alone && !(shared_ok && shared)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

int CreateOwnFile(const std::string& path, bool fresh) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return -1;
  }
  const int folder =
      OpenOwnFolder(slash == 0 ? std::string("/") : path.substr(0, slash), /*shared_ok=*/true);
  if (folder < 0) return -1;
  // O_NONBLOCK: a FIFO in place of the file fails at once instead of waiting for a reader.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (fresh ? O_EXCL : 0);
  const int fd = openat(folder, path.c_str() + slash + 1, flags, 0600);
  const int open_error = errno;
  close(folder);
  if (fd < 0) {
    errno = open_error;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Emptied only once it is known to be the user's own file under this one name, so a hard
  // link to another file is never cut short.
  if (info.st_uid != geteuid() || info.st_nlink != 1 || fchmod(fd, 0600) != 0 ||
      (!fresh && ftruncate(fd, 0) != 0)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

void ResetWindowDesktop() {
  ClearWindows();
  Desktop& d = TheDesktop();
  std::lock_guard guard(d.lock);
  d.clock_frozen = false;
}

}  // namespace carvox::sim

namespace carvox::platform {
namespace {

std::string NativePath(const std::u16string& path) {
  std::string bytes = ToUtf8(path);
  if (bytes.empty() && !path.empty()) throw PlatformError(kErrorInvalidArgument);
  return bytes;
}

}  // namespace

uint64_t TickCount64() {
  return sim::SimTickMs();
}

int64_t PreciseSystemTime() {
  return sim::SimSystemTime();
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {

// The worker's wake-up as an auto-reset event: `wake_set` says whether it is set, and only
// the call that sets it releases the semaphore, so its count never passes 1. Neither side
// takes a lock; libstdc++'s semaphore waits on a futex against the steady clock.
std::binary_semaphore wake{0};
std::atomic<bool> wake_set{false};

}  // namespace

void SignalWorkerWake() noexcept {
  if (!wake_set.exchange(true)) wake.release();
}

bool WaitForWorkerWake(uint32_t timeout_ms) noexcept {
  if (!wake.try_acquire_for(std::chrono::milliseconds(timeout_ms))) return false;
  wake_set.store(false);
  return true;
}

bool KeepModuleLoaded(const void* address) noexcept {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  // A second reference that is never given back, taken with RTLD_NODELETE: dlclose then
  // leaves the object mapped.
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) return true;
  // The program itself (a test that links the core) is never unloaded.
  char self[PATH_MAX];
  char named[PATH_MAX];
  return realpath("/proc/self/exe", self) != nullptr &&
         realpath(info.dli_fname, named) != nullptr && std::string(self) == named;
}

void NameCurrentThread(const char16_t* name) noexcept {
  // The kernel takes at most 15 bytes and refuses a longer name outright.
  try {
    std::string bytes = ToUtf8(name);
    if (bytes.size() > 15) bytes.resize(15);
    pthread_setname_np(pthread_self(), bytes.c_str());
  } catch (...) {
  }
}

uint32_t EnterWorkerApartment() {
  sim::NoteCall("System.EnterWorkerApartment");
  sim::Fault fault;
  if (sim::TakeFailure("System.EnterWorkerApartment", &fault)) return fault.code;
  return 0;
}

void LeaveWorkerApartment() {
  sim::NoteCall("System.LeaveWorkerApartment");
}

std::u16string TempDirectory() {
  sim::ThrowIfFault("System.TempDirectory");
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  // GetTempPathW fails for a path that does not fit its 260-unit buffer.
  std::u16string wide = FromUtf8(dir);
  if (wide.empty() || wide.size() >= 260) throw PlatformError(kErrorFail);
  return wide;
}

void CreateFolder(const std::u16string& path) {
  sim::ThrowIfFault("System.CreateFolder");
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  // The user's alone, as their temp folder is on Windows: the art tells what they listen to.
  if (mkdir(native.c_str(), 0700) == 0) return;
  const int error = errno;
  if (error != EEXIST) throw PlatformError(CodeFromErrno(error));
  // The default temp folder is every user's: another may have made this one first. Only a
  // real folder of the user's own that no one else may enter counts as "already there"; the
  // file calls below refuse any other, so the art cache gets no files this run.
  const int fd = sim::OpenOwnFolder(native, /*shared_ok=*/false);
  if (fd < 0) throw PlatformError(kErrorAccessDenied);
  close(fd);
  throw PlatformError(kErrorAlreadyExists);
}

std::vector<std::u16string> FindFiles(const std::u16string& folder, const std::u16string& prefix) {
  sim::ThrowIfFault("System.FindFiles");
  std::vector<std::u16string> names;
  const int fd = sim::OpenOwnFolder(NativePath(folder), /*shared_ok=*/true);
  if (fd < 0) throw PlatformError(CodeFromErrno(errno));
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    throw PlatformError(CodeFromErrno(error));
  }
  std::string native_prefix = ToUtf8(prefix);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, native_prefix.size(), native_prefix) == 0) names.push_back(FromUtf8(name));
  }
  closedir(dir);
  return names;
}

void DeleteFileAt(const std::u16string& path) {
  sim::ThrowIfFault("System.DeleteFileAt");
  const std::string native = NativePath(path);
  const size_t slash = native.rfind('/');
  if (slash == std::string::npos || slash + 1 == native.size()) {
    throw PlatformError(kErrorInvalidArgument);
  }
  const int folder = sim::OpenOwnFolder(slash == 0 ? std::string("/") : native.substr(0, slash),
                                        /*shared_ok=*/true);
  if (folder < 0) throw PlatformError(CodeFromErrno(errno));
  // unlinkat takes a link itself away, never the file it names.
  const int result = unlinkat(folder, native.c_str() + slash + 1, 0);
  const int error = errno;
  close(folder);
  if (result != 0) throw PlatformError(CodeFromErrno(error));
}

void WriteNewFile(const std::u16string& path, const uint8_t* data, size_t size) {
  sim::ThrowIfFault("System.WriteNewFile");
  // Every "art-" name is new: the clean-up at the worker's start took the old ones.
  int fd = sim::CreateOwnFile(NativePath(path), /*fresh=*/true);
  if (fd < 0) throw PlatformError(CodeFromErrno(errno));
  ssize_t written = size == 0 ? 0 : write(fd, data, size);
  int write_error = errno;
  close(fd);
  if (written < 0) throw PlatformError(CodeFromErrno(write_error));
  if (static_cast<size_t>(written) != size) throw PlatformError(kErrorDiskFull);
}

void EnumerateOwnWindows(WindowVisitor visitor, void* context) {
  // Copy under the lock into a fixed array, then call out without it; nothing allocates.
  struct Size {
    int32_t width;
    int32_t height;
  } found[sim::Desktop::kMaxWindows];
  int count = 0;
  {
    sim::Desktop& d = sim::TheDesktop();
    std::lock_guard guard(d.lock);
    for (int i = 0; i < sim::Desktop::kMaxWindows; ++i) {
      const sim::SimWindow& w = d.windows[i];
      if (!d.window_used[i] || !w.visible || !w.own_process || !w.client_readable) continue;
      found[count++] = {w.client_width, w.client_height};
    }
  }
  for (int i = 0; i < count; ++i) visitor(context, found[i].width, found[i].height);
}

void* LoadedModuleExport(const char* module, const char* name) {
  // Windows module names map to the stand-in's library: "ViceHook.dll" -> "libvicehook.so".
  std::string lib = "lib";
  for (const char* c = module; *c != '\0'; ++c) lib.push_back(static_cast<char>(std::tolower(*c)));
  if (lib.size() > 4 && lib.compare(lib.size() - 4, 4, ".dll") == 0) lib.resize(lib.size() - 4);
  lib += ".so";
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return symbol;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate half, replaced as WideCharToMultiByte does
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c = 0xFFFD;
    size_t length = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xF4) {
      size_t need = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
      if (i + need <= text.size()) {
        uint32_t value = b & (need == 2 ? 0x1F : (need == 3 ? 0x0F : 0x07));
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          uint8_t cont = static_cast<uint8_t>(text[i + k]);
          if ((cont & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          value = (value << 6) | (cont & 0x3F);
        }
        bool overlong = (need == 3 && value < 0x800) || (need == 4 && value < 0x10000);
        bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        if (ok && !overlong && !surrogate && value <= 0x10FFFF) {
          c = value;
          length = need;
        }
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));  // invalid bytes become U+FFFD, as on Windows
    }
    i += length;
  }
  return out;
}

}  // namespace carvox::platform
