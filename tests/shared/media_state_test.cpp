// The cross-thread state: posting and taking, the volume request, the text cut, failures,
// and whole copies under a concurrent writer. The test's thread plays both sides, or the
// game thread against a writer thread that plays the worker.
#include "shared/media_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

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
  EXPECT_EQ(s.status, SnapshotStatus::kNone);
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
  EXPECT_EQ(s.status, SnapshotStatus::kNone);
  EXPECT_EQ(std::string(s.headline), std::string(191, 'f'));
  EXPECT_EQ(s.volume, -1);
  EXPECT_STREQ(s.title, "");
}

TEST_F(MediaStateTest, PublishedSnapshotIsCopiedWhole) {
  MediaSnapshot s;
  ResetSnapshot(s);
  s.status = SnapshotStatus::kPlaying;
  CopyText(s.app_name, "Spotify");
  s.position_ms = 1000;
  s.duration_ms = 2000;
  PublishSnapshot(s);
  MediaSnapshot r = ReadSnapshot();
  EXPECT_EQ(std::memcmp(&r, &s, sizeof s), 0);
}

TEST_F(MediaStateTest, ResetSnapshotZeroesEveryTextByte) {
  MediaSnapshot s;
  std::memset(&s, 0x5a, sizeof s);
  ResetSnapshot(s);
  // The worker resets before it fills, and relies on this for the bytes after a terminator.
  const char* texts[] = {s.app_name, s.headline, s.title, s.artist, s.cover_path, s.backdrop_path};
  const size_t sizes[] = {sizeof s.app_name, sizeof s.headline,   sizeof s.title,
                          sizeof s.artist,   sizeof s.cover_path, sizeof s.backdrop_path};
  for (int i = 0; i < 6; ++i) {
    for (size_t b = 0; b < sizes[i]; ++b)
      ASSERT_EQ(texts[i][b], 0) << "text " << i << " byte " << b;
  }
  EXPECT_EQ(s.status, SnapshotStatus::kNone);
  EXPECT_EQ(s.volume, -1);
  EXPECT_EQ(s.position_ms, -1);
  EXPECT_EQ(s.duration_ms, -1);
  EXPECT_EQ(s.taken_at_ms, 0u);
}

// A record that reaches the store with no terminator in its texts is cut at each text's last
// byte in the game side's copy, so the card's and the "Now" texts' plain string lengths stay
// inside the record; every text is cut on its own, and only that byte changes.
TEST_F(MediaStateTest, TheCopyTerminatesEveryTextOfAnUnterminatedRecord) {
  MediaSnapshot s;
  ResetSnapshot(s);
  s.status = SnapshotStatus::kPlaying;
  struct Text {
    const char* name;
    char* in_record;
    size_t size;
  };
  const Text texts[] = {{"app_name", s.app_name, sizeof s.app_name},
                        {"headline", s.headline, sizeof s.headline},
                        {"title", s.title, sizeof s.title},
                        {"artist", s.artist, sizeof s.artist},
                        {"cover_path", s.cover_path, sizeof s.cover_path},
                        {"backdrop_path", s.backdrop_path, sizeof s.backdrop_path}};
  for (const Text& t : texts) std::memset(t.in_record, 'x', t.size);
  PublishSnapshot(s);

  const MediaSnapshot r = ReadSnapshot();
  for (const Text& t : texts) {
    const char* copy =
        reinterpret_cast<const char*>(&r) + (t.in_record - reinterpret_cast<const char*>(&s));
    EXPECT_EQ(strnlen(copy, t.size), t.size - 1) << t.name;
    EXPECT_EQ(std::string(copy, t.size - 1), std::string(t.size - 1, 'x')) << t.name;
  }
  EXPECT_EQ(r.status, SnapshotStatus::kPlaying);
}

// Every field of snapshot n is made from n, so a copy that mixes two snapshots shows.
MediaSnapshot Numbered(int64_t n) {
  MediaSnapshot s;
  ResetSnapshot(s);
  s.status = static_cast<SnapshotStatus>(1 + n % 3);
  const std::string fill(100 + static_cast<size_t>(n % 50), static_cast<char>('a' + n % 26));
  CopyText(s.headline, fill.c_str());
  CopyText(s.title, fill.c_str());
  CopyText(s.cover_path, fill.c_str());
  CopyText(s.backdrop_path, fill.c_str());
  s.volume = static_cast<int32_t>(n % 101);
  s.position_ms = n;
  s.duration_ms = n + 1000;
  s.taken_at_ms = static_cast<uint64_t>(n);
  return s;
}

TEST_F(MediaStateTest, ReaderNeverSeesPartsOfTwoSnapshots) {
  PublishSnapshot(Numbered(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t n = 1; !done.load(); ++n) PublishSnapshot(Numbered(n));
  });
  int distinct = 0;
  int64_t last = -1;
  MediaSnapshot read;
  for (int i = 0; i < 200000 && distinct < 2000; ++i) {
    ReadSnapshot(read);
    const MediaSnapshot expected = Numbered(read.position_ms);
    if (std::memcmp(&read, &expected, sizeof read) != 0) {
      ADD_FAILURE() << "read " << i << " mixes snapshot " << read.position_ms << " with another";
      break;
    }
    if (read.position_ms != last) ++distinct;
    last = read.position_ms;
  }
  done = true;
  writer.join();
  // The reads overlapped the writer, or the check above proved nothing.
  EXPECT_GT(distinct, 1);
}

}  // namespace
}  // namespace carvox
