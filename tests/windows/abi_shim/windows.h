// Just enough of the Windows headers for winrt_abi.h to compile on Linux, so its vtable
// layout can be checked there. Only the vtable shape of IUnknown and IInspectable matters.
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = int32_t;
using ULONG = uint32_t;
using UINT32 = uint32_t;
using INT32 = int32_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using UINT16 = uint16_t;
using INT16 = int16_t;
using BYTE = uint8_t;
using FLOAT = float;
using DOUBLE = double;
using HSTRING = struct HSTRING__*;
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;
#define STDMETHODCALLTYPE
inline bool IsEqualGUID(REFIID a, REFIID b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
enum TrustLevel { BaseTrust, PartialTrust, FullTrust };

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;  // 0
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                                  // 1
  virtual ULONG STDMETHODCALLTYPE Release() = 0;                                 // 2
};

struct IInspectable : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) = 0;  // 5
};
