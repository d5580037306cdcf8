// Processes for the mixer on Windows (see processes_win.h). Main thread.
#if defined(_WIN32)
#include "kerosene/processes_win.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace kerosene {
namespace {

// How long an ended process may take to go; ending is asked of the system, so this is only
// a bound against a stuck one.
constexpr DWORD kEndMs = 5000;

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string Reason(const char* what, const std::u16string& path, DWORD error) {
  std::string narrow;
  for (char16_t c : path) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return std::string(what) + " " + narrow + " (error " + std::to_string(error) + ")";
}

std::vector<char> Contents(const std::u16string& path) {
  std::vector<char> bytes;
  HANDLE file =
      CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (64 << 20)) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
        read != bytes.size()) {
      bytes.clear();
    }
  }
  CloseHandle(file);
  return bytes;
}

bool SameBytes(const std::u16string& a, const std::u16string& b) {
  std::vector<char> first = Contents(a);
  return !first.empty() && first == Contents(b);
}

// Every folder on the way to the file, from the drive down.
bool MakeFolders(const std::u16string& file) {
  for (size_t at = file.find_first_of(u"\\/", 3); at != std::u16string::npos;
       at = file.find_first_of(u"\\/", at + 1)) {
    std::u16string folder = file.substr(0, at);
    if (!CreateDirectoryW(Wide(folder), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return true;
}

// An ended process can still be opened by its id for a while (under Wine about half a second
// after the last handle closed); wait until the mixer can no longer name it, as after a
// "process remove" on Linux.
void WaitUntilGone(uint32_t id, ULONGLONG deadline) {
  for (;;) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) return;
    CloseHandle(process);
    if (GetTickCount64() >= deadline) return;
    Sleep(10);
  }
}

}  // namespace

std::u16string IdleProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return u"kerosene-idle.exe";
    if (length < buffer.size()) {
      std::u16string path(reinterpret_cast<const char16_t*>(buffer.data()), length);
      size_t slash = path.find_last_of(u"\\/");
      return (slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1)) +
             u"kerosene-idle.exe";
    }
    buffer.resize(buffer.size() * 2);
  }
}

IdleProcesses::IdleProcesses() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return;
  }
  job_ = job;
}

IdleProcesses::~IdleProcesses() {
  EndAll();
  if (job_ != nullptr) CloseHandle(job_);
}

bool IdleProcesses::Start(uint32_t label, const std::u16string& image_path, std::string* error) {
  End(label);
  if (image_path.size() < 4 || image_path[1] != u':') {
    *error = Reason("a process image needs a full path with a drive, not", image_path, 0);
    return false;
  }
  if (!MakeFolders(image_path)) {
    *error = Reason("cannot make the folders of", image_path, GetLastError());
    return false;
  }
  // A copy left by an earlier run is overwritten. A copy that another run is running cannot
  // be, and needs not: the same program is already there.
  if (!CopyFileW(Wide(IdleProgramPath()), Wide(image_path), FALSE) &&
      !SameBytes(IdleProgramPath(), image_path)) {
    *error = Reason("cannot copy the idle program to", image_path, GetLastError());
    return false;
  }
  std::u16string command = u"\"" + image_path + u"\" ";
  for (char c : std::to_string(GetCurrentProcessId())) command += static_cast<char16_t>(c);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that it never runs outside it. Without a console:
  // under Wine a console of its own is a console host process beside it, which can stay
  // after the process is ended and then keeps Wine's server and services up.
  if (!CreateProcessW(Wide(image_path), reinterpret_cast<wchar_t*>(command.data()), nullptr,
                      nullptr, FALSE, DETACHED_PROCESS | CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &info)) {
    *error = Reason("cannot start", image_path, GetLastError());
    return false;
  }
  if ((job_ != nullptr && !AssignProcessToJobObject(job_, info.hProcess)) ||
      ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    *error = Reason("cannot run", image_path, GetLastError());
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, kEndMs);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return false;
  }
  CloseHandle(info.hThread);
  running_[label] = Running{info.hProcess, info.dwProcessId};
  return true;
}

void IdleProcesses::End(uint32_t label) {
  auto it = running_.find(label);
  if (it == running_.end()) return;
  const ULONGLONG deadline = GetTickCount64() + kEndMs;
  HANDLE handle = it->second.handle;
  const uint32_t id = it->second.id;
  TerminateProcess(handle, 0);
  WaitForSingleObject(handle, kEndMs);
  CloseHandle(handle);
  running_.erase(it);
  WaitUntilGone(id, deadline);
}

void IdleProcesses::EndAll() {
  const ULONGLONG deadline = GetTickCount64() + kEndMs;
  std::vector<HANDLE> handles;
  std::vector<uint32_t> ids;
  for (auto& [label, running] : running_) {
    TerminateProcess(running.handle, 0);
    handles.push_back(running.handle);
    ids.push_back(running.id);
  }
  // One bound for all of them, not one each.
  for (size_t first = 0; first < handles.size(); first += MAXIMUM_WAIT_OBJECTS) {
    const size_t count = std::min<size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - first);
    WaitForMultipleObjects(static_cast<DWORD>(count), handles.data() + first, TRUE, kEndMs);
  }
  for (HANDLE handle : handles) CloseHandle(handle);
  running_.clear();
  for (uint32_t id : ids) WaitUntilGone(id, deadline);
}

uint32_t IdleProcesses::RealId(uint32_t label) const {
  auto it = running_.find(label);
  return it == running_.end() ? label : it->second.id;
}

}  // namespace kerosene
#endif  // _WIN32
