// The WIC adapter against the real imaging component (Wine's in CI): PNG round trips that
// keep 32bppBGRA and straight alpha, windows of pixels, and failures with their codes.
// Test thread, inside a multithreaded apartment of its own.
#include <objbase.h>
#include <windows.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/imaging.h"
#include "platform/system.h"

namespace {

namespace platform = carvox::platform;

// Each test enters the apartment in SetUp and leaves it in TearDown. Tests release their frames
// inside the body, so none outlives the apartment.
class ImagingWin : public ::testing::Test {
 protected:
  // Zero means success. A fatal failure here makes gtest skip the test body, so no imaging call
  // runs without an apartment.
  void SetUp() override { ASSERT_EQ(platform::EnterWorkerApartment(), 0u); }
  void TearDown() override { platform::LeaveWorkerApartment(); }
  // The name is joined on without a separator, so TempDirectory() has to end with one.
  std::u16string Path(const char16_t* name) { return platform::TempDirectory() + name; }
};

// 4 x 3, every pixel different, half-transparent ones included.
std::vector<uint8_t> Fixture() {
  std::vector<uint8_t> pixels(4 * 3 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<uint8_t>(i * 5);
    pixels[i + 1] = static_cast<uint8_t>(255 - i * 3);
    // Red wraps for the last two pixels: i = 44 gives 308 % 256 = 52.
    pixels[i + 2] = static_cast<uint8_t>(i * 7 % 256);
    // Alpha alternates between 255 and 128. The last pixel has blue 220 over alpha 128, a value
    // premultiplied alpha cannot hold, so a detour through it would show up as changed bytes.
    pixels[i + 3] = static_cast<uint8_t>(i % 8 == 0 ? 255 : 128);
  }
  return pixels;
}

TEST_F(ImagingWin, PngRoundTripKeepsEveryByte) {
  std::vector<uint8_t> pixels = Fixture();
  std::u16string path = Path(u"carvox-imaging-round-trip.png");
  platform::WriteBgraPng(path, 4, 3, pixels.data(), pixels.size());
  auto frame = platform::OpenImageFile(path);
  uint32_t width = 0;
  uint32_t height = 0;
  frame->GetSize(&width, &height);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(height, 3u);
  std::vector<uint8_t> read(pixels.size());
  // The target size equals the source size, so nothing is resampled and exact equality can be
  // asked for. The stride is 4 pixels * 4 bytes = 16.
  frame->CopyScaledPixels(4, 3, nullptr, 16, static_cast<uint32_t>(read.size()), read.data());
  EXPECT_EQ(read, pixels);

  // A window of the unscaled image, into a buffer of its own stride.
  platform::PixelRect rect{1, 1, 2, 2};
  std::vector<uint8_t> window(2 * 2 * 4);
  frame->CopyScaledPixels(4, 3, &rect, 8, static_cast<uint32_t>(window.size()), window.data());
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Skips one row (16 bytes) and one pixel (4 bytes): window byte 0 is source byte 20, and the
      // last one, y = 1 and x = 7, is byte 43.
      EXPECT_EQ(window[y * 8 + x], pixels[(y + 1) * 16 + 4 + x]) << "row " << y << " byte " << x;
    }
  }
  // The frame goes before the delete, because Windows can refuse to delete a file that is still
  // open.
  frame.reset();
  DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str()));
}

TEST_F(ImagingWin, UniformColourSurvivesScaling) {
  std::vector<uint8_t> pixels(10 * 10 * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 40;
    pixels[i + 1] = 80;
    pixels[i + 2] = 160;
    pixels[i + 3] = 255;
  }
  std::u16string path = Path(u"carvox-imaging-uniform.png");
  platform::WriteBgraPng(path, 10, 10, pixels.data(), pixels.size());
  auto frame = platform::OpenImageFile(path);
  std::vector<uint8_t> scaled(23 * 7 * 4);
  // 10 x 10 to 23 x 7 stretches one axis and shrinks the other. Averaging equal pixels gives the
  // same colour, so the check does not depend on the filter.
  frame->CopyScaledPixels(23, 7, nullptr, 23 * 4, static_cast<uint32_t>(scaled.size()),
                          scaled.data());
  for (size_t i = 0; i < scaled.size(); i += 4) {
    // ASSERT stops at the first wrong pixel instead of reporting up to 161 of them.
    ASSERT_EQ(scaled[i], 40) << "pixel " << i / 4;
    ASSERT_EQ(scaled[i + 1], 80) << "pixel " << i / 4;
    ASSERT_EQ(scaled[i + 2], 160) << "pixel " << i / 4;
    ASSERT_EQ(scaled[i + 3], 255) << "pixel " << i / 4;
  }
  frame.reset();
  DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str()));
}

TEST_F(ImagingWin, BadInputFailsWithACode) {
  std::u16string text = Path(u"carvox-imaging-not-an-image.png");
  const uint8_t junk[] = "this is not a picture at all";
  platform::WriteNewFile(text, junk, sizeof junk);
  struct Case {
    const char* name;
    std::u16string path;
  } cases[] = {
      {"missing file", Path(u"carvox-imaging-missing.png")},
      {"not an image", text},
  };
  for (const Case& c : cases) {
    try {
      platform::OpenImageFile(c.path);
      ADD_FAILURE() << c.name << " opened";
    } catch (const platform::PlatformError& e) {
      // A failing HRESULT has its top bit set, as in 0x80070002 for a missing file.
      EXPECT_NE(e.code() & 0x80000000u, 0u) << c.name;
    }
  }
  std::vector<uint8_t> pixels(4);
  EXPECT_THROW(platform::WriteBgraPng(Path(u"no-such-folder\\x.png"), 1, 1, pixels.data(), 4),
               platform::PlatformError);
  // A 2 x 2 picture needs 16 bytes and gets 4.
  EXPECT_THROW(platform::WriteBgraPng(Path(u"carvox-imaging-short.png"), 2, 2, pixels.data(), 4),
               platform::PlatformError)
      << "a buffer shorter than the picture";
  DeleteFileW(reinterpret_cast<const wchar_t*>(text.c_str()));
}

}  // namespace
