// See art_fixture.h. Test thread.
#include "art_fixture.h"

#include <png.h>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "art/worker_state.h"
#include "platform/sim/sim_media.h"
#include "support/encoders/picture_encoders.h"
#include "support/module_state.h"

namespace carvox_test {

using carvox::platform::AsyncOperation;
using carvox::platform::AsyncOperationPtr;
using carvox::platform::AsyncStatus;
using carvox::platform::PlatformError;
using carvox::platform::RandomAccessStreamPtr;

// Makes the pictures, encoded files and fake thumbnails that the artwork tests feed in, and gives
// each test its own temp directory. BGRA pixels built in memory go through an encoder to a byte
// vector, which WriteBytes can put on disk; ReadPng turns a written PNG back into the same pixel
// layout for comparison. ArtTest redirects TMPDIR before a test and restores it afterwards. Where
// a test needs a thumbnail instead of a file, FakeProperties hands out a reference whose open
// operation is already finished and yields a stream over a shared byte vector.
Image Uniform(uint32_t width, uint32_t height, Bgra colour) {
  Image image{width, height, {}};
  image.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < image.bgra.size(); i += 4) {
    image.bgra[i] = colour.b;
    image.bgra[i + 1] = colour.g;
    image.bgra[i + 2] = colour.r;
    image.bgra[i + 3] = colour.a;
  }
  return image;
}

Image Pattern(uint32_t width, uint32_t height) {
  Image image{width, height, {}};
  image.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = image.bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
      // The channel values wrap at 256 (x = 60 gives 300, stored as 44), but neighbouring columns
      // still differ by 5 and neighbouring rows by 3 in their channel.
      p[0] = static_cast<uint8_t>(x * 5);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>((x / 7) * 11 + (y / 5) * 13);
      p[3] = 255;
    }
  }
  return image;
}

std::vector<uint8_t> EncodePng(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and just reports the size needed. Row stride 0 means
  // tightly packed rows, which is how Image stores them.
  png_image_write_to_memory(&png, nullptr, &size, 0, image.bgra.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  if (size == 0 ||
      !png_image_write_to_memory(&png, out.data(), &size, 0, image.bgra.data(), 0, nullptr)) {
    ADD_FAILURE() << "could not encode the PNG fixture";
    out.clear();
  }
  out.resize(size);
  png_image_free(&png);
  return out;
}

std::vector<uint8_t> EncodeJpeg(const Image& image) {
  return CompressJpeg(
      {.width = image.width, .height = image.height, .components = 4, .colour_space = JCS_EXT_BGRA},
      [](jpeg_compress_struct& info) {
        jpeg_set_quality(&info, 95, TRUE);
        // Sampling factors of 1 for each component keep the colour at full resolution. The loop
        // relies on num_components and comp_info, which libjpeg fills in when it sets its
        // defaults, so it must run after that.
        for (int c = 0; c < info.num_components; ++c) {
          info.comp_info[c].h_samp_factor = 1;
          info.comp_info[c].v_samp_factor = 1;
        }
      },
      [&image](uint32_t y) { return image.At(y, 0); });
}

std::vector<uint8_t> PngWithHeaderOnly(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                              0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // PNG integers are big-endian: 20000 is 0x4E20 and goes out as 00 00 4E 20.
  auto put32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  put32(width);
  put32(height);
  out.insert(out.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter, no interlace
  // The CRC covers the chunk type and data but not the length, so it starts after 8 signature and
  // 4 length bytes and spans 4 + 13 = 17 bytes.
  put32(static_cast<uint32_t>(crc32(0, out.data() + 12, 17)));
  return out;
}

std::vector<uint8_t> EncodeBmp(uint32_t width, uint32_t height, Bgra colour) {
  // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes and takes 16, width 0
  // takes none.
  uint32_t row_bytes = (width * 3 + 3) / 4 * 4;
  uint32_t data_size = row_bytes * height;
  // The headers take 14 + 40 = 54 bytes. Zero filling supplies the row padding and the header
  // fields not set below, such as "no compression".
  std::vector<uint8_t> out(54 + data_size, 0);
  auto put32 = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<uint32_t>(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  // A positive height declares the rows bottom-up; with a single colour the order of the rows
  // written below makes no difference.
  put32(22, height);
  out[26] = 1;   // planes
  out[28] = 24;  // bits per pixel
  put32(34, data_size);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = out.data() + 54 + y * row_bytes + x * 3;
      p[0] = colour.b;
      p[1] = colour.g;
      p[2] = colour.r;
    }
  }
  return out;
}

Image ReadPng(const std::string& path) {
  Image image;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    png_image_free(&png);
    return image;
  }
  // Must sit between begin and finish: begin sets the format found in the file, and replacing it
  // makes libpng convert to BGRA. PNG_IMAGE_SIZE depends on it too.
  png.format = PNG_FORMAT_BGRA;
  image.width = png.width;
  image.height = png.height;
  image.bgra.resize(PNG_IMAGE_SIZE(png));
  // Width and height are already set here, so a failed decode resets the whole image instead of
  // leaving a sized one with partial pixels.
  if (!png_image_finish_read(&png, nullptr, image.bgra.data(), 0, nullptr)) image = Image{};
  png_image_free(&png);
  return image;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion leaves just this function; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(out.good()) << "could not write " << path;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty vector, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) {
  return std::filesystem::is_regular_file(path);
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());  // the fixtures' paths are ASCII
}

void ArtTest::SetUp() {
  ResetModuleState();
  carvox::ResetWorkerThreadState();
  const char* tmpdir = std::getenv("TMPDIR");
  had_tmpdir_ = tmpdir != nullptr;
  // Copied now because the pointer from getenv may not survive the setenv below.
  if (had_tmpdir_) saved_tmpdir_ = tmpdir;
  // temp_directory_path itself consults TMPDIR, so the base has to be taken before the variable is
  // changed.
  std::string base = std::filesystem::temp_directory_path().string() + "/carvox-art-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  root_ = name.data();
  temp_ = root_ + "/";
  setenv("TMPDIR", temp_.c_str(), 1);
}

void ArtTest::TearDown() {
  // An unset TMPDIR is kept apart from an empty one, so the next test starts from the same
  // environment.
  if (had_tmpdir_) {
    setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::error_code error;
  // Gives the owner full rights on the root again, so that a test which restricted them does not
  // block the removal. Errors here do not fail the test.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(root_, error);
  carvox::ResetWorkerThreadState();
  ResetModuleState();
}

void ArtTest::SwitchTemp(const std::string& name) {
  // Staying below root_ lets TearDown remove it as well. ArtFolderPath follows temp_, so its
  // result changes with this call.
  temp_ = root_ + "/" + name + "/";
  std::filesystem::create_directories(temp_);
  setenv("TMPDIR", temp_.c_str(), 1);
}

// --- Thumbnail doubles ---------------------------------------------------------------------
namespace {

template <class T>
class DoneOperation : public AsyncOperation<T> {
 public:
  explicit DoneOperation(T value) : value_(std::move(value)) {}
  // The unused int keeps this constructor distinct from the value one, even for a numeric T.
  explicit DoneOperation(uint32_t error, int) : error_(error) {}
  AsyncStatus Status() override {
    return error_ == 0 ? AsyncStatus::kCompleted : AsyncStatus::kError;
  }
  uint32_t ErrorCode() override { return error_; }
  // The handler runs inside this call, before it returns, so no waiting or second thread is
  // involved.
  void OnCompleted(std::function<void()> handler) override { handler(); }
  T GetResults() override {
    if (error_ != 0) throw PlatformError(error_);
    // Moving allows move-only results, but means the value can be taken just once.
    return std::move(value_);
  }
  void Cancel() override {}

 private:
  T value_{};
  uint32_t error_ = 0;
};

class FakeStream : public carvox::sim::SimStream {
 public:
  // The reported size is independent of the bytes, so a stream can claim more or less than it
  // holds.
  FakeStream(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t size)
      : bytes_(std::move(bytes)), size_(size) {}
  uint64_t Size() override { return size_; }
  const std::vector<uint8_t>& Bytes() const override { return *bytes_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  uint64_t size_;
};

class FakeReference : public carvox::platform::StreamReference {
 public:
  FakeReference(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t size, uint32_t error)
      : bytes_(std::move(bytes)), size_(size), error_(error) {}
  AsyncOperationPtr<RandomAccessStreamPtr> OpenReadAsync() override {
    // The error travels in the finished operation and is thrown by GetResults, not by this call.
    if (error_ != 0) return std::make_unique<DoneOperation<RandomAccessStreamPtr>>(error_, 0);
    return std::make_unique<DoneOperation<RandomAccessStreamPtr>>(
        std::make_unique<FakeStream>(bytes_, size_));
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  uint64_t size_;
  uint32_t error_;
};

}  // namespace

FakeProperties::FakeProperties(std::vector<uint8_t> bytes, bool has_thumbnail)
    : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
      has_thumbnail_(has_thumbnail) {}

void FakeProperties::OverrideSize(uint64_t size_override) {
  size_override_ = size_override;
  // A separate flag lets 0 be a valid override.
  override_size_ = true;
}

void FakeProperties::FailOpen(uint32_t code) {
  open_error_ = code;
}

std::unique_ptr<carvox::platform::StreamReference> FakeProperties::Thumbnail() {
  // Counted before the check, so calls that return null count too.
  ++thumbnail_calls_;
  if (!has_thumbnail_) return nullptr;
  uint64_t size = override_size_ ? size_override_ : bytes_->size();
  return std::make_unique<FakeReference>(bytes_, size, open_error_);
}

}  // namespace carvox_test
