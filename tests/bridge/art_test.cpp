// Artwork reading: file addresses, the bounds of file art (size, FIFOs and other non-files),
// and the https rules that hold before any byte of the network moves.
#include "art.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "support/encoders/picture_encoders.h"

namespace carvox::bridge {
namespace {

namespace fs = std::filesystem;

TEST(ArtAddress, SchemesAndFilePaths) {
  struct Case {
    const char* url;
    ArtScheme scheme;
    std::optional<std::string> path;
  };
  // The host is compared whole, not as a prefix, so localhostx is refused while localhost passes.
  // Percent escapes become bytes, which makes %E2%99%AA three of them. An escape that is cut short
  // or not hexadecimal voids the whole address, and so does %00, since a zero byte would end the
  // path early once it is used as a C string.
  const Case cases[] = {
      {"", ArtScheme::kNone, std::nullopt},
      {"file:///home/a/cover.png", ArtScheme::kFile, "/home/a/cover.png"},
      {"FILE:///x.jpg", ArtScheme::kFile, "/x.jpg"},
      {"file://localhost/tmp/a%20b.png", ArtScheme::kFile, "/tmp/a b.png"},
      {"file:///tmp/%E2%99%AA.png", ArtScheme::kFile, "/tmp/\xE2\x99\xAA.png"},
      {"file:///tmp/a.png?size=1#x", ArtScheme::kFile, "/tmp/a.png"},
      {"file://otherhost/tmp/a.png", ArtScheme::kFile, std::nullopt},
      {"file://localhostx/a.png", ArtScheme::kFile, std::nullopt},
      {"file:///tmp/a%00.png", ArtScheme::kFile, std::nullopt},
      {"file:///tmp/a%2", ArtScheme::kFile, std::nullopt},
      {"file:///tmp/a%zz", ArtScheme::kFile, std::nullopt},
      {"file:", ArtScheme::kUnsupported, std::nullopt},
      {"https://i.scdn.co/image/ab67", ArtScheme::kHttps, std::nullopt},
      {"HTTPS://example.com/a", ArtScheme::kHttps, std::nullopt},
      {"http://example.com/a.png", ArtScheme::kUnsupported, std::nullopt},
      {"data:image/png;base64,AAAA", ArtScheme::kUnsupported, std::nullopt},
      {"ftp://example.com/a.png", ArtScheme::kUnsupported, std::nullopt},
      {"/tmp/cover.png", ArtScheme::kUnsupported, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SchemeOf(c.url), c.scheme) << c.url;
    EXPECT_EQ(PathFromFileUrl(c.url), c.path) << c.url;
  }
}

// Write and Sparse begin their files with the PNG signature, so a refusal there comes from size or
// file type. WriteBytes puts down exactly what it is given, for the tests about content.
class ArtFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart tests that run at the same time in the same
    // temp folder; TearDown deletes the whole folder.
    dir_ = fs::temp_directory_path() /
           ("carvox-art-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file of `size` bytes that opens with the PNG signature (as far as it reaches).
  std::string Write(const std::string& name, size_t size) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    // Past the signature, byte i is the low byte of i * 7, so a reader can check a far position
    // without keeping a copy. A size below 8 writes part of the signature, and 0 leaves an empty
    // file. The stream closes, and so flushes, before the caller gets the path.
    for (size_t i = 0; i < size; ++i) out.put(i < kPng.size() ? kPng[i] : static_cast<char>(i * 7));
    return path;
  }
  std::string Sparse(const std::string& name, off_t size) {
    const std::string path = (dir_ / name).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(write(fd, kPng.data(), kPng.size()), static_cast<ssize_t>(kPng.size()));
    // Growing the file this way adds zeros without writing them, so a file at the 8 MiB bound
    // costs next to nothing to make.
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
  }
  std::string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes,
                         mode_t mode = 0644) {
    const std::string path = (dir_ / name).string();
    // The mode counts only when the open creates the file, and the umask still takes bits from it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }
  static constexpr std::string_view kPng{"\x89PNG\r\n\x1a\n", 8};
  fs::path dir_;
};

TEST_F(ArtFileTest, ReadsARegularFileWhole) {
  const std::string path = Write("cover.png", 5000);
  ArtResult art = ReadArtFile(path);
  ASSERT_EQ(art.error, "");
  ASSERT_EQ(art.bytes.size(), 5000u);
  // 4999 * 7 is 34993, whose low byte is 177. The last byte is the one that a short read or a cut
  // buffer would get wrong.
  EXPECT_EQ(art.bytes[4999], static_cast<uint8_t>(4999 * 7));
}

// The bound is inclusive: with a bound of 10, ten bytes pass and eleven fail. A file over the
// bound must give no bytes at all, not its first part. Both small files hold the full 8-byte
// signature, so their size alone decides.
TEST_F(ArtFileTest, TakesExactlyTheBoundAndRefusesOneByteMore) {
  ArtResult at = ReadArtFile(Sparse("at.png", kMaxArtFileBytes));
  EXPECT_EQ(at.error, "");
  EXPECT_EQ(at.bytes.size(), kMaxArtFileBytes);
  ArtResult over = ReadArtFile(Sparse("over.png", kMaxArtFileBytes + 1));
  EXPECT_NE(over.error.find("larger than 8 MiB"), std::string::npos) << over.error;
  EXPECT_TRUE(over.bytes.empty());
  // A small bound holds the same way.
  EXPECT_EQ(ReadArtFile(Write("ten.png", 10), 10).error, "");
  EXPECT_FALSE(ReadArtFile(Write("eleven.png", 11), 10).error.empty());
}

TEST_F(ArtFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string path = (dir_ / "cover.png").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Were it opened for reading the plain way, this read would wait forever for a writer.
  ArtResult art = ReadArtFile(path);
  // The message is checked so that the refusal is known to come from the file's type, not from its
  // content or its name, which ends like a picture's.
  EXPECT_NE(art.error.find("not a regular file"), std::string::npos) << art.error;
  EXPECT_TRUE(art.bytes.empty());
}

TEST_F(ArtFileTest, RefusesWhatIsNoRegularFile) {
  // The two devices are opposite extremes: /dev/zero never ends and /dev/null ends at once. The
  // reasons for refusal may differ along this list, so just the presence of an error is checked.
  for (const std::string& path : {dir_.string(), std::string("/dev/zero"), std::string("/dev/null"),
                                  (dir_ / "missing.png").string(), Write("empty.png", 0)}) {
    ArtResult art = ReadArtFile(path);
    EXPECT_FALSE(art.error.empty()) << path;
    EXPECT_TRUE(art.bytes.empty()) << path;
  }
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A 2 x 2 picture in each format the module decodes, made on the spot: PNG and JPEG by libpng
// and libjpeg; BMP and GIF laid out by hand, as their formats define them.
std::vector<uint8_t> RealPng() {
  return carvox_test::CompressPng(
      {.width = 2, .height = 2}, [](png_structp, png_infop) {},
      [](uint32_t, uint8_t* row) { row[0] = 200; });
}
std::vector<uint8_t> RealJpeg() {
  // Static, so that the lambda can use it without a capture and the pointer it returns stays
  // valid. Two pixels of three bytes make the 6.
  static const uint8_t row[6] = {10, 20, 30, 40, 50, 60};
  return carvox_test::CompressJpeg(
      {.width = 2, .height = 2}, [](jpeg_compress_struct&) {}, [](uint32_t) { return row; });
}
// The sizes in the headers must agree with the layout: pixels start at 14 + 40 = 54, a row is 2 *
// 3 = 6 bytes padded to 8, two rows are 16, and the file is 54 + 16 = 70 bytes.
std::vector<uint8_t> RealBmp() {
  // File header (14 bytes), BITMAPINFOHEADER (40), two rows of 2 BGR pixels padded to 8.
  std::vector<uint8_t> bmp = {'B',  'M',  70, 0, 0, 0, 0,  0, 0, 0, 54,   0,    0, 0,  //
                              40,   0,    0,  0, 2, 0, 0,  0, 2, 0, 0,    0,    1, 0,
                              24,   0,    0,  0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0,
                              0x13, 0x0B, 0,  0, 0, 0, 0,  0, 0, 0, 0,    0};
  for (int i = 0; i < 2; ++i) bmp.insert(bmp.end(), {255, 0, 0, 0, 255, 0, 0, 0});
  return bmp;
}
// The clear code is 4 and the end code 5. Clear and the first three zeros take 3 bits each, low
// bits first, and fill bits 0 to 11. The code table then reaches entry 7, so codes grow to 4 bits:
// the fourth zero takes bits 12 to 15, and the end code opens the third byte, 0x05.
std::vector<uint8_t> RealGif() {
  // GIF89a, 2 x 2, a two-colour global table, one image of colour 0 (LZW code size 2: clear,
  // four zeros, end).
  return {'G',  'I', 'F',  '8',  '9',  'a', 2, 0, 2, 0, 0x80, 0, 0,  // screen, table of 2
          0,    0,   0,    255,  255,  255,                          // black, white
          0x2C, 0,   0,    0,    0,    2,   0, 2, 0, 0,              // the image
          2,    3,   0x04, 0x00, 0x05, 0,                            // its data
          0x3B};
}

TEST(ArtPicture, KnowsTheFormatsTheModuleDecodesAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* format;  // null: not a picture
  };
  std::vector<uint8_t> short_bmp = RealBmp();
  // 17 bytes hold the 14-byte file header and three of the four bytes that give the info header's
  // size, so that size cannot be read.
  short_bmp.resize(17);
  std::vector<uint8_t> odd_bmp = RealBmp();
  // Byte 14 is the low byte of the info header's size, 40 in a plain BMP.
  odd_bmp[14] = 41;  // no info header Windows defines
  // BM is a weak signature because ordinary text can begin with it. In the BMW line, bytes 14 to
  // 17 are the characters r's and a space, which read as an info header size give over 500
  // million.
  const Case cases[] = {
      {"png", RealPng(), "PNG"},
      {"jpeg", RealJpeg(), "JPEG"},
      {"bmp", RealBmp(), "BMP"},
      {"gif89a", RealGif(), "GIF"},
      {"gif87a", Bytes("GIF87a\x02\x00\x02\x00"), "GIF"},
      {"text", Bytes("password=hunter2\n"), nullptr},
      {"environment", Bytes("CARVOX_BRIDGE_TOKEN=00112233445566778899aabbccddeeff"), nullptr},
      {"text beginning BM", Bytes("BMW 320d, owner's notes: the garage code is 4711\n"), nullptr},
      {"bmp cut before its info header", short_bmp, nullptr},
      {"bmp with an unknown info header", odd_bmp, nullptr},
      {"png signature cut short", Bytes("\x89PNG\r\n\x1a"), nullptr},
      {"png signature in text", Bytes("PNG\r\n\x1a\n...."), nullptr},
      {"two bytes of jpeg", Bytes("\xff\xd8"), nullptr},
      {"gif of another version", Bytes("GIF88a\x02\x00\x02\x00"), nullptr},
      {"webp", Bytes("RIFF\x24\x00\x00\x00WEBPVP8 "), nullptr},
      {"empty", {}, nullptr},
  };
  for (const Case& c : cases) {
    const char* format = PictureFormatOf(c.bytes.data(), c.bytes.size());
    // The comparison takes null on either side: two nulls are equal, and null against a name
    // fails. The refused cases therefore need no branch of their own.
    EXPECT_STREQ(format, c.format) << c.name;
  }
}

TEST_F(ArtFileTest, HandsOnAPictureInEachFormatWhole) {
  for (const auto& [name, bytes] : {std::pair{"a.png", RealPng()}, std::pair{"a.jpg", RealJpeg()},
                                    std::pair{"a.bmp", RealBmp()}, std::pair{"a.gif", RealGif()}}) {
    ArtResult art = ReadArtFile(WriteBytes(name, bytes));
    EXPECT_EQ(art.error, "") << name;
    EXPECT_EQ(art.bytes, bytes) << name;
  }
}

// A player may name any file it can read as its art; what is no picture never leaves.
TEST_F(ArtFileTest, RefusesWhatIsNoPictureWhateverItIsCalled) {
  // The owner alone may read this file, and the test is its owner, so the refusal has to come from
  // the content.
  const std::string secret = WriteBytes("cover.png", Bytes("my bank PIN is 1234\n"), 0600);
  // A file under /proc is a regular file that reports a size of 0 although it has content. The
  // expected message is still the one about pictures, so the reader cannot stop at the reported
  // size.
  fs::create_symlink("/proc/self/environ", dir_ / "environ.png");
  const std::string lying_size = WriteBytes("big.jpg", std::vector<uint8_t>(100000, 'x'));
  for (const std::string& path :
       {secret, (dir_ / "environ.png").string(), std::string("/proc/self/environ"), lying_size}) {
    ArtResult art = ReadArtFile(path);
    EXPECT_TRUE(art.bytes.empty()) << path;
    EXPECT_NE(art.error.find("is not a picture (PNG, JPEG, BMP or GIF)"), std::string::npos)
        << path << ": " << art.error;
  }
}

// What counts is the file at the end of the link: a regular one is read whole, 100 bytes here, and
// a device is refused as it would be by its own path.
TEST_F(ArtFileTest, FollowsASymlinkToARegularFileOnly) {
  const std::string target = Write("real.png", 100);
  fs::create_symlink(target, dir_ / "link.png");
  EXPECT_EQ(ReadArtFile((dir_ / "link.png").string()).bytes.size(), 100u);
  fs::create_symlink("/dev/zero", dir_ / "zero.png");
  EXPECT_FALSE(ReadArtFile((dir_ / "zero.png").string()).error.empty());
}

// A loopback listener that counts the connections it gets.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks a free one; getsockname can tell which only
    // after the bind.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  // The kernel completes a connection into the backlog without an accept, and that makes the
  // socket readable. Nothing here accepts, so one made earlier still shows. The timeout of 0 looks
  // without waiting.
  bool Connected() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(HttpsArt, NeverConnectsToThisMachineOrAPrivateAddress) {
  HttpsArt* https = HttpsArt::Get();
  if (!https) GTEST_SKIP() << HttpsArt::LoadError();
  Listener listener;
  const std::string port = std::to_string(listener.port());
  std::atomic<bool> stop{false};
  for (const std::string& url :
       {"https://127.0.0.1:" + port + "/cover.png", "https://localhost:" + port + "/cover.png",
        "https://[::1]:" + port + "/cover.png", "https://127.1:" + port + "/a",
        "https://0x7f000001:" + port + "/a", "https://10.0.0.1:" + port + "/a",
        std::string("https://169.254.169.254/latest/meta-data")}) {
    ArtResult art = https->Fetch(url, std::chrono::milliseconds(3000), stop);
    EXPECT_TRUE(art.bytes.empty()) << url;
    EXPECT_NE(art.error.find("not at a public address"), std::string::npos)
        << url << ": " << art.error;
  }
  EXPECT_FALSE(listener.Connected()) << "a refused address was connected to";
}

TEST(HttpsArt, FetchesNoOtherScheme) {
  HttpsArt* https = HttpsArt::Get();
  if (!https) GTEST_SKIP() << HttpsArt::LoadError();
  Listener listener;
  const std::string port = std::to_string(listener.port());
  std::atomic<bool> stop{false};
  // The http and ftp addresses lead to the listener, so taking either would show as a connection.
  // For the other two, the empty bytes and the error have to tell.
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/a.png", std::string("file:///etc/passwd"),
        "ftp://127.0.0.1:" + port + "/a", std::string("gopher://127.0.0.1/")}) {
    ArtResult art = https->Fetch(url, std::chrono::milliseconds(3000), stop);
    EXPECT_TRUE(art.bytes.empty()) << url;
    EXPECT_FALSE(art.error.empty()) << url;
  }
  EXPECT_FALSE(listener.Connected());
}

}  // namespace
}  // namespace carvox::bridge

namespace carvox::bridge {
namespace {

TEST(ArtThreads, HandsEachResultBackThroughItsFdByTicket) {
  ArtThreads thread;
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  thread.Fetch(7, "https://127.0.0.1:9/a.png", far);
  thread.Fetch(8, "https://[::1]:9/b.png", far);
  std::map<uint64_t, ArtResult> results;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Results are counted, not wake-ups, because one wake-up may bring both. The one-second poll
  // lets the loop look at its deadline again.
  while (results.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{thread.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    // The map has no lock, so this relies on the callback running on the calling thread. Keying by
    // ticket lets the results come in any order.
    thread.TakeResults([&](uint64_t ticket, ArtResult art) { results[ticket] = std::move(art); });
  }
  ASSERT_EQ(results.size(), 2u);
  for (uint64_t ticket : {7u, 8u}) {
    // Checked before the lookups below, since operator[] would insert an empty result for a ticket
    // that never came back.
    ASSERT_TRUE(results.count(ticket)) << ticket;
    EXPECT_TRUE(results[ticket].bytes.empty());
    EXPECT_FALSE(results[ticket].error.empty());
  }
}

}  // namespace
}  // namespace carvox::bridge

namespace carvox::bridge {
namespace {

using std::chrono::milliseconds;

// A fetch that hangs like a server that never answers, until the test lets it go (or the
// threads stop), and notes what it was asked and with how long a bound.
class HangingFetches {
 public:
  ArtThreads::FetchArt Fetch() {
    return [this](const std::string& url, milliseconds bound, const std::atomic<bool>& stop) {
      // Waiting on changed_ releases the mutex, which is what lets several fetches hang here at
      // once.
      std::unique_lock lock(mutex_);
      started_[url] = bound;
      // One condition variable serves both the test in WaitStarted and the hanging fetches, so all
      // are woken; waking a single one could pick the wrong waiter.
      changed_.notify_all();
      // The flag is polled, as curl's progress callback polls it; nothing signals it.
      while (!released_ && !stop) changed_.wait_for(lock, milliseconds(20));
      stopped_ = stop;
      ArtResult result;
      result.bytes = {0x89, 'P', 'N', 'G'};
      return result;
    };
  }
  // Counts distinct addresses, since started_ is keyed by URL: two fetches of one address would
  // count once. The tests therefore give each ticket its own. False means that ten seconds were
  // not enough.
  bool WaitStarted(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return started_.size() >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    // This is never set back, so a fetch that begins after the release returns at once.
    released_ = true;
    changed_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  std::map<std::string, milliseconds> started() {
    std::lock_guard lock(mutex_);
    // A copy, so the test can walk it without the lock while fetches still add to the original.
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, milliseconds> started_;
  bool released_ = false;
  bool stopped_ = false;  // a fetch ended by the stop flag
};

// Gives up after ten seconds and returns what came by then, so callers check the size or the
// ticket themselves.
std::map<uint64_t, ArtResult> Collect(ArtThreads& threads, size_t count) {
  std::map<uint64_t, ArtResult> results;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (results.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{threads.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    threads.TakeResults([&](uint64_t ticket, ArtResult art) { results[ticket] = std::move(art); });
  }
  return results;
}

TEST(ArtThreads, AFetchNeverWaitsBehindOneThatHangs) {
  HangingFetches hanging;
  ArtThreads threads(hanging.Fetch());
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint64_t ticket = 1; ticket <= ArtThreads::kMaxThreads; ++ticket)
    threads.Fetch(ticket, "https://example.com/" + std::to_string(ticket), far);
  // All of them under way at once, none queued behind the first.
  ASSERT_TRUE(hanging.WaitStarted(ArtThreads::kMaxThreads)) << hanging.started().size();
  for (const auto& [url, bound] : hanging.started()) {
    // The bound is what is left until the deadline when the fetch starts: one that starts 0.2
    // seconds after the request gets about 29.8 of its 30 seconds.
    EXPECT_LE(bound, std::chrono::seconds(30)) << url;  // the time left, never more
    EXPECT_GT(bound, ArtThreads::kMinBound) << url;
  }
  hanging.Release();
  const std::map<uint64_t, ArtResult> results = Collect(threads, ArtThreads::kMaxThreads);
  ASSERT_EQ(results.size(), ArtThreads::kMaxThreads);
  for (const auto& [ticket, art] : results) EXPECT_EQ(art.error, "") << ticket;
}

TEST(ArtThreads, AQueuedFetchWhoseRequestRanOutIsAnsweredWithoutFetching) {
  HangingFetches hanging;
  ArtThreads threads(hanging.Fetch());
  const auto now = std::chrono::steady_clock::now();
  for (uint64_t ticket = 1; ticket <= ArtThreads::kMaxThreads; ++ticket)
    threads.Fetch(ticket, "https://example.com/" + std::to_string(ticket),
                  now + std::chrono::seconds(30));
  // Every thread must be held before the late request goes in; a free one could take it up
  // straight away, and it would never queue.
  ASSERT_TRUE(hanging.WaitStarted(ArtThreads::kMaxThreads));
  // Queued behind every thread, with its deadline already gone when a thread is free.
  threads.Fetch(99, "https://example.com/late", now);
  hanging.Release();
  // One more than the threads: a request that ran out still gets its answer, so its ticket does
  // not stay open.
  std::map<uint64_t, ArtResult> results = Collect(threads, ArtThreads::kMaxThreads + 1);
  ASSERT_EQ(results.count(99), 1u);
  EXPECT_TRUE(results[99].bytes.empty());
  EXPECT_NE(results[99].error.find("not fetched"), std::string::npos) << results[99].error;
  // The fetch function notes each address as it begins, so a missing entry proves that it was
  // never called for this one.
  EXPECT_EQ(hanging.started().count("https://example.com/late"), 0u);
}

TEST(ArtThreads, StopsHangingFetchesWhenItEnds) {
  HangingFetches hanging;
  {
    ArtThreads threads(hanging.Fetch());
    // With an hour to go and no call to Release, the stop flag is the one thing that can end this
    // fetch within the test.
    threads.Fetch(1, "https://example.com/1",
                  std::chrono::steady_clock::now() + std::chrono::hours(1));
    // Without this wait the threads could end before the fetch began, and stopped_ would stay
    // false.
    ASSERT_TRUE(hanging.WaitStarted(1));
  }  // joins only once the fetch has seen the stop flag
  // Read after the inner scope has closed: the threads are joined by then, so the fetch has
  // already stored its last word.
  EXPECT_TRUE(hanging.stopped());
}

}  // namespace
}  // namespace carvox::bridge
