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
inline constexpr uint32_t kErrorIllegalDelegateAssignment = 0x80000018;  // a second handler
inline constexpr uint32_t kErrorNoInterface = 0x80004002;                // E_NOINTERFACE
inline constexpr uint32_t kErrorBounds = 0x8000000B;                     // E_BOUNDS
inline constexpr uint32_t kErrorDisconnected = 0x80010108;               // RPC_E_DISCONNECTED
inline constexpr uint32_t kErrorAlreadyExists = 0x800700B7;              // ERROR_ALREADY_EXISTS
inline constexpr uint32_t kErrorDiskFull = 0x80070070;                   // ERROR_DISK_FULL
inline constexpr uint32_t kErrorInsufficientBuffer = 0x8007007A;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr uint32_t kErrorOperationAborted = 0x800703E3;    // ERROR_OPERATION_ABORTED
inline constexpr uint32_t kErrorConnectionAborted = 0x800704D4;   // ERROR_CONNECTION_ABORTED
inline constexpr uint32_t kErrorRevisionMismatch = 0x8007051A;    // ERROR_REVISION_MISMATCH
inline constexpr uint32_t kErrorDeviceInvalidated = 0x88890004;   // AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr uint32_t kErrorUnsupportedPixelFormat =
    0x88982F80;  // WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT

}  // namespace carvox::platform
