// The transport icons: their pixels where the shapes' edges cross, the mirrored previous
// icon, the files and the published path table. Test thread.
#include "art/icons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "art/art_cache.h"
#include "art/icon_paths.h"
#include "art/icon_raster.h"
#include "art_fixture.h"
#include "platform/sim/sim_desktop.h"

namespace carvox_test {
namespace {

using carvox::IconPath;

// Checks the transport icons as drawn in memory, then as files and entries of the path table. The
// raster tests call the drawing functions directly and compare chosen pixels, with one grey value
// for the three colour channels and a separate alpha. The IconsTest cases run PrepareArtFolder and
// then SynthesizeIcons in the test's own TMPDIR and look at IconPath and the folder. Together they
// pin down that the first run with an art folder settles the table, even when writes fail, while
// later runs still write the files.
struct PixelCase {
  const char* name;
  uint32_t row, column;
  uint8_t grey, alpha;
};

void ExpectPixels(const std::vector<uint8_t>& icon, uint32_t size,
                  const std::vector<PixelCase>& cases) {
  // Checked first because the pointer arithmetic below relies on a full size x size BGRA buffer.
  ASSERT_EQ(icon.size(), static_cast<size_t>(size) * size * 4);
  for (const PixelCase& c : cases) {
    const uint8_t* p = icon.data() + (static_cast<size_t>(c.row) * size + c.column) * 4;
    EXPECT_EQ(p[0], c.grey) << c.name;
    EXPECT_EQ(p[1], c.grey) << c.name;
    EXPECT_EQ(p[2], c.grey) << c.name;
    EXPECT_EQ(p[3], c.alpha) << c.name;
  }
}

TEST(RasterizePlayIcon, WhiteDiscWithBlackTriangle) {
  // The edge values fit 16 samples per pixel: one white sample over black is 255 / 16 = 15.9,
  // stored as 16, and eleven are 175.3, stored as 175. Alpha stays 255 there because the triangle
  // lies inside the opaque disc.
  ExpectPixels(carvox::RasterizePlayIcon(128, 128, 32.0f), 128,
               {
                   {"corner outside the disc", 0, 0, 0, 0},
                   {"top of the disc", 0, 64, 255, 255},
                   {"left of the disc", 64, 0, 255, 255},
                   {"right of the disc", 64, 127, 255, 255},
                   {"left of the triangle", 64, 49, 255, 255},
                   {"triangle's left edge", 64, 50, 0, 255},
                   {"centre", 64, 64, 0, 255},
                   {"tip, one sample white", 64, 88, 16, 255},
                   {"tip, mostly white", 64, 89, 175, 255},
                   {"past the tip", 64, 90, 255, 255},
               });
}

TEST(RasterizePauseIcon, WhiteDiscWithTwoBlackBars) {
  std::vector<uint8_t> icon = carvox::RasterizePauseIcon(128, 128, 32.0f);
  ASSERT_EQ(icon.size(), 128u * 128u * 4u);
  int black = 0;
  // Rows 40 to 87 are the 48 rows of the bars. The two column ranges are 14 wide each and mirror
  // around the centre, since 44 + 83 = 57 + 70 = 127.
  for (uint32_t i = 40; i <= 87; ++i) {
    for (uint32_t j = 0; j < 128; ++j) {
      bool in_bar = (j >= 44 && j <= 57) || (j >= 70 && j <= 83);
      const uint8_t* p = icon.data() + (i * 128 + j) * 4;
      if (in_bar) black += (p[0] == 0 && p[3] == 255) ? 1 : 0;
    }
  }
  // 48 rows x 28 bar columns = 1344, so a single bar pixel that is not opaque black fails. The
  // loop ignores pixels outside the bars; the points below cover their surroundings.
  EXPECT_EQ(black, 1344);
  ExpectPixels(icon, 128,
               {
                   {"left of the first bar", 64, 43, 255, 255},
                   {"right of the first bar", 64, 58, 255, 255},
                   {"above the bars", 39, 50, 255, 255},
                   {"below the bars", 88, 50, 255, 255},
                   {"between the bars", 64, 64, 255, 255},
                   {"right of the second bar", 64, 84, 255, 255},
               });
}

TEST(RasterizeSkipIcon, NextIsAWhiteTriangleAndBarOnNothing) {
  // Without a disc behind it, a partly covered edge shows in alpha while the colour stays full
  // white: five of 16 samples give 255 x 5 / 16 = 79.7, stored as 80, and eleven give 175.
  ExpectPixels(carvox::RasterizeSkipIcon(56, 56, 14.0f, carvox::kIconNext), 56,
               {
                   {"triangle's flat side", 28, 4, 255, 255},
                   {"bar's left column", 28, 42, 255, 255},
                   {"bar's right column", 28, 51, 255, 255},
                   {"bar's top", 4, 42, 255, 255},
                   {"left of the triangle", 28, 3, 0, 0},
                   {"gap at the tip", 28, 40, 0, 0},
                   {"gap before the bar", 28, 41, 0, 0},
                   {"right of the bar", 28, 52, 0, 0},
                   {"above the bar", 3, 42, 0, 0},
                   {"tip, five samples", 28, 39, 255, 80},
                   {"triangle's top corner", 4, 4, 255, 175},
               });
}

TEST(RasterizeSkipIcon, PreviousIsNextMirrored) {
  std::vector<uint8_t> next = carvox::RasterizeSkipIcon(56, 56, 14.0f, carvox::kIconNext);
  std::vector<uint8_t> previous = carvox::RasterizeSkipIcon(56, 56, 14.0f, carvox::kIconPrevious);
  ASSERT_EQ(previous.size(), next.size());
  int differing = 0;
  for (uint32_t i = 0; i < 56; ++i) {
    for (uint32_t j = 0; j < 56; ++j) {
      for (int c = 0; c < 4; ++c) {
        // Column j is compared with column 55 - j, so 0 pairs with 55 and 27 with 28. Comparing
        // each channel includes the partly transparent edges.
        differing += previous[(i * 56 + j) * 4 + c] != next[(i * 56 + 55 - j) * 4 + c] ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(differing, 0);
  // Without this, a blank or symmetrical drawing would pass the mirror check.
  EXPECT_NE(previous, next);
  // Any index but 2 draws next.
  EXPECT_EQ(carvox::RasterizeSkipIcon(56, 56, 14.0f, 7), next);
}

// --- SynthesizeIcons and IconPath ---------------------------------------------------------
class IconsTest : public ArtTest {};

// The position is the IconPath index: 0 play, 1 pause, 2 previous, 3 next. The loops below depend
// on this order.
const char* const kIconFiles[4] = {"icon-play.png", "icon-pause.png", "icon-prev.png",
                                   "icon-next.png"};

TEST_F(IconsTest, WritesFourIconsAndPublishesTheirPaths) {
  EXPECT_STREQ(IconPath(0), "");  // nothing before the worker's start
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  // Drawn again here with the sizes expected in the files, in the order of kIconFiles.
  const std::vector<uint8_t> drawn[4] = {
      carvox::RasterizePlayIcon(128, 128, 32.0f), carvox::RasterizePauseIcon(128, 128, 32.0f),
      carvox::RasterizeSkipIcon(56, 56, 14.0f, 2), carvox::RasterizeSkipIcon(56, 56, 14.0f, 3)};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kIconFiles[i]);
    std::string want = ArtFolderPath() + kIconFiles[i];
    EXPECT_EQ(std::string(IconPath(i)), want);
    Image file = ReadPng(want);
    // PNG is lossless and both sides hold straight-alpha BGRA, so the bytes must match exactly. A
    // missing or unreadable file gives an empty image and fails here.
    EXPECT_EQ(file.bgra, drawn[i]);
  }
  // Indexes outside 0 to 3 must give an empty string, not null, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ(IconPath(-1), "");
  EXPECT_STREQ(IconPath(4), "");
  EXPECT_STREQ(IconPath(INT32_MIN), "");
}

TEST_F(IconsTest, UnwritableFolderLeavesEveryPathEmptyButReady) {
  // "Carvox" as a plain file: the folder cannot be made and nothing can be written in it.
  WriteBytes(temp() + "Carvox", {1, 2, 3});
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(IconPath(i), "") << i;
  // Ready, so a later worker start does not fill the table any more.
  std::filesystem::remove(temp() + "Carvox");
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  // The second run had a usable folder and wrote the file, as the next check shows, yet the table
  // keeps the empty entries of the first run.
  EXPECT_STREQ(IconPath(0), "");
  EXPECT_TRUE(FileExists(ArtFolderPath() + "icon-play.png"));
}

TEST_F(IconsTest, OneFailedWriteEmptiesOnlyThatPath) {
  carvox::PrepareArtFolder();
  // The final 1 limits the fault to one write. It hits the play icon, the first one written, and
  // the other three go through.
  carvox::sim::InjectFault("Imaging.WriteBgraPng", {carvox::sim::FaultKind::kFail,
                                                    carvox::platform::kErrorAccessDenied, 1});
  carvox::SynthesizeIcons();
  EXPECT_STREQ(IconPath(0), "");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(std::string(IconPath(i)), ArtFolderPath() + kIconFiles[i]);
}

TEST_F(IconsTest, WithoutAnArtFolderALaterStartStillPublishes) {
  // Here there is no temp directory at all, unlike a folder that exists but refuses writes. The
  // table must then stay open instead of being settled with empty paths, so the run after
  // ClearFaults can still fill it.
  carvox::sim::InjectFault("System.TempDirectory", {});
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  EXPECT_STREQ(IconPath(0), "");
  EXPECT_TRUE(ListFolder(temp()).empty());
  carvox::sim::ClearFaults();
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  EXPECT_EQ(std::string(IconPath(0)), ArtFolderPath() + "icon-play.png");
}

TEST_F(IconsTest, ARestartRewritesTheFilesButKeepsThePublishedPaths) {
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  // Copied into a string, so the later comparison does not depend on what the returned pointer
  // refers to by then.
  std::string first = IconPath(1);
  SwitchTemp("second");
  carvox::PrepareArtFolder();
  carvox::SynthesizeIcons();
  // The path still names the first directory, which exists until TearDown, while ArtFolderPath
  // below already points into "second".
  EXPECT_EQ(std::string(IconPath(1)), first);
  EXPECT_TRUE(FileExists(ArtFolderPath() + "icon-pause.png"));
}

}  // namespace
}  // namespace carvox_test
