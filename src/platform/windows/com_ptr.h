// An owning pointer to a COM interface: released when it goes, so every path releases; and
// how failed HRESULTs and Win32 errors become the seam's error. Whichever thread owns the object.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <utility>

#include "platform/platform_error.h"

namespace carvox::platform::win {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* raw) : raw_(raw) {}
  ComPtr(const ComPtr& other) : raw_(other.raw_) {
    if (raw_ != nullptr) raw_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (T* raw = std::exchange(raw_, nullptr)) raw->Release();
  }
  T* get() const { return raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For out parameters: drops what it held first.
  T** put() {
    Reset();
    return &raw_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* Detach() { return std::exchange(raw_, nullptr); }

 private:
  T* raw_ = nullptr;
};

// Every failed HRESULT becomes the seam's error.
inline void Check(HRESULT hr) {
  if (FAILED(hr)) throw PlatformError(static_cast<uint32_t>(hr));
}

// A Win32 error as an HRESULT; a call that failed without saying why still reports a failure.
inline uint32_t Win32ErrorCode(DWORD error) {
  return error == ERROR_SUCCESS ? kErrorFail : static_cast<uint32_t>(HRESULT_FROM_WIN32(error));
}

// A call that succeeds with a null object is a failure too.
template <class T>
void CheckObject(HRESULT hr, const ComPtr<T>& object) {
  Check(hr);
  if (!object) throw PlatformError(kErrorPointer);
}

}  // namespace carvox::platform::win
