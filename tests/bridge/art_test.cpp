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

#include <filesystem>
#include <fstream>
#include <map>

namespace carvox::bridge {
namespace {

namespace fs = std::filesystem;

// Checks what the artwork readers accept and what they refuse, where success is an empty error
// with bytes and a refusal is an error with no bytes. The table test parses addresses without
// touching a disk. The file tests build covers, FIFOs and links in a folder of their own and hand
// their paths to ReadArtFile. The HttpsArt tests keep a loopback listener open during the fetches,
// so a connection that should not happen leaves a trace. The last test sends two addresses through
// ArtThread, polls its fd and collects the results by ticket.
TEST(ArtAddress, SchemesAndFilePaths) {
  struct Case {
    const char* url;
    ArtScheme scheme;
    // Judged apart from the scheme: a file address with another host or a bad escape is still
    // kFile but has no path.
    std::optional<std::string> path;
  };
  // Escapes become bytes, so a%20b gives "a b", and the query and fragment are cut off. %00 is
  // refused because a NUL would end the path early when it is opened: a%00.png would name the file
  // "a". The host localhostx shows that the host is compared whole, not by its beginning.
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

class ArtFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("carvox-art-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Byte i holds i * 7 cut to eight bits, so a misplaced or missing stretch is likely to show. The
  // stream closes as the function returns, which puts the whole content in the file before a
  // reader opens it.
  std::string Write(const std::string& name, size_t size) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  }
  // Sets the length without writing data, so a file of several MiB costs almost no disk space and
  // reads as zeros.
  std::string Sparse(const std::string& name, off_t size) {
    const std::string path = (dir_ / name).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    // A failed open gives -1, on which ftruncate fails too, so this check covers both calls.
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
  }
  fs::path dir_;
};

TEST_F(ArtFileTest, ReadsARegularFileWhole) {
  const std::string path = Write("cover.png", 5000);
  ArtResult art = ReadArtFile(path);
  ASSERT_EQ(art.error, "");
  ASSERT_EQ(art.bytes.size(), 5000u);
  // 4999 * 7 is 34993, which leaves 177 in a byte. Checking the last byte shows that the end of
  // the file arrived, not only a buffer of the right size.
  EXPECT_EQ(art.bytes[4999], static_cast<uint8_t>(4999 * 7));
}

TEST_F(ArtFileTest, TakesExactlyTheBoundAndRefusesOneByteMore) {
  ArtResult at = ReadArtFile(Sparse("at.png", kMaxArtFileBytes));
  EXPECT_EQ(at.error, "");
  EXPECT_EQ(at.bytes.size(), kMaxArtFileBytes);
  ArtResult over = ReadArtFile(Sparse("over.png", kMaxArtFileBytes + 1));
  EXPECT_NE(over.error.find("larger than 8 MiB"), std::string::npos) << over.error;
  EXPECT_TRUE(over.bytes.empty());
  // A small bound holds the same way.
  EXPECT_EQ(ReadArtFile(Write("ten.png", 10), 10).error, "");
  // The second argument takes the place of the default bound: with 10, a file of 10 bytes passes
  // and one of 11 does not.
  EXPECT_FALSE(ReadArtFile(Write("eleven.png", 11), 10).error.empty());
}

TEST_F(ArtFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string path = (dir_ / "cover.png").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Were it opened for reading the plain way, this read would wait forever for a writer.
  ArtResult art = ReadArtFile(path);
  EXPECT_NE(art.error.find("not a regular file"), std::string::npos) << art.error;
  EXPECT_TRUE(art.bytes.empty());
}

TEST_F(ArtFileTest, RefusesWhatIsNoRegularFile) {
  // /dev/zero would never end and /dev/null gives nothing. The empty file is a regular one, yet it
  // must give an error too, so that no caller takes zero bytes for a picture.
  for (const std::string& path : {dir_.string(), std::string("/dev/zero"), std::string("/dev/null"),
                                  (dir_ / "missing.png").string(), Write("empty.png", 0)}) {
    ArtResult art = ReadArtFile(path);
    EXPECT_FALSE(art.error.empty()) << path;
    EXPECT_TRUE(art.bytes.empty()) << path;
  }
}

// The link is followed and its target is judged, so a link cannot bring in a device.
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
  // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads back
  // which one it was.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  // A listening socket polls readable once a connection waits in its queue. Nothing here accepts,
  // so one made at any time during the test still shows at the end.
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

// Both addresses are ones that HttpsArt refuses, so the results need no network. They may come in
// either order or together, which is why they are kept by ticket.
TEST(ArtThread, HandsEachResultBackThroughItsFdByTicket) {
  ArtThread thread;
  thread.Fetch(7, "https://127.0.0.1:9/a.png");
  thread.Fetch(8, "https://[::1]:9/b.png");
  std::map<uint64_t, ArtResult> results;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each poll waits one second at most, so the deadline of 20 seconds is looked at again even when
  // the fd stays silent.
  while (results.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{thread.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    thread.TakeResults([&](uint64_t ticket, ArtResult art) { results[ticket] = std::move(art); });
  }
  ASSERT_EQ(results.size(), 2u);
  for (uint64_t ticket : {7u, 8u}) {
    ASSERT_TRUE(results.count(ticket)) << ticket;
    EXPECT_TRUE(results[ticket].bytes.empty());
    EXPECT_FALSE(results[ticket].error.empty());
  }
}

}  // namespace
}  // namespace carvox::bridge
