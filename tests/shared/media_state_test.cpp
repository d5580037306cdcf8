// The cross-thread state: posting and taking, the volume request, the text cut, failures.
#include "shared/media_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/text.h"
#include "support/module_state.h"

namespace carvox {
namespace {

class MediaStateTest : public ::testing::Test {
 protected:
  void SetUp() override { carvox_test::ResetModuleState(); }
};

TEST_F(MediaStateTest, ReadBeforeAnyPublishGivesTheEmptySnapshot) {
  MediaSnapshot s = ReadSnapshot();
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.volume, -1);
  EXPECT_EQ(s.position_ms, -1);
  EXPECT_EQ(s.duration_ms, -1);
  EXPECT_EQ(s.taken_at_ms, 0u);
  const char* texts[] = {s.app_name, s.headline, s.title, s.artist, s.cover_path, s.backdrop_path};
  for (const char* t : texts) EXPECT_STREQ(t, "");
}

TEST_F(MediaStateTest, CommandsAreSetOnceAndTakenTogether) {
  PostPlay();
  PostPlay();
  PostPause();
  PostNext();
  EXPECT_EQ(TakeCommands(), kCommandPlay | kCommandPause | kCommandNext);
  EXPECT_EQ(TakeCommands(), 0u);
  PostPrevious();
  EXPECT_EQ(TakeCommands(), kCommandPrevious);
}

TEST_F(MediaStateTest, VolumeRequestIsClampedAndTheNewestWins) {
  struct Case {
    int posted;
    int stored;
  } cases[] = {{150, 100}, {-5, 0}, {0, 0}, {100, 100}, {55, 55}};
  for (const Case& c : cases) {
    PostVolume(c.posted);
    EXPECT_EQ(TakeVolumeRequest(), c.stored) << "posted " << c.posted;
    EXPECT_EQ(TakeVolumeRequest(), -1);
  }
  PostVolume(20);
  PostVolume(70);
  EXPECT_EQ(TakeVolumeRequest(), 70);
}

TEST_F(MediaStateTest, WorkPendingSeesCommandsVolumeAndStopWithoutTaking) {
  EXPECT_FALSE(WorkPending());
  PostNext();
  EXPECT_TRUE(WorkPending());
  EXPECT_TRUE(WorkPending());
  TakeCommands();
  EXPECT_FALSE(WorkPending());
  PostVolume(0);
  EXPECT_TRUE(WorkPending());
  TakeVolumeRequest();
  RequestStop();
  EXPECT_TRUE(WorkPending());
  ResetStopAndCommands();
  EXPECT_FALSE(WorkPending());
}

TEST_F(MediaStateTest, PostingWakesAWaitingWorkerOnce) {
  EXPECT_FALSE(WaitForWake(0));
  PostPlay();
  PostPause();
  EXPECT_TRUE(WaitForWake(0));
  EXPECT_FALSE(WaitForWake(0));
  RequestStop();
  EXPECT_TRUE(WaitForWake(0));
}

TEST_F(MediaStateTest, TextCutKeepsLeadingBytesOfACutCharacter) {
  MediaSnapshot s;
  ResetSnapshot(s);
  // 158 ASCII bytes then "é" (2 bytes): the 159-byte limit falls inside it.
  std::string title(158, 'a');
  title += "\xC3\xA9tail";
  CopyText(s.title, title.c_str());
  EXPECT_EQ(std::strlen(s.title), 159u);
  EXPECT_EQ(static_cast<unsigned char>(s.title[158]), 0xC3);
  std::string long_title(200, 'x');
  CopyText(s.title, long_title.c_str());
  EXPECT_EQ(std::string(s.title), std::string(159, 'x'));
}

TEST_F(MediaStateTest, PublishFailureCutsTheTextTo191Bytes) {
  PublishFailure(std::string(300, 'f').c_str());
  MediaSnapshot s = ReadSnapshot();
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(std::string(s.headline), std::string(191, 'f'));
  EXPECT_EQ(s.volume, -1);
  EXPECT_STREQ(s.title, "");
}

TEST_F(MediaStateTest, PublishedSnapshotIsCopiedWhole) {
  MediaSnapshot s;
  ResetSnapshot(s);
  s.status = 3;
  CopyText(s.app_name, "Spotify");
  s.position_ms = 1000;
  s.duration_ms = 2000;
  PublishSnapshot(s);
  MediaSnapshot r = ReadSnapshot();
  EXPECT_EQ(std::memcmp(&r, &s, sizeof s), 0);
}

}  // namespace
}  // namespace carvox
