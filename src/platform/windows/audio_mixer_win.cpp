// Core Audio and process names behind audio_mixer.h. Worker thread, inside its COM apartment.
// Covers: the default render endpoint for multimedia, its session enumerator, each session's
// process id and simple volume, a process's image path, the own process id. Leaves out:
// volume-change events, other endpoints and roles, the endpoint's master volume.
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include "platform/audio_mixer.h"
#include "platform/windows/com_ptr.h"

namespace carvox::platform {
namespace {

using win::Check;
using win::CheckObject;
using win::ComPtr;
using win::Win32ErrorCode;

// Holds one session's volume object. Like the other wrappers here, it owns its own COM reference
// and keeps no pointer to the wrapper that made it, so it stays usable after that one is
// destroyed. Failed HRESULTs leave as PlatformError.
class WinSimpleAudioVolume final : public SimpleAudioVolume {
 public:
  explicit WinSimpleAudioVolume(ComPtr<ISimpleAudioVolume> volume) : volume_(std::move(volume)) {}
  // The level runs from 0.0 to 1.0, and a value outside that range comes back as a failure and
  // throws. The null event context means that volume listeners get no id telling them who made the
  // change.
  void SetMasterVolume(float level) override { Check(volume_->SetMasterVolume(level, nullptr)); }
  float GetMasterVolume() override {
    float level = 0.0f;
    Check(volume_->GetMasterVolume(&level));
    return level;
  }

 private:
  ComPtr<ISimpleAudioVolume> volume_;
};

class WinAudioSessionControl2 final : public AudioSessionControl2 {
 public:
  explicit WinAudioSessionControl2(ComPtr<IAudioSessionControl2> control)
      : control_(std::move(control)) {}
  uint32_t GetProcessId() override {
    DWORD process_id = 0;
    // AUDCLNT_S_NO_SINGLE_PROCESS is a success: the id is then one of its processes.
    Check(control_->GetProcessId(&process_id));
    return process_id;
  }

 private:
  ComPtr<IAudioSessionControl2> control_;
};

class WinAudioSession final : public AudioSession {
 public:
  explicit WinAudioSession(ComPtr<IAudioSessionControl> control) : control_(std::move(control)) {}
  std::unique_ptr<AudioSessionControl2> QueryControl2() override {
    ComPtr<IAudioSessionControl2> control2;
    // CheckObject takes control2 by reference and so tests it after QueryInterface has filled it.
    // The reference that QueryInterface adds is the one control2 releases.
    CheckObject(control_->QueryInterface(__uuidof(IAudioSessionControl2), control2.put_void()),
                control2);
    return std::make_unique<WinAudioSessionControl2>(std::move(control2));
  }
  std::unique_ptr<SimpleAudioVolume> QuerySimpleAudioVolume() override {
    ComPtr<ISimpleAudioVolume> volume;
    // Asking the session's own control for this interface ties the volume to that session, not to
    // the whole endpoint.
    CheckObject(control_->QueryInterface(__uuidof(ISimpleAudioVolume), volume.put_void()), volume);
    return std::make_unique<WinSimpleAudioVolume>(std::move(volume));
  }

 private:
  ComPtr<IAudioSessionControl> control_;
};

class WinAudioSessionEnumerator final : public AudioSessionEnumerator {
 public:
  explicit WinAudioSessionEnumerator(ComPtr<IAudioSessionEnumerator> sessions)
      : sessions_(std::move(sessions)) {}
  int32_t GetCount() override {
    int count = 0;
    Check(sessions_->GetCount(&count));
    return count;
  }
  // Valid indexes run from 0 to GetCount() - 1, so a count of 3 allows 0, 1 and 2. Another index
  // fails in the system call and throws.
  std::unique_ptr<AudioSession> GetSession(int32_t index) override {
    ComPtr<IAudioSessionControl> control;
    CheckObject(sessions_->GetSession(index, control.put()), control);
    return std::make_unique<WinAudioSession>(std::move(control));
  }

 private:
  ComPtr<IAudioSessionEnumerator> sessions_;
};

class WinAudioSessionManager final : public AudioSessionManager {
 public:
  explicit WinAudioSessionManager(ComPtr<IAudioSessionManager2> manager)
      : manager_(std::move(manager)) {}
  std::unique_ptr<AudioSessionEnumerator> GetSessionEnumerator() override {
    ComPtr<IAudioSessionEnumerator> sessions;
    CheckObject(manager_->GetSessionEnumerator(sessions.put()), sessions);
    return std::make_unique<WinAudioSessionEnumerator>(std::move(sessions));
  }

 private:
  ComPtr<IAudioSessionManager2> manager_;
};

class WinAudioDevice final : public AudioDevice {
 public:
  explicit WinAudioDevice(ComPtr<IMMDevice> device) : device_(std::move(device)) {}
  std::unique_ptr<AudioSessionManager> ActivateSessionManager() override {
    ComPtr<IAudioSessionManager2> manager;
    CheckObject(
        device_->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, manager.put_void()),
        manager);
    return std::make_unique<WinAudioSessionManager>(std::move(manager));
  }

 private:
  ComPtr<IMMDevice> device_;
};

class WinDeviceEnumerator final : public DeviceEnumerator {
 public:
  explicit WinDeviceEnumerator(ComPtr<IMMDeviceEnumerator> enumerator)
      : enumerator_(std::move(enumerator)) {}
  std::unique_ptr<AudioDevice> GetDefaultRenderEndpoint() override {
    ComPtr<IMMDevice> device;
    // Without an active render device this call fails, so the caller gets a PlatformError and
    // never a null device. The result is the default at this moment; following a later change of
    // default takes another call.
    CheckObject(enumerator_->GetDefaultAudioEndpoint(eRender, eMultimedia, device.put()), device);
    return std::make_unique<WinAudioDevice>(std::move(device));
  }

 private:
  ComPtr<IMMDeviceEnumerator> enumerator_;
};

}  // namespace

// The calling thread must have entered its COM apartment first, or CoCreateInstance fails and this
// throws.
std::unique_ptr<DeviceEnumerator> CreateDeviceEnumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  CheckObject(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                               __uuidof(IMMDeviceEnumerator), enumerator.put_void()),
              enumerator);
  return std::make_unique<WinDeviceEnumerator>(std::move(enumerator));
}

std::u16string QueryProcessImagePath(uint32_t process_id) {
  // The limited query right is enough for the image name and is granted for more processes than
  // the full query right. A refusal, error 5, is thrown as 0x80070005.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) throw PlatformError(Win32ErrorCode(GetLastError()));
  wchar_t buffer[MAX_PATH];
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator: 8
  // for C:\a.exe. A path that does not fit fails the call and throws instead of being cut short.
  DWORD length = MAX_PATH;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &length);
  // Read before CloseHandle, which may overwrite the thread's last error. Closing ahead of the
  // throw keeps the handle from leaking on failure.
  DWORD error = GetLastError();
  CloseHandle(process);
  if (!ok) throw PlatformError(Win32ErrorCode(error));
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), length);
}

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace carvox::platform
