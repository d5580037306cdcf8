// errno as Windows would number it (HRESULT_FROM_WIN32 of the nearest system error), the one
// mapping of the Linux adapters and the stand-ins, so that both builds report alike; anything
// unmapped is E_FAIL. No OS header beyond <cerrno>. Any thread.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/platform_error.h"

namespace carvox::platform {

// ERROR_WRITE_PROTECT: what Windows answers for a write to read-only media.
inline constexpr uint32_t kErrorWriteProtect = 0x80070013;

inline uint32_t CodeFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:  // a part of the path is no folder: Windows cannot find the path
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EROFS:
      return kErrorWriteProtect;
    case EEXIST:  // CreateDirectory's answer for a name already taken
      return kErrorAlreadyExists;
    case ENOMEM:
      return kErrorOutOfMemory;
    case ENOSPC:
      return kErrorDiskFull;
    default:
      return kErrorFail;
  }
}

}  // namespace carvox::platform
