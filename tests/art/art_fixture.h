// Fixtures of the artwork tests: a fresh temp directory per test, images made on the spot,
// PNG reading, and media properties whose thumbnail is a byte vector. Test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media_sessions.h"

namespace carvox_test {

// BGRA pixels with straight alpha, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;

  const uint8_t* At(uint32_t row, uint32_t column) const {
    return bgra.data() + (static_cast<size_t>(row) * width + column) * 4;
  }
};

struct Bgra {
  uint8_t b, g, r, a;
};

Image Uniform(uint32_t width, uint32_t height, Bgra colour);
// Every pixel a different colour, so that a shifted copy shows.
Image Pattern(uint32_t width, uint32_t height);

std::vector<uint8_t> EncodePng(const Image& image);
// Quality 95, 4:4:4, so a uniform picture comes back nearly exact.
std::vector<uint8_t> EncodeJpeg(const Image& image);
// The PNG signature and a valid IHDR chunk claiming width x height (8-bit RGB), nothing more.
std::vector<uint8_t> PngWithHeaderOnly(uint32_t width, uint32_t height);
// 24-bit bottom-up BMP; width or height may be 0.
std::vector<uint8_t> EncodeBmp(uint32_t width, uint32_t height, Bgra colour);

// Reads a PNG with libpng itself, not through the stand-in under test; empty on failure.
Image ReadPng(const std::string& path);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& folder);

std::u16string Wide(const std::string& text);

// A fresh, empty TMPDIR for each test, and the module's artwork and desktop state as at load.
class ArtTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The TMPDIR of this test, ending in '/'.
  const std::string& temp() const { return temp_; }
  // Where PrepareArtFolder puts the cache.
  std::string ArtFolderPath() const { return temp_ + "Carvox/"; }
  // Points TMPDIR elsewhere (inside the test's own directory).
  void SwitchTemp(const std::string& name);

 private:
  std::string root_;
  std::string temp_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

// Media properties whose thumbnail stream hands out the given bytes through completed
// operations, reading through the simulated CreateDataReader.
class FakeProperties : public carvox::platform::MediaProperties {
 public:
  // No thumbnail at all when has_thumbnail is false.
  explicit FakeProperties(std::vector<uint8_t> bytes, bool has_thumbnail = true);
  // The stream reports size_override as its Size, whatever the bytes.
  void OverrideSize(uint64_t size_override);
  // OpenReadAsync ends with this error code.
  void FailOpen(uint32_t code);

  std::u16string Title() override { return u"Title"; }
  std::u16string Artist() override { return u"Artist"; }
  std::unique_ptr<carvox::platform::StreamReference> Thumbnail() override;

  int thumbnail_calls() const { return thumbnail_calls_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  bool has_thumbnail_;
  uint64_t size_override_ = 0;
  bool override_size_ = false;
  uint32_t open_error_ = 0;
  int thumbnail_calls_ = 0;
};

}  // namespace carvox_test
