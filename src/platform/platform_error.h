// How every platform call reports failure: the 32-bit OS code (an HRESULT on Windows).
// Either thread.
#pragma once

#include <cstdint>
#include <exception>

namespace carvox::platform {

class PlatformError : public std::exception {
 public:
  explicit PlatformError(uint32_t code) noexcept : code_(code) {}
  uint32_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "platform call failed"; }

 private:
  uint32_t code_;
};

// The codes Windows uses, so that both systems report the same numbers.
inline constexpr uint32_t kErrorFail = 0x80004005;                // E_FAIL
inline constexpr uint32_t kErrorNotImplemented = 0x80004001;      // E_NOTIMPL
inline constexpr uint32_t kErrorPointer = 0x80004003;             // E_POINTER
inline constexpr uint32_t kErrorInvalidArgument = 0x80070057;     // E_INVALIDARG
inline constexpr uint32_t kErrorOutOfMemory = 0x8007000E;         // E_OUTOFMEMORY
inline constexpr uint32_t kErrorAccessDenied = 0x80070005;        // E_ACCESSDENIED
inline constexpr uint32_t kErrorFileNotFound = 0x80070002;        // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kErrorPathNotFound = 0x80070003;        // ERROR_PATH_NOT_FOUND
inline constexpr uint32_t kErrorNotFound = 0x80070490;            // ERROR_NOT_FOUND
inline constexpr uint32_t kErrorCancelled = 0x800704C7;           // ERROR_CANCELLED
inline constexpr uint32_t kErrorTimeout = 0x800705B4;             // ERROR_TIMEOUT
inline constexpr uint32_t kErrorClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG
inline constexpr uint32_t kErrorBadImage = 0x88982F50;            // WINCODEC_ERR_COMPONENTNOTFOUND
inline constexpr uint32_t kErrorBadHeader = 0x88982F61;           // WINCODEC_ERR_BADHEADER
inline constexpr uint32_t kErrorIllegalMethodCall = 0x8000000E;   // E_ILLEGAL_METHOD_CALL

}  // namespace carvox::platform
