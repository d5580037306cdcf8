// Reading a player's artwork: `file://` from disk, `https://` through libcurl, which is loaded
// at run time so that a machine without it loses only https art. Both bounded in size (8 MiB)
// and https in time; no other scheme. File art: the loop's thread; https: the art thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carvox::bridge {

inline constexpr size_t kMaxArtFileBytes = 8u << 20;

enum class ArtScheme { kNone, kFile, kHttps, kUnsupported };

// The scheme of an art address ("" is kNone; http, data, ftp and the rest are kUnsupported).
ArtScheme SchemeOf(std::string_view url);

// The local path of a file:// address (percent-decoded; host empty or "localhost"), or none.
std::optional<std::string> PathFromFileUrl(std::string_view url);

struct ArtResult {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when bytes hold the art
};

// A regular file of at most `max_bytes`, never blocking on a FIFO or a device.
ArtResult ReadArtFile(const std::string& path, size_t max_bytes = kMaxArtFileBytes);

// https art through libcurl: at most kMaxArtFileBytes, within `bound`, redirects only to https,
// and every connection only to a public address (checked on the address actually connected,
// so a name that resolves to this machine or its network is refused too).
class HttpsArt {
 public:
  // Loads libcurl on first use; null when it is not on this machine (why: LoadError()).
  static HttpsArt* Get();
  static const std::string& LoadError();
  ArtResult Fetch(const std::string& url, std::chrono::milliseconds bound,
                  const std::atomic<bool>& stop);

 private:
  struct Curl;
  explicit HttpsArt(std::unique_ptr<Curl> curl);
  std::unique_ptr<Curl> curl_;
};

// One thread that fetches https art in turn, so the loop never waits on the network. Results
// come back through `done`, called on the loop's thread from TakeResults() once the fd is
// readable.
class ArtThread {
 public:
  using Done = std::function<void(uint64_t ticket, ArtResult result)>;
  ArtThread();
  ~ArtThread();  // stops a fetch in progress through curl's progress callback, then joins
  ArtThread(const ArtThread&) = delete;
  ArtThread& operator=(const ArtThread&) = delete;
  int fd() const;  // readable when results wait
  void Fetch(uint64_t ticket, std::string url);
  void TakeResults(const Done& done);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace carvox::bridge
