// What every object of the desktop's Windows face shares: reference counting, interface
// lookup, the live count, errors of the model turned into HRESULTs, and the check that a
// caller's handler still has its code loaded before the face calls it. Any thread.
#pragma once

#include <inspectable.h>
#include <windows.h>
#include <winstring.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>

#include "platform/platform_error.h"
#include "platform/windows/winrt_abi.h"

namespace carvox::sim::face {

namespace rt = carvox::platform::winrt;

extern std::atomic<int> live_objects;
extern std::atomic<int> held_handlers;
extern std::atomic<int> unloaded_calls;
extern std::atomic<int> delivered_events;

// Runs a model call and reports its failure as the system would: the code it carries.
template <class Call>
HRESULT Guard(Call call) noexcept {
  try {
    call();
    return S_OK;
  } catch (const platform::PlatformError& e) {
    return static_cast<HRESULT>(e.code());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject() { ++live_objects; }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    HRESULT hr = Find(iid, out);
    if (SUCCEEDED(hr) && *out != nullptr) AddRef();
    return *out != nullptr ? hr : (FAILED(hr) ? hr : E_NOINTERFACE);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // A new reference unless the last one is gone already (the object is then being destroyed):
  // for a table of live objects that hands them out again.
  bool TryAddRef() {
    ULONG count = references_.load();
    while (count != 0)
      if (references_.compare_exchange_weak(count, count + 1)) return true;
    return false;
  }

 protected:
  virtual ~ComObject() { --live_objects; }
  // Sets out to the interface for iid, or leaves it null; a failure code says why.
  virtual HRESULT Find(REFIID iid, void** out) = 0;

 private:
  std::atomic<ULONG> references_{1};
};

// Windows Runtime objects answer IInspectable as well; nothing here asks them for more.
template <class... Interfaces>
class RtObject : public ComObject<Interfaces...> {
 public:
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    if (count == nullptr || iids == nullptr) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    if (level == nullptr) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }
};

inline bool IsBase(REFIID iid) {
  return IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IInspectable)) ||
         rt::SameIid(iid, rt::kAgileObjectIid);
}

// Hands out a new object as the interface the caller asked for, dropping it on refusal.
template <class Object>
HRESULT Give(Object* object, REFIID iid, void** out) {
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

HSTRING MakeHstring(const std::u16string& text);

// Keeps a cancel for later while HoldCancels is on; false when it should happen now.
bool DeferCancel(std::function<void()> cancel);

// A caller's object that the face keeps and calls later (a completion handler). It notes the
// module its code lives in when it is handed over, and before every later call checks that
// the module is still loaded: a call into unloaded code is counted and not made.
class ForeignObject {
 public:
  explicit ForeignObject(IUnknown* object);
  ~ForeignObject();
  ForeignObject(const ForeignObject&) = delete;
  ForeignObject& operator=(const ForeignObject&) = delete;
  // The object, or null when its code is gone (the call is then counted).
  IUnknown* Callable() const;

 private:
  IUnknown* object_;
  HMODULE module_ = nullptr;
};

}  // namespace carvox::sim::face
