// Reading a player's artwork: `file://` from disk, `https://` through libcurl, which is loaded
// at run time so that a machine without it loses only https art. Both bounded in size (8 MiB)
// and https in time; no other scheme. File art: the loop's thread; https: the art threads.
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

#include "bridge_channel/channel.h"

namespace carvox::bridge {

inline constexpr size_t kMaxArtFileBytes = bridge_channel::kMaxArtBytes;

enum class ArtScheme { kNone, kFile, kHttps, kUnsupported };

// The scheme of an art address ("" is kNone; http, data, ftp and the rest are kUnsupported).
ArtScheme SchemeOf(std::string_view url);

// The local path of a file:// address (percent-decoded; host empty or "localhost"), or none.
std::optional<std::string> PathFromFileUrl(std::string_view url);

struct ArtResult {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when bytes hold the art
};

// The picture format whose signature `bytes` open with, of those the module's decoders know
// ("PNG", "JPEG", "BMP", "GIF"), or null: a player's art address may name any file it can
// read (a private text, /proc/self/environ), and nothing else may leave the bridge as art.
const char* PictureFormatOf(const uint8_t* bytes, size_t size);

// A regular file of at most `max_bytes` that opens as a picture, never blocking on a FIFO or a
// device; the bytes past the signature are read only once the signature holds.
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

// A few threads that fetch https art, so the loop never waits on the network and no fetch
// waits out another's whole bound. Each fetch has a deadline of its own (its request's, less
// the time to answer): it is given only the time left until then, and none at all once it has
// passed, so its answer always comes before the request times out. Results come back through
// `done`, called on the loop's thread from TakeResults() once the fd is readable.
class ArtThreads {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(uint64_t ticket, ArtResult result)>;
  // How one fetch is made; HttpsArt's unless a test gives its own. Called on the art threads.
  using FetchArt = std::function<ArtResult(const std::string& url, std::chrono::milliseconds bound,
                                           const std::atomic<bool>& stop)>;
  static constexpr size_t kMaxThreads = 4;
  // Less time than this left at the start is no fetch worth starting.
  static constexpr std::chrono::milliseconds kMinBound{200};

  explicit ArtThreads(FetchArt fetch = {});
  ~ArtThreads();  // stops the fetches in progress (curl's progress callback), then joins
  ArtThreads(const ArtThreads&) = delete;
  ArtThreads& operator=(const ArtThreads&) = delete;
  int fd() const;  // readable when results wait
  void Fetch(uint64_t ticket, std::string url, Clock::time_point deadline);
  void TakeResults(const Done& done);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace carvox::bridge
