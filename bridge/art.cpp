// Artwork reading. File art and the thread's queue: the loop's thread; Fetch: the art thread.
#include "art.h"

// The bit-mask options stay for libcurl before 7.85, which a container may carry.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "address_filter.h"
#include "carvox_version.h"

namespace carvox::bridge {
namespace {

#if !CURL_AT_LEAST_VERSION(7, 85, 0)
// Headers older than 7.85 (Debian 11's, where the shipped bridge is built) lack the string
// forms; their numbers are fixed. A libcurl that old refuses them and the bit masks apply.
constexpr CURLoption CURLOPT_PROTOCOLS_STR = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
constexpr CURLoption CURLOPT_REDIR_PROTOCOLS_STR =
    static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 319);
#endif

// Enough for every signature PictureFormatOf knows (a BMP's runs into its info header).
constexpr size_t kPictureHeadBytes = 18;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, which PathFromFileUrl uses to refuse a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Looks at the prefix alone; what follows it is not checked here, so kFile does not yet mean that
// PathFromFileUrl will find a path.
ArtScheme SchemeOf(std::string_view url) {
  if (url.empty()) return ArtScheme::kNone;
  if (StartsWithNoCase(url, "file://")) return ArtScheme::kFile;
  if (StartsWithNoCase(url, "https://")) return ArtScheme::kHttps;
  return ArtScheme::kUnsupported;
}

std::optional<std::string> PathFromFileUrl(std::string_view url) {
  if (SchemeOf(url) != ArtScheme::kFile) return std::nullopt;
  std::string_view rest = url.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  // The length test makes this a whole match: without it the prefix test would also take a host
  // such as "localhost2".
  if (!host.empty() && !(host.size() == 9 && StartsWithNoCase(host, "localhost")))
    return std::nullopt;
  rest = rest.substr(slash);
  // A query or fragment is no part of a file's name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // An escape needs two characters after the '%': in "/a%4" the '%' is at 2 and the size is 4,
    // so the address is refused rather than read past its end.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = HexValue(rest[i + 1]), low = HexValue(rest[i + 2]);
    // "%00" is refused too, since a NUL inside the path would end it early at c_str() and name
    // another file.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    // With the loop's own step this passes all three characters of the escape.
    i += 2;
  }
  return path;
}

const char* PictureFormatOf(const uint8_t* bytes, size_t size) {
  auto opens_with = [&](std::string_view signature) {
    return size >= signature.size() && std::memcmp(bytes, signature.data(), signature.size()) == 0;
  };
  if (opens_with("\x89PNG\r\n\x1a\n")) return "PNG";
  if (opens_with("\xff\xd8\xff")) return "JPEG";
  if (opens_with("GIF87a") || opens_with("GIF89a")) return "GIF";
  // "BM" alone is too likely in a text; the info header's size after the file header is one of
  // the few that Windows defines.
  if (opens_with("BM") && size >= kPictureHeadBytes) {
    const uint32_t info_size =
        bytes[14] | bytes[15] << 8 | bytes[16] << 16 | static_cast<uint32_t>(bytes[17]) << 24;
    for (uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (info_size == known) return "BMP";
  }
  return nullptr;
}

namespace {

// Reads into bytes[got..want) until it is full or the file ends; the new count, or -1.
ssize_t ReadUpTo(int fd, std::vector<uint8_t>& bytes, size_t got, size_t want) {
  while (got < want) {
    const ssize_t n = read(fd, bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::string TooLarge(const std::string& what, size_t max_bytes) {
  return what + " is larger than " + std::to_string(max_bytes >> 20) + " MiB";
}

}  // namespace

ArtResult ReadArtFile(const std::string& path, size_t max_bytes) {
  ArtResult result;
  struct stat before;
  if (stat(path.c_str(), &before) != 0) {
    result.error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return result;
  }
  if (!S_ISREG(before.st_mode)) {
    result.error = path + " is not a regular file";
    return result;
  }
  // O_NONBLOCK: should the name have become a FIFO since the stat, opening it does not wait
  // for a writer; the fstat below then refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return result;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    result.error = path + " is not a regular file";
    return result;
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    close(fd);
    result.error = TooLarge(path, max_bytes);
    return result;
  }
  // The signature first, so that a file that is no picture is never read further (a file in
  // /proc states its size as 0). Then one byte more than the bound, so that a file that grew
  // since the fstat is still caught.
  result.bytes.resize(std::max<size_t>(kPictureHeadBytes, static_cast<size_t>(st.st_size) + 1));
  ssize_t got = ReadUpTo(fd, result.bytes, 0, kPictureHeadBytes);
  const char* format =
      got > 0 ? PictureFormatOf(result.bytes.data(), static_cast<size_t>(got)) : nullptr;
  if (format && static_cast<size_t>(got) == kPictureHeadBytes) {
    got = ReadUpTo(fd, result.bytes, kPictureHeadBytes, result.bytes.size());
    while (got >= 0 && static_cast<size_t>(got) == result.bytes.size() &&
           static_cast<size_t>(got) <= max_bytes) {
      result.bytes.resize(std::min(result.bytes.size() + 65536, max_bytes + 1));
      got = ReadUpTo(fd, result.bytes, static_cast<size_t>(got), result.bytes.size());
    }
  }
  const int read_error = errno;
  close(fd);
  if (got < 0) {
    result.bytes.clear();
    result.error = std::string("cannot read ") + path + ": " + std::strerror(read_error);
  } else if (got == 0) {
    result.bytes.clear();
    result.error = path + " is empty";
  } else if (!format) {
    result.bytes.clear();
    result.error = path + " is not a picture (PNG, JPEG, BMP or GIF)";
  } else if (static_cast<size_t>(got) > max_bytes) {
    result.bytes.clear();
    result.error = TooLarge(path, max_bytes);
  } else {
    result.bytes.resize(static_cast<size_t>(got));
  }
  return result;
}

// --- https through libcurl, loaded at run time ----------------------------------------------

struct HttpsArt::Curl {
  // The function pointers below lead into this library, so it has to stay loaded as long as they
  // are used; nothing here closes it.
  void* library = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

namespace {

// Written only while Get() initializes its static, so it no longer changes once Get() has returned
// on any thread.
std::string g_load_error;

// F is deduced from the field passed in, so each symbol is cast to that field's own type; a false
// return ends the chain of checks in Get().
template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

// The state of one fetch, shared by libcurl's callbacks. It lives on the stack of HttpsArt::Fetch,
// which is enough because the callbacks run inside easy_perform.
struct Transfer {
  std::vector<uint8_t> bytes;
  bool too_large = false;
  bool refused_address = false;
  const std::atomic<bool>* stop = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Tested before the bytes are appended, so the buffer never exceeds the bound even when the
  // server announced no size.
  if (transfer->bytes.size() + n > kMaxArtFileBytes) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->bytes.insert(transfer->bytes.end(), data, data + n);
  return n;
}

// A nonzero return makes libcurl abort the transfer; this is how a stop set on another thread ends
// a download under way.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Every connection libcurl makes, redirects included, passes here with the address it is
// about to connect to, after name resolution: the one place where the address is known.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  if (!IsPublicAddress(&address->addr, address->addrlen)) {
    // libcurl would report just a failed connection, so the flag keeps the real reason for Fetch's
    // message.
    static_cast<Transfer*>(user)->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  // Returned unconnected: libcurl makes the connection itself.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

HttpsArt::HttpsArt(std::unique_ptr<Curl> curl) : curl_(std::move(curl)) {}

// Calls Get() first so that the load has been tried and the text is set; it stays empty when
// libcurl loaded.
const std::string& HttpsArt::LoadError() {
  Get();
  return g_load_error;
}

// The static's initializer runs once, even when two threads arrive together, and a failure is kept
// as well: after a null, later calls return null without trying again. The instance is never
// deleted.
HttpsArt* HttpsArt::Get() {
  static HttpsArt* instance = []() -> HttpsArt* {
    auto curl = std::make_unique<Curl>();
    for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"}) {
      curl->library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (curl->library) break;
    }
    if (!curl->library) {
      g_load_error = "libcurl (libcurl.so.4) is not on this machine: no https artwork";
      return nullptr;
    }
    if (!Bind(curl->library, "curl_global_init", curl->global_init) ||
        !Bind(curl->library, "curl_easy_init", curl->easy_init) ||
        !Bind(curl->library, "curl_easy_setopt", curl->easy_setopt) ||
        !Bind(curl->library, "curl_easy_perform", curl->easy_perform) ||
        !Bind(curl->library, "curl_easy_getinfo", curl->easy_getinfo) ||
        !Bind(curl->library, "curl_easy_cleanup", curl->easy_cleanup) ||
        !Bind(curl->library, "curl_easy_strerror", curl->easy_strerror)) {
      g_load_error = "libcurl lacks the functions the bridge needs: no https artwork";
      return nullptr;
    }
    // Has to succeed before the first easy_init; the static initializer sees to it that this
    // happens once.
    if (curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      g_load_error = "libcurl did not start: no https artwork";
      return nullptr;
    }
    return new HttpsArt(std::move(curl));
  }();
  return instance;
}

ArtResult HttpsArt::Fetch(const std::string& url, std::chrono::milliseconds bound,
                          const std::atomic<bool>& stop) {
  ArtResult result;
  if (SchemeOf(url) != ArtScheme::kHttps) {
    result.error = "only https art is fetched";
    return result;
  }
  CURL* easy = curl_->easy_init();
  if (!easy) {
    result.error = "libcurl could not start a transfer";
    return result;
  }
  Transfer transfer;
  transfer.stop = &stop;
  auto set = curl_->easy_setopt;
  set(easy, CURLOPT_URL, url.c_str());
  // The string forms first (libcurl 7.85 and later), the bit masks for older ones.
  if (set(easy, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK)
    set(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  if (set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
    set(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  set(easy, CURLOPT_FOLLOWLOCATION, 1L);
  set(easy, CURLOPT_MAXREDIRS, 3L);
  // A proxy would be the address checked, not the server's: art goes direct or not at all.
  set(easy, CURLOPT_PROXY, "");
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(bound.count()));
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(bound.count(), 3000)));
  set(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxArtFileBytes));
  set(easy, CURLOPT_FAILONERROR, 1L);
  set(easy, CURLOPT_USERAGENT, "carvox-bridge/" CARVOX_VERSION);
  set(easy, CURLOPT_WRITEFUNCTION, OnBody);
  set(easy, CURLOPT_WRITEDATA, &transfer);
  set(easy, CURLOPT_NOPROGRESS, 0L);
  set(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(easy, CURLOPT_XFERINFODATA, &transfer);
  set(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  set(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  const CURLcode code = curl_->easy_perform(easy);
  curl_->easy_cleanup(easy);
  if (transfer.refused_address) {
    result.error = url + ": its server is not at a public address";
  } else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = url + ": larger than " + std::to_string(kMaxArtFileBytes >> 20) + " MiB";
  } else if (code != CURLE_OK) {
    result.error = url + ": " + curl_->easy_strerror(code);
  } else if (transfer.bytes.empty()) {
    result.error = url + ": empty";
  } else if (!PictureFormatOf(transfer.bytes.data(), transfer.bytes.size())) {
    result.error = url + ": not a picture (PNG, JPEG, BMP or GIF)";
  } else {
    result.bytes = std::move(transfer.bytes);
  }
  return result;
}

// --- The art threads --------------------------------------------------------------------------

struct ArtThreads::Shared {
  struct Job {
    uint64_t ticket = 0;
    std::string url;
    Clock::time_point deadline;
  };
  FetchArt fetch;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::deque<std::pair<uint64_t, ArtResult>> results;
  std::atomic<bool> stop{false};
  size_t idle = 0;  // threads waiting for a job
  int event_fd = -1;
  std::vector<std::thread> threads;

  ArtResult Run(const Job& job) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now());
    ArtResult result;
    if (left < kMinBound) {
      result.error = job.url + ": not fetched, its request was about to time out";
    } else {
      result = fetch(job.url, left, stop);
    }
    return result;
  }

  void FailQueued(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      for (Job& job : queue) results.emplace_back(job.ticket, ArtResult{{}, job.url + ": " + why});
      queue.clear();
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(event_fd, &one, sizeof one);
  }

  void Serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        ++idle;
        wake.wait(lock, [&] { return stop || !queue.empty(); });
        --idle;
        if (stop) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      ArtResult result = Run(job);
      {
        std::lock_guard lock(mutex);
        results.emplace_back(job.ticket, std::move(result));
      }
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(event_fd, &one, sizeof one);
    }
  }
};

ArtThreads::ArtThreads(FetchArt fetch) : shared_(std::make_shared<Shared>()) {
  shared_->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  shared_->fetch = fetch ? std::move(fetch)
                         : [](const std::string& url, std::chrono::milliseconds bound,
                              const std::atomic<bool>& stop) {
                             ArtResult result;
                             if (HttpsArt* https = HttpsArt::Get())
                               return https->Fetch(url, bound, stop);
                             result.error = HttpsArt::LoadError();
                             return result;
                           };
}

ArtThreads::~ArtThreads() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  for (std::thread& thread : shared_->threads) thread.join();
  if (shared_->event_fd >= 0) close(shared_->event_fd);
}

int ArtThreads::fd() const {
  return shared_->event_fd;
}

void ArtThreads::Fetch(uint64_t ticket, std::string url, Clock::time_point deadline) {
  bool another_thread = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({ticket, std::move(url), deadline});
    // Threads are started as fetches overlap, up to the bound, and then kept for the next.
    another_thread = shared_->idle < shared_->queue.size() && shared_->threads.size() < kMaxThreads;
  }
  // Only the loop's thread starts threads and touches the list, so no lock is needed here.
  if (another_thread) {
    try {
      shared_->threads.emplace_back([shared = shared_] { shared->Serve(); });
    } catch (const std::system_error&) {
      // No thread to be had: the fetch waits for a running one, or fails now if there is none.
      if (shared_->threads.empty()) shared_->FailQueued("no thread to fetch art on");
    }
  }
  shared_->wake.notify_one();
}

void ArtThreads::TakeResults(const Done& done) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(shared_->event_fd, &count, sizeof count);
  std::deque<std::pair<uint64_t, ArtResult>> results;
  {
    std::lock_guard lock(shared_->mutex);
    results.swap(shared_->results);
  }
  for (auto& [ticket, result] : results) done(ticket, std::move(result));
}

}  // namespace carvox::bridge
