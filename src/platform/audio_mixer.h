// The audio sessions of the default playback device, their processes and levels.
// Worker thread only, inside its multithreaded apartment. Objects mirror the Core Audio
// interfaces one to one; every call reports failure by throwing PlatformError, and no object
// a call returns is ever null.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform_error.h"

namespace carvox::platform {

class SimpleAudioVolume {
 public:
  virtual ~SimpleAudioVolume() = default;
  virtual void SetMasterVolume(float level) = 0;  // 0.0 .. 1.0
  virtual float GetMasterVolume() = 0;
};

class AudioSessionControl2 {
 public:
  virtual ~AudioSessionControl2() = default;
  virtual uint32_t GetProcessId() = 0;
};

// One audio session as the enumerator gives it; the two queries are QueryInterface.
class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual std::unique_ptr<AudioSessionControl2> QueryControl2() = 0;
  virtual std::unique_ptr<SimpleAudioVolume> QuerySimpleAudioVolume() = 0;
};

class AudioSessionEnumerator {
 public:
  virtual ~AudioSessionEnumerator() = default;
  virtual int32_t GetCount() = 0;
  virtual std::unique_ptr<AudioSession> GetSession(int32_t index) = 0;
};

class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual std::unique_ptr<AudioSessionEnumerator> GetSessionEnumerator() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Activate for IAudioSessionManager2.
  virtual std::unique_ptr<AudioSessionManager> ActivateSessionManager() = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // GetDefaultAudioEndpoint(eRender, eMultimedia).
  virtual std::unique_ptr<AudioDevice> GetDefaultRenderEndpoint() = 0;
};

// CoCreateInstance of the MMDevice enumerator.
std::unique_ptr<DeviceEnumerator> CreateDeviceEnumerator();

// OpenProcess (limited query rights), QueryFullProcessImageNameW into 260 units, CloseHandle.
std::u16string QueryProcessImagePath(uint32_t process_id);

uint32_t CurrentProcessId();

}  // namespace carvox::platform
