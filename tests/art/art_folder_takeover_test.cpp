// The art folder under a temp folder that every local user shares: one that another user made
// first, or left open, or a link in its place or in place of an art file, never gets the
// module's files and never leads a write elsewhere; the module then runs without pictures.
// Test thread.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "art/art_cache.h"
#include "art/icon_paths.h"
#include "art/icons.h"
#include "art/worker_state.h"
#include "art_fixture.h"
#include "platform/platform_error.h"
#include "platform/system.h"
#include "support/thrown_code.h"

namespace carvox_test {
namespace {

namespace fs = std::filesystem;

const std::vector<uint8_t> kVictimBytes = {'m', 'i', 'n', 'e', '\n'};

// What the worker's art steps gave: the start (folder, clean-up, icons), then two tracks.
struct ArtRun {
  std::string first_cover;
  std::string second_cover;
  std::string backdrop;  // of the second cover
  std::string icons[carvox::kIconCount];
};

class ArtFolderTakeover : public ArtTest {
 protected:
  void SetUp() override {
    ArtTest::SetUp();
    saved_umask_ = umask(0);  // the modes a test sets are the modes the folder has
  }
  void TearDown() override {
    umask(saved_umask_);
    ArtTest::TearDown();
  }

  std::string Folder() const {
    std::string folder = ArtFolderPath();
    folder.pop_back();
    return folder;
  }

  // The rest of the worker's start after PrepareArtFolder, and two tracks with art, as the
  // worker's attempts would fetch them; every call returns.
  static ArtRun RunAfterPrepare() {
    ArtRun run;
    carvox::SynthesizeIcons();
    FakeProperties first(EncodeJpeg(Pattern(40, 30)));
    FakeProperties second(EncodeJpeg(Pattern(30, 40)));
    run.first_cover = carvox::FetchCover(first, "mpv\nOne - Band");
    run.second_cover = carvox::FetchCover(second, "mpv\nTwo - Band");
    run.backdrop = carvox::FetchBackdrop(run.second_cover);
    for (int i = 0; i < carvox::kIconCount; ++i) run.icons[i] = carvox::IconPath(i);
    return run;
  }

  static void ExpectNoPictures(const ArtRun& run, const std::string& name) {
    EXPECT_EQ(run.first_cover, "") << name;
    EXPECT_EQ(run.second_cover, "") << name;
    EXPECT_EQ(run.backdrop, "") << name;
    for (const std::string& icon : run.icons) EXPECT_EQ(icon, "") << name;
  }

  mode_t saved_umask_ = 0;
};

// A folder of the user's own that is open to group or others, or a link in place of the
// folder (to a folder of the user's own, so that only the link itself is wrong): refused as
// it stands, nothing deleted from it, nothing written into it, no pictures this run.
TEST_F(ArtFolderTakeover, AFolderThatIsNotTheUsersAloneGetsNoArt) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: a link to a private folder in place of the folder
  } cases[] = {
      {"open to everyone", 0777},
      {"group may write", 0770},
      {"group may read", 0750},
      {"others may pass", 0701},
      {"a link in place of the folder", 0},
  };
  const std::string elsewhere = temp() + "elsewhere";
  for (const Case& c : cases) {
    carvox::ResetWorkerThreadState();
    std::error_code error;
    fs::remove_all(Folder(), error);
    fs::remove(Folder(), error);
    fs::remove_all(elsewhere, error);
    std::string planted_in = Folder();
    if (c.mode == 0) {
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0) << c.name;
      ASSERT_EQ(symlink(elsewhere.c_str(), Folder().c_str()), 0) << c.name;
      planted_in = elsewhere;
    } else {
      ASSERT_EQ(mkdir(Folder().c_str(), c.mode), 0) << c.name;
    }
    WriteBytes(planted_in + "/art-1.jpg", kVictimBytes);
    WriteBytes(planted_in + "/icon-play.png", kVictimBytes);

    EXPECT_EQ(ThrownCode([this] { carvox::platform::CreateFolder(Wide(ArtFolderPath())); }),
              carvox::platform::kErrorAccessDenied)
        << c.name;
    carvox::PrepareArtFolder();
    ExpectNoPictures(RunAfterPrepare(), c.name);

    EXPECT_EQ(ListFolder(planted_in), (std::vector<std::string>{"art-1.jpg", "icon-play.png"}))
        << c.name;
    EXPECT_EQ(ReadBytes(planted_in + "/art-1.jpg"), kVictimBytes) << c.name;
    EXPECT_EQ(ReadBytes(planted_in + "/icon-play.png"), kVictimBytes) << c.name;
    if (c.mode == 0) {
      EXPECT_TRUE(fs::is_symlink(Folder())) << c.name;
    }
  }
}

// Another user made the folder first, closed to everyone but them. Root may write into it
// anyway, so this is the owner check alone; it needs root to hand the folder to nobody.
TEST_F(ArtFolderTakeover, AnotherUsersFolderGetsNoArt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user's";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
  WriteBytes(ArtFolderPath() + "art-1.jpg", kVictimBytes);
  ASSERT_EQ(chown((ArtFolderPath() + "art-1.jpg").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(Folder().c_str(), kNobody, kNobody), 0);

  EXPECT_EQ(ThrownCode([this] { carvox::platform::CreateFolder(Wide(ArtFolderPath())); }),
            carvox::platform::kErrorAccessDenied);
  carvox::PrepareArtFolder();
  ExpectNoPictures(RunAfterPrepare(), "another user's folder");

  EXPECT_EQ(ListFolder(ArtFolderPath()), std::vector<std::string>{"art-1.jpg"});
  EXPECT_EQ(ReadBytes(ArtFolderPath() + "art-1.jpg"), kVictimBytes);
}

// Links in the user's own folder under the names the module writes next: a symbolic link to
// a file of the user's elsewhere, or a second name of it. The file is never written; each
// write that met a link fails on its own and the rest of the art still comes.
TEST_F(ArtFolderTakeover, ALinkInPlaceOfAnArtFileNeverReachesItsTarget) {
  const std::string victim = temp() + "victim.txt";
  WriteBytes(victim, kVictimBytes);
  ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
  // Left from before the start: the clean-up takes the link away, not the file.
  ASSERT_EQ(symlink(victim.c_str(), (ArtFolderPath() + "art-9.jpg").c_str()), 0);
  carvox::PrepareArtFolder();
  EXPECT_FALSE(fs::is_symlink(ArtFolderPath() + "art-9.jpg"));
  ASSERT_EQ(ReadBytes(victim), kVictimBytes);

  // The first track's raw thumbnail is art-1.jpg; the second's is art-2.jpg with its cover
  // art-3-cover.png and its backdrop art-4-bg.png.
  for (const char* name : {"art-1.jpg", "art-3-cover.png", "art-4-bg.png", "icon-play.png"}) {
    ASSERT_EQ(symlink(victim.c_str(), (ArtFolderPath() + name).c_str()), 0) << name;
  }
  ASSERT_EQ(link(victim.c_str(), (ArtFolderPath() + "icon-pause.png").c_str()), 0);
  const ArtRun run = RunAfterPrepare();

  EXPECT_EQ(ReadBytes(victim), kVictimBytes);
  EXPECT_EQ(run.first_cover, "");
  EXPECT_EQ(run.second_cover, ArtFolderPath() + "art-2.jpg");  // its cover met a link
  EXPECT_EQ(run.backdrop, "");
  EXPECT_EQ(run.icons[carvox::kIconPlay], "");
  EXPECT_EQ(run.icons[carvox::kIconPause], "");
  EXPECT_EQ(run.icons[carvox::kIconPrevious], ArtFolderPath() + "icon-prev.png");
  EXPECT_EQ(run.icons[carvox::kIconNext], ArtFolderPath() + "icon-next.png");
  EXPECT_FALSE(ReadPng(ArtFolderPath() + "icon-next.png").bgra.empty());
}

}  // namespace
}  // namespace carvox_test
