// The simulated desktop's mixer as Core Audio COM objects: the device enumerator's class
// object, the default playback device, its audio session manager, the session enumerator and
// each session with its IAudioSessionControl2 (the process id) and ISimpleAudioVolume. The
// model answers and consults the fault table ("Mixer.*", as on Linux). Reached through
// DllGetClassObject. Any thread.
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <memory>
#include <mutex>

#include "platform/audio_mixer.h"
#include "platform/sim/windows/face_object.h"

namespace carvox::sim::face {
namespace {

// The model's not-found code as an HRESULT, so a refusal made in this layer has the same form as
// one Guard builds from a PlatformError.
constexpr HRESULT kNotFound = static_cast<HRESULT>(platform::kErrorNotFound);

// One COM object behind two interfaces with a single reference count. It owns the model's session
// and whichever model interfaces have been obtained through Find so far; the methods reach those
// through Control2() and Volume().
class AudioSession final : public ComObject<IAudioSessionControl2, ISimpleAudioVolume> {
 public:
  explicit AudioSession(std::unique_ptr<platform::AudioSession> model) : model_(std::move(model)) {}

  // IAudioSessionControl2: only the process id is real.
  HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* id) override {
    // Checked before Guard, which turns C++ exceptions into codes but could not catch a write
    // through a null pointer.
    if (id == nullptr) return E_POINTER;
    // If Control2() or the model throws, the assignment never happens: the caller's value stays as
    // it was and only the returned code tells of the failure.
    return Guard([&] { *id = Control2().GetProcessId(); });
  }
  HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR*) override { return E_NOTIMPL; }
  // S_FALSE means "no" yet counts as success, so a caller has to compare with S_OK; SUCCEEDED
  // alone would take every session for the system sounds.
  HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetDuckingPreference(WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetState(AudioSessionState*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents*) override {
    return E_NOTIMPL;
  }

  // ISimpleAudioVolume
  HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID) override {
    // The level goes to the model unchanged, with no range check here, and the event context is
    // dropped.
    return Guard([&] { Volume().SetMasterVolume(level); });
  }
  HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
    if (level == nullptr) return E_POINTER;
    return Guard([&] { *level = Volume().GetMasterVolume(); });
  }
  HRESULT STDMETHODCALLTYPE SetMute(WINBOOL, LPCGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMute(WINBOOL*) override { return E_NOTIMPL; }

 private:
  // The two queries are where the model's QueryControl2 and QuerySimpleAudioVolume happen,
  // so their faults make QueryInterface fail, as a session without the interface would.
  HRESULT Find(REFIID iid, void** out) override {
    // Identity and the base interface are answered without asking the model, so these lookups
    // cannot fail. The cast goes through IAudioSessionControl2 because both bases derive from
    // IUnknown, which makes a direct conversion ambiguous, and because COM expects the same
    // IUnknown pointer from each query of one object.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IAudioSessionControl))) {
      *out = static_cast<IAudioSessionControl2*>(this);
      return S_OK;
    }
    if (IsEqualGUID(iid, __uuidof(IAudioSessionControl2))) {
      // Each query asks the model again and, on success, replaces the interface held before. When
      // the model throws, the earlier one stays in place.
      HRESULT hr = Guard([&] { control2_ = model_->QueryControl2(); });
      // Set only on success: QueryInterface adds no reference when the lookup fails, so a pointer
      // left here would reach the caller without one.
      if (SUCCEEDED(hr)) *out = static_cast<IAudioSessionControl2*>(this);
      return hr;
    }
    if (IsEqualGUID(iid, __uuidof(ISimpleAudioVolume))) {
      HRESULT hr = Guard([&] { volume_ = model_->QuerySimpleAudioVolume(); });
      // ISimpleAudioVolume is the second base and has its own vtable pointer inside the object.
      // The cast adjusts the address; storing plain `this` in the void* would make callers use the
      // wrong vtable.
      if (SUCCEEDED(hr)) *out = static_cast<ISimpleAudioVolume*>(this);
      return hr;
    }
    // Success with a null pointer means an unknown interface; ComObject::QueryInterface turns that
    // into E_NOINTERFACE.
    return S_OK;
  }
  platform::AudioSessionControl2& Control2() {
    // Reached when a caller uses the pointer from GetSession as an IAudioSessionControl2 without
    // querying for it first. Guard then returns this code.
    if (!control2_) throw platform::PlatformError(platform::kErrorIllegalMethodCall);
    return *control2_;
  }
  platform::SimpleAudioVolume& Volume() {
    if (!volume_) throw platform::PlatformError(platform::kErrorIllegalMethodCall);
    return *volume_;
  }

  // Declared before the two interfaces obtained from it, so it is destroyed after them.
  std::unique_ptr<platform::AudioSession> model_;
  std::unique_ptr<platform::AudioSessionControl2> control2_;
  std::unique_ptr<platform::SimpleAudioVolume> volume_;
};

// Wraps the model's session list; each GetSession call builds a fresh AudioSession around what the
// model returns, so two calls with the same index give two separate COM objects.
class SessionEnumerator final : public ComObject<IAudioSessionEnumerator> {
 public:
  explicit SessionEnumerator(std::unique_ptr<platform::AudioSessionEnumerator> model)
      : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
    if (count == nullptr) return E_POINTER;
    return Guard([&] { *count = model_->GetCount(); });
  }
  HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
    if (session == nullptr) return E_POINTER;
    *session = nullptr;
    // The index is not checked here; if the model refuses it, its code is returned and the pointer
    // stays null. A new object starts with one reference, which becomes the caller's, so no AddRef
    // is needed.
    return Guard([&] { *session = new AudioSession(model_->GetSession(index)); });
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IAudioSessionEnumerator)))
      *out = static_cast<IAudioSessionEnumerator*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::AudioSessionEnumerator> model_;
};

class AudioSessionManager final : public ComObject<IAudioSessionManager2> {
 public:
  explicit AudioSessionManager(std::unique_ptr<platform::AudioSessionManager> model)
      : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (sessions == nullptr) return E_POINTER;
    *sessions = nullptr;
    return Guard([&] { *sessions = new SessionEnumerator(model_->GetSessionEnumerator()); });
  }
  HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD,
                                                   IAudioSessionControl**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR,
                                                     IAudioVolumeDuckNotification*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override {
    return E_NOTIMPL;
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    // IAudioSessionManager2 extends IAudioSessionManager, so one pointer serves all three ids.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IAudioSessionManager)) ||
        IsEqualGUID(iid, __uuidof(IAudioSessionManager2)))
      *out = static_cast<IAudioSessionManager2*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::AudioSessionManager> model_;
};

class Device final : public ComObject<IMMDevice> {
 public:
  explicit Device(std::unique_ptr<platform::AudioDevice> model) : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Tested before the model is called, so a wrong id does not activate anything. Even the older
    // IAudioSessionManager is refused, although the manager's own QueryInterface would answer it.
    if (!IsEqualGUID(iid, __uuidof(IAudioSessionManager2))) return E_NOINTERFACE;
    // The cast comes before the store into void* because the caller reads the bits back as an
    // IAudioSessionManager2 pointer. Class context and activation parameters are ignored.
    return Guard([&] {
      *out = static_cast<IAudioSessionManager2*>(
          new AudioSessionManager(model_->ActivateSessionManager()));
    });
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
  // Answers without the model, so the device reports itself active whatever faults are set.
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (state == nullptr) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IMMDevice)))
      *out = static_cast<IMMDevice*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::AudioDevice> model_;
};

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  explicit DeviceEnumerator(std::unique_ptr<platform::DeviceEnumerator> model)
      : model_(std::move(model)) {}
  // The model has one device: the default playback device for media. Any other flow or role
  // finds nothing, so a caller that asks for the wrong one sees it fail.
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                    IMMDevice** device) override {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    // Decided before the model is asked: eRender with eConsole, for example, gets kNotFound and
    // leaves the model untouched.
    if (flow != eRender || role != eMultimedia) return kNotFound;
    return Guard([&] { *device = new Device(model_->GetDefaultRenderEndpoint()); });
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IMMDeviceEnumerator)))
      *out = static_cast<IMMDeviceEnumerator*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::DeviceEnumerator> model_;
};

// The class object holds no state; each CreateInstance makes a new enumerator over a new model
// enumerator.
class EnumeratorClass final : public ComObject<IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    DeviceEnumerator* enumerator = nullptr;
    // Guarded because both the model's creation call and the allocation can throw; on failure
    // nothing has been made that needs releasing.
    HRESULT hr =
        Guard([&] { enumerator = new DeviceEnumerator(platform::CreateDeviceEnumerator()); });
    if (FAILED(hr)) return hr;
    // Give balances the count: the object starts at 1, a successful query makes it 2 and Give's
    // release leaves the caller's 1. For a refused id it goes from 1 to 0 and the object deletes
    // itself.
    return Give(enumerator, iid, out);
  }
  // No lock count is needed, since DllCanUnloadNow refuses whatever the count would be.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory))
      *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
};

}  // namespace
}  // namespace carvox::sim::face

// What CoCreateInstance calls for the device enumerator's class once the test prefix names
// this DLL as its InprocServer32.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // This DLL serves a single class; any other id is refused before an object is made.
  if (!IsEqualGUID(clsid, __uuidof(MMDeviceEnumerator))) return CLASS_E_CLASSNOTAVAILABLE;
  return carvox::sim::face::Give(new carvox::sim::face::EnumeratorClass(), iid, out);
}

// The desktop stands in for the system: it stays loaded for the life of the process.
extern "C" HRESULT WINAPI DllCanUnloadNow() {
  // S_FALSE tells COM to keep the DLL loaded, whether or not face objects are still alive.
  return S_FALSE;
}
