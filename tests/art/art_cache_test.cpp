// The art folder, its clean-up, the thumbnail download, the file names and the two tables.
// Test thread.
#include "art/art_cache.h"
#include "art/worker_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "art_fixture.h"
#include "platform/platform_error.h"
#include "platform/sim/sim_desktop.h"

namespace carvox_test {
namespace {

using carvox::FetchBackdrop;
using carvox::FetchCover;
using carvox::PrepareArtFolder;

// Follows a track's thumbnail into the art folder: FetchCover downloads it, writes the raw bytes,
// tries to render a cover and stores the resulting path under the track's key, and FetchBackdrop
// renders a backdrop from that path. One counter numbers raw files, covers and backdrops alike,
// and a failed write or render still spends its number. The expected file names therefore tell
// which attempts were made. PrepareArtFolder has to run before the first fetch, and faults
// injected by operation name make single steps fail.
constexpr size_t kEightMiB = 8 * 1024 * 1024;

// Bytes with the given first two that no decoder accepts.
std::vector<uint8_t> Undecodable(uint8_t first, uint8_t second, size_t size = 32) {
  // size must be at least 2, as the first two bytes are written unconditionally. The default of 32
  // is above the smallest thumbnail that is accepted.
  std::vector<uint8_t> bytes(size, 0x11);
  bytes[0] = first;
  bytes[1] = second;
  return bytes;
}

// Starts each test with a prepared, empty folder and the counter at its beginning. Tests that loop
// over cases repeat the reset and the preparation themselves.
class ArtCacheTest : public ArtTest {
 protected:
  void SetUp() override {
    ArtTest::SetUp();
    PrepareArtFolder();
  }
  // Plain joining works because the folder path already ends in its separator.
  std::string Art(const std::string& name) const { return ArtFolderPath() + name; }
};

// The raw file takes 1, the cover 2 and the backdrop 3. The raw file holds the downloaded bytes
// unchanged, while the two renders have widths of their own, 176 and 190, whatever the size of the
// source.
TEST_F(ArtCacheTest, FirstJpegOfAFreshModuleTakesNumbersOneToThree) {
  std::vector<uint8_t> jpeg = EncodeJpeg(Pattern(300, 200));
  FakeProperties properties(jpeg);
  std::string cover = FetchCover(properties, "spotify\nSong - Band");
  EXPECT_EQ(cover, Art("art-2-cover.png"));
  EXPECT_EQ(ReadBytes(Art("art-1.jpg")), jpeg);
  EXPECT_EQ(ReadPng(cover).width, 176u);
  std::string backdrop = FetchBackdrop(cover);
  EXPECT_EQ(backdrop, Art("art-3-bg.png"));
  EXPECT_EQ(ReadPng(backdrop).width, 190u);
  EXPECT_EQ(ListFolder(ArtFolderPath()),
            (std::vector<std::string>{"art-1.jpg", "art-2-cover.png", "art-3-bg.png"}));
}

// Both bytes have to match a known pair; one alone gives .img.
TEST_F(ArtCacheTest, RawExtensionComesFromTheFirstTwoBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* raw;
    bool decodes;
  };
  const Case kCases[] = {
      {"PNG", EncodePng(Pattern(20, 20)), "art-1.png", true},
      {"BMP", EncodeBmp(20, 20, {1, 2, 3, 255}), "art-1.bmp", true},
      {"damaged JPEG", Undecodable(0xFF, 0xD8), "art-1.jpg", false},
      {"GIF", Undecodable('G', 'I'), "art-1.img", false},
      {"0x89 without 0x50", Undecodable(0x89, 0x51), "art-1.img", false},
      {"0xFF without 0xD8", Undecodable(0xFF, 0xD9), "art-1.img", false},
      {"0x42 without 0x4D", Undecodable(0x42, 0x4E), "art-1.img", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Puts the counter back to 1, and the preparation after it removes the previous case's files,
    // so every case can expect art-1.
    carvox::ResetWorkerThreadState();
    PrepareArtFolder();
    FakeProperties properties(c.bytes);
    std::string cover = FetchCover(properties, "key");
    EXPECT_EQ(ReadBytes(Art(c.raw)), c.bytes);
    // Whatever the name, the render is tried; what it cannot read is handed out raw.
    EXPECT_EQ(cover, c.decodes ? Art("art-2-cover.png") : Art(c.raw));
  }
}

// Accepted sizes run from 16 bytes to 8 MiB, that is 8388608. The bytes match no known type and do
// not decode, so an accepted thumbnail comes back as its raw file, art-1.img.
TEST_F(ArtCacheTest, ThumbnailSizeBoundsAreInclusive) {
  struct Case {
    const char* name;
    size_t size;
    bool fetched;
  };
  const Case kCases[] = {
      {"15 bytes", 15, false},
      {"16 bytes", 16, true},
      {"8 MiB", kEightMiB, true},
      {"8 MiB and one byte", kEightMiB + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    carvox::ResetWorkerThreadState();
    // Also deletes the art-1.img of the case before. Without that the last case, which expects no
    // file, would find the one from the 8 MiB case.
    PrepareArtFolder();
    FakeProperties properties(Undecodable('x', 'y', c.size));
    std::string cover = FetchCover(properties, "key");
    EXPECT_EQ(cover, c.fetched ? Art("art-1.img") : "");
    EXPECT_EQ(FileExists(Art("art-1.img")), c.fetched);
    if (c.fetched) {
      EXPECT_EQ(ReadBytes(Art("art-1.img")).size(), c.size);
    }
  }
}

TEST_F(ArtCacheTest, AnOversizedStreamIsNotReadAtAll) {
  FakeProperties properties(Undecodable('x', 'y', 64));
  // Only the reported size is changed, the stream still holds 64 bytes. Cut to 32 bits, 2^33 would
  // become 0, so the limit has to be checked on the full 64-bit value.
  properties.OverrideSize(uint64_t{1} << 33);  // would not even fit the 32-bit load count
  EXPECT_EQ(FetchCover(properties, "key"), "");
  // No reader was even created, so the size is refused before any data is requested.
  EXPECT_EQ(carvox::sim::CallCount("DataReader.Create"), 0);
  EXPECT_TRUE(ListFolder(ArtFolderPath()).empty());
}

// The second round is answered from the two tables: the same paths, still one thumbnail call and
// the same files. Track A used 1 to 3, so the raw file of B is 4 and its cover 5.
TEST_F(ArtCacheTest, AReturningTrackCostsNoFileAndNoNumber) {
  FakeProperties properties(EncodePng(Pattern(40, 40)));
  std::string cover = FetchCover(properties, "app\nA");
  std::string backdrop = FetchBackdrop(cover);
  std::vector<std::string> files = ListFolder(ArtFolderPath());

  EXPECT_EQ(FetchCover(properties, "app\nA"), cover);
  EXPECT_EQ(FetchBackdrop(cover), backdrop);
  EXPECT_EQ(properties.thumbnail_calls(), 1);
  EXPECT_EQ(ListFolder(ArtFolderPath()), files);

  // The next new track continues at 4.
  EXPECT_EQ(FetchCover(properties, "app\nB"), Art("art-5-cover.png"));
  EXPECT_TRUE(FileExists(Art("art-4.png")));
}

// The keys differ only in the case of one letter, yet each is a track of its own with its own
// download.
TEST_F(ArtCacheTest, KeysCompareByExactBytes) {
  FakeProperties properties(EncodePng(Pattern(20, 20)));
  std::string lower = FetchCover(properties, "app\nsong");
  std::string upper = FetchCover(properties, "app\nSong");
  EXPECT_NE(lower, upper);
  EXPECT_EQ(properties.thumbnail_calls(), 2);
}

TEST_F(ArtCacheTest, AFailedCoverRenderHandsOutTheRawFileAndNoBackdrop) {
  FakeProperties properties(Undecodable(0xFF, 0xD8, 100));
  std::string cover = FetchCover(properties, "key");
  EXPECT_EQ(cover, Art("art-1.jpg"));
  EXPECT_FALSE(FileExists(Art("art-2-cover.png")));
  EXPECT_EQ(FetchCover(properties, "key"), cover);  // stored
  EXPECT_EQ(properties.thumbnail_calls(), 1);

  // The raw file is tried as the source and does not decode either, which spends number 3.
  EXPECT_EQ(FetchBackdrop(cover), "");
  // Stored as empty: no second render, no number spent.
  EXPECT_EQ(FetchBackdrop(cover), "");
  FakeProperties good(EncodePng(Pattern(20, 20)));
  // Raw 1, cover 2 and backdrop 3 are spent, so this track gets raw 4 and cover 5. A second
  // backdrop attempt would have made it 6.
  EXPECT_EQ(FetchCover(good, "other"), Art("art-5-cover.png"));
}

// The raw file that stands in for a cover that could not be written is still a picture: its
// backdrop is rendered from it like any other.
TEST_F(ArtCacheTest, ACoverThatFailedToRenderStillGetsABackdropFromTheRawFile) {
  FakeProperties properties(EncodePng(Uniform(40, 40, {100, 100, 100, 255})));
  // The fault applies once: it hits the cover's write, and the backdrop, written the same way,
  // succeeds.
  carvox::sim::InjectFault("Imaging.WriteBgraPng", {carvox::sim::FaultKind::kFail,
                                                    carvox::platform::kErrorAccessDenied, 1});
  const std::string cover = FetchCover(properties, "key");
  ASSERT_EQ(cover, Art("art-1.png"));
  const std::string backdrop = FetchBackdrop(cover);
  // Number 2 went to the cover that could not be written, so the backdrop is 3.
  ASSERT_EQ(backdrop, Art("art-3-bg.png"));
  Image image = ReadPng(backdrop);
  ASSERT_EQ(image.width, 190u);
  ASSERT_EQ(image.height, 56u);
  // At takes the row first: row 28, column 95 is the middle of the 190 by 56 picture.
  EXPECT_EQ(image.At(28, 95)[1], 55);  // grey 100, darkened by 0.55
}

// The failed raw write spends number 1 and leaves no entry for the key, so the retry downloads
// again and gets raw 2 and cover 3.
TEST_F(ArtCacheTest, AFailedRawWriteStoresNothing) {
  FakeProperties properties(EncodePng(Pattern(20, 20)));
  carvox::sim::InjectFault("System.WriteNewFile", {carvox::sim::FaultKind::kFail,
                                                   carvox::platform::kErrorAccessDenied, 1});
  EXPECT_EQ(FetchCover(properties, "key"), "");
  // The next attempt fetches again, under new numbers.
  EXPECT_EQ(FetchCover(properties, "key"), Art("art-3-cover.png"));
  EXPECT_TRUE(FileExists(Art("art-2.png")));
  EXPECT_EQ(properties.thumbnail_calls(), 2);
}

// A missing thumbnail spends no number: the later fetch under the same key still starts with raw 1
// and cover 2. An empty cover path gives an empty backdrop path.
TEST_F(ArtCacheTest, NoThumbnailGivesNothingAndStoresNothing) {
  FakeProperties none({}, false);
  EXPECT_EQ(FetchCover(none, "key"), "");
  FakeProperties later(EncodePng(Pattern(20, 20)));
  EXPECT_EQ(FetchCover(later, "key"), Art("art-2-cover.png"));
  EXPECT_EQ(FetchBackdrop(""), "");
}

// Errors while opening or reading the stream reach the caller as exceptions, unlike a missing
// thumbnail or a failed write, which return an empty path. Neither spends a number, as the final
// cover is still art-2.
TEST_F(ArtCacheTest, StreamFailuresAreThrownAndStoreNothing) {
  FakeProperties failing(EncodePng(Pattern(20, 20)));
  failing.FailOpen(carvox::platform::kErrorAccessDenied);
  EXPECT_THROW(FetchCover(failing, "key"), carvox::platform::PlatformError);

  FakeProperties short_load(EncodePng(Pattern(20, 20)));
  carvox::sim::InjectFault("DataReader.ReadBytes", {});
  EXPECT_THROW(FetchCover(short_load, "key"), carvox::platform::PlatformError);
  // The read fault must be gone before the last fetch, which uses the same properties again.
  carvox::sim::ClearFaults();

  EXPECT_TRUE(ListFolder(ArtFolderPath()).empty());
  EXPECT_EQ(FetchCover(short_load, "key"), Art("art-2-cover.png"));
}

// Each undecodable track spends two numbers, one for the raw file and one for the failed cover, so
// key i gets raw file 2i + 1: key 0 has 1 and key 63 has 127. A full table turns away new keys
// only; the stored ones are still answered.
TEST_F(ArtCacheTest, AtMost64TracksGetArtwork) {
  FakeProperties properties(Undecodable('x', 'y'));
  for (int i = 0; i < 64; ++i) {
    ASSERT_NE(FetchCover(properties, "key " + std::to_string(i)), "") << i;
  }
  int calls = properties.thumbnail_calls();
  EXPECT_EQ(FetchCover(properties, "key 64"), "");
  EXPECT_EQ(properties.thumbnail_calls(), calls);  // no platform call for a new key
  EXPECT_EQ(FetchCover(properties, "key 0"), Art("art-1.img"));
  EXPECT_EQ(FetchCover(properties, "key 63"), Art("art-127.img"));
}

TEST_F(ArtCacheTest, WithoutATempDirectoryNothingIsFetched) {
  // SetUp has already prepared a folder, so that state is dropped before the preparation runs
  // again with the fault in place.
  carvox::ResetWorkerThreadState();
  carvox::sim::InjectFault("System.TempDirectory", {});
  PrepareArtFolder();
  FakeProperties properties(EncodePng(Pattern(20, 20)));
  EXPECT_EQ(FetchCover(properties, "key"), "");
  EXPECT_EQ(properties.thumbnail_calls(), 0);
  EXPECT_TRUE(ListFolder(ArtFolderPath()).empty());
}

// The rule is the prefix alone: "art-" and "art-x" go although they are not complete names, and
// "xart-1.png" stays because the prefix is not at its start.
TEST_F(ArtCacheTest, StartUpDeletesOnlyArtFiles) {
  const std::vector<std::string> kept = {"icon-next.png", "icon-play.png", "notes.txt",
                                         "xart-1.png"};
  for (const std::string& name : kept) WriteBytes(Art(name), {1});
  for (const char* name : {"art-1.jpg", "art-7-cover.png", "art-", "art-x"}) {
    WriteBytes(Art(name), {2});
  }
  PrepareArtFolder();
  // The comparison includes the order, so kept is written in the order in which ListFolder returns
  // the names.
  EXPECT_EQ(ListFolder(ArtFolderPath()), kept);
}

// The clean-up takes the files the tables name, so a track that comes back after a worker
// restart gets fresh files rather than a path to nothing.
TEST_F(ArtCacheTest, ARestartNeverHandsOutADeletedFile) {
  FakeProperties properties(EncodePng(Pattern(30, 30)));
  std::string cover = FetchCover(properties, "key");
  std::string backdrop = FetchBackdrop(cover);
  // Called without the worker reset, as this has to empty the tables along with the folder but
  // leave the counter alone. Numbers 1 to 3 are used, so the new raw file is 4, the cover 5 and
  // the backdrop 6.
  PrepareArtFolder();
  ASSERT_FALSE(FileExists(cover));

  std::string again = FetchCover(properties, "key");
  EXPECT_EQ(again, Art("art-5-cover.png"));  // the counter runs on
  EXPECT_TRUE(FileExists(again));
  std::string again_backdrop = FetchBackdrop(again);
  EXPECT_EQ(again_backdrop, Art("art-6-bg.png"));
  EXPECT_TRUE(FileExists(again_backdrop));
}

}  // namespace
}  // namespace carvox_test
