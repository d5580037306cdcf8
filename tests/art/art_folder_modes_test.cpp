// The art folder and what the module writes into it are the user's alone on Linux, as the
// user's temp folder is on Windows: whatever umask the game runs under, no other user may list
// the folder or read a cover (it tells what the user listens to). Test thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "art/art_cache.h"
#include "art_fixture.h"

namespace carvox_test {
namespace {

class ArtFolderModes : public ArtTest {
 protected:
  // The most open umask there is, so the modes seen are the ones asked for.
  void SetUp() override {
    ArtTest::SetUp();
    saved_umask_ = umask(0);
  }
  void TearDown() override {
    umask(saved_umask_);
    ArtTest::TearDown();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  mode_t saved_umask_ = 0;
};

TEST_F(ArtFolderModes, TheFolderAndEveryFileInItAreTheUsersAlone) {
  carvox::PrepareArtFolder();
  FakeProperties properties(EncodeJpeg(Pattern(120, 90)));
  const std::string cover = carvox::FetchCover(properties, "mpv\nSong - Band");
  ASSERT_FALSE(cover.empty());
  ASSERT_FALSE(carvox::FetchBackdrop(cover).empty());

  EXPECT_EQ(ModeOf(ArtFolderPath()), 0700u);
  const std::vector<std::string> names = ListFolder(ArtFolderPath());
  // The raw thumbnail, the cover and the backdrop, each written by a different call.
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) EXPECT_EQ(ModeOf(ArtFolderPath() + name), 0600u) << name;
}

}  // namespace
}  // namespace carvox_test
