// The one errno mapping of the Linux adapters and the stand-ins (platform/linux/errno_code.h):
// each errno as Windows numbers the nearest system error. Test thread.
#include "platform/linux/errno_code.h"

#include <gtest/gtest.h>

namespace carvox_test {
namespace {

using namespace carvox::platform;

TEST(ErrnoCode, EachErrnoIsTheNearestWindowsError) {
  struct Case {
    const char* name;
    int error;
    uint32_t code;
  };
  const Case cases[] = {
      {"ENOENT", ENOENT, 0x80070002},                                  // ERROR_FILE_NOT_FOUND
      {"ENOTDIR", ENOTDIR, 0x80070003},                                // ERROR_PATH_NOT_FOUND
      {"EACCES", EACCES, 0x80070005},                                  // E_ACCESSDENIED
      {"EPERM", EPERM, 0x80070005},     {"EROFS", EROFS, 0x80070013},  // ERROR_WRITE_PROTECT
      {"EEXIST", EEXIST, 0x800700B7},                                  // ERROR_ALREADY_EXISTS
      {"ENOMEM", ENOMEM, 0x8007000E},                                  // E_OUTOFMEMORY
      {"ENOSPC", ENOSPC, 0x80070070},                                  // ERROR_DISK_FULL
      {"EIO", EIO, 0x80004005},                                        // anything else: E_FAIL
      {"no error", 0, 0x80004005},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeFromErrno(c.error), c.code) << c.name;
}

}  // namespace
}  // namespace carvox_test
