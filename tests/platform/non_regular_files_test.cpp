// Files that are not regular files in place of an art file: the stand-ins fail at once, a read
// as a file that does not decode, instead of blocking on a FIFO or reading a device. Test
// thread, plus the thread that makes each call, so a call that blocks fails the test instead of
// hanging it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "platform/platform_error.h"
#include "platform/sim/sim_desktop.h"
#include "platform/system.h"
#include "support/thrown_code.h"

namespace carvox_test {
namespace {

namespace platform = carvox::platform;
using platform::PlatformError;

constexpr auto* CodeOf = &carvox_test::ThrownCode;

class NonRegularFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carvox::sim::ResetDesktop();
    char pattern[] = "/tmp/carvox-nonregular-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fifo_ = folder_ + "/art-1.png";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  // Runs the call on a thread of its own; if it has not returned within a bound generous for
  // any machine, opens the FIFO's other end so that it can, and reports that it blocked.
  uint32_t CodeWithoutBlocking(std::function<void()> call, bool* blocked) {
    auto done = std::async(std::launch::async, [call] { return CodeOf(call); });
    *blocked = done.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    if (*blocked) {
      int reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
      int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      const uint32_t code = done.get();
      if (writer >= 0) close(writer);
      if (reader >= 0) close(reader);
      return code;
    }
    return done.get();
  }

  std::u16string Wide(const std::string& path) { return platform::FromUtf8(path); }

  std::string folder_;
  std::string fifo_;
};

TEST_F(NonRegularFilesTest, AFifoInPlaceOfAnArtFileFailsAtOnce) {
  const std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
  const std::u16string fifo = Wide(fifo_);
  struct Case {
    const char* name;
    std::function<void()> call;
    uint32_t code;  // 0: any failure
  } cases[] = {
      {"opened as an image", [&] { platform::OpenImageFile(fifo); }, platform::kErrorBadImage},
      {"written as raw art", [&] { platform::WriteNewFile(fifo, pixels.data(), pixels.size()); },
       0},
      {"written as a PNG",
       [&] { platform::WriteBgraPng(fifo, 4, 4, pixels.data(), pixels.size()); }, 0},
  };
  for (const Case& c : cases) {
    bool blocked = false;
    const uint32_t code = CodeWithoutBlocking(c.call, &blocked);
    EXPECT_FALSE(blocked) << c.name << ": the call waited for the FIFO's other end";
    EXPECT_NE(code, 0u) << c.name << ": the call went through";
    if (c.code != 0) {
      EXPECT_EQ(code, c.code) << c.name;
    }
    struct stat info {};
    ASSERT_EQ(stat(fifo_.c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.name << ": the FIFO was replaced";
  }
}

// A device reads as an empty file or as endless bytes, and takes any write: neither is art.
TEST_F(NonRegularFilesTest, ADeviceIsNoArtFile) {
  const std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
  bool blocked = false;
  EXPECT_EQ(CodeWithoutBlocking([] { platform::OpenImageFile(u"/dev/zero"); }, &blocked),
            platform::kErrorBadImage);
  EXPECT_FALSE(blocked);
  EXPECT_NE(CodeOf([&] { platform::WriteNewFile(u"/dev/null", pixels.data(), pixels.size()); }),
            0u);
  EXPECT_NE(
      CodeOf([&] { platform::WriteBgraPng(u"/dev/null", 4, 4, pixels.data(), pixels.size()); }),
      0u);
}

// The regular files around them still work, a symbolic link to one included.
TEST_F(NonRegularFilesTest, RegularFilesStillReadAndWrite) {
  const std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
  const std::string png = folder_ + "/art-2.png";
  platform::WriteBgraPng(Wide(png), 4, 4, pixels.data(), pixels.size());
  const std::string link = folder_ + "/art-3.png";
  ASSERT_EQ(symlink(png.c_str(), link.c_str()), 0);
  auto frame = platform::OpenImageFile(Wide(link));
  ASSERT_NE(frame, nullptr);
  uint32_t width = 0;
  uint32_t height = 0;
  frame->GetSize(&width, &height);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(height, 4u);
  const std::string raw = folder_ + "/art-4.bin";
  platform::WriteNewFile(Wide(raw), pixels.data(), pixels.size());
  EXPECT_EQ(std::filesystem::file_size(raw), pixels.size());
}

}  // namespace
}  // namespace carvox_test
