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

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = HexValue(rest[i + 1]), low = HexValue(rest[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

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
    result.error = path + " is larger than " + std::to_string(max_bytes >> 20) + " MiB";
    return result;
  }
  // One byte more than the bound, so a file that grew since the fstat is still caught.
  result.bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < result.bytes.size()) {
    const ssize_t n = read(fd, result.bytes.data() + got, result.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == result.bytes.size() && got <= max_bytes) result.bytes.resize(got + 4096);
    if (got > max_bytes) break;
  }
  close(fd);
  if (got > max_bytes) {
    result.bytes.clear();
    result.error = path + " is larger than " + std::to_string(max_bytes >> 20) + " MiB";
    return result;
  }
  result.bytes.resize(got);
  if (got == 0) result.error = path + " is empty";
  return result;
}

// --- https through libcurl, loaded at run time ----------------------------------------------

struct HttpsArt::Curl {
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

std::string g_load_error;

template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

struct Transfer {
  std::vector<uint8_t> bytes;
  bool too_large = false;
  bool refused_address = false;
  const std::atomic<bool>* stop = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->bytes.size() + n > kMaxArtFileBytes) {
    transfer->too_large = true;
    return 0;  // ends the transfer
  }
  transfer->bytes.insert(transfer->bytes.end(), data, data + n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Every connection libcurl makes, redirects included, passes here with the address it is
// about to connect to, after name resolution: the one place where the address is known.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  if (!IsPublicAddress(&address->addr, address->addrlen)) {
    static_cast<Transfer*>(user)->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

HttpsArt::HttpsArt(std::unique_ptr<Curl> curl) : curl_(std::move(curl)) {}

const std::string& HttpsArt::LoadError() {
  Get();
  return g_load_error;
}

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
    result.error = url + ": larger than 8 MiB";
  } else if (code != CURLE_OK) {
    result.error = url + ": " + curl_->easy_strerror(code);
  } else if (transfer.bytes.empty()) {
    result.error = url + ": empty";
  } else {
    result.bytes = std::move(transfer.bytes);
  }
  return result;
}

// --- The art thread ---------------------------------------------------------------------------

struct ArtThread::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<uint64_t, std::string>> queue;
  std::deque<std::pair<uint64_t, ArtResult>> results;
  std::atomic<bool> stop{false};
  int event_fd = -1;
  std::thread thread;
};

ArtThread::ArtThread() : shared_(std::make_shared<Shared>()) {
  shared_->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ArtThread::~ArtThread() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
  if (shared_->event_fd >= 0) close(shared_->event_fd);
}

int ArtThread::fd() const {
  return shared_->event_fd;
}

void ArtThread::Fetch(uint64_t ticket, std::string url) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.emplace_back(ticket, std::move(url));
  }
  if (!shared_->thread.joinable()) {
    shared_->thread = std::thread([shared = shared_] {
      for (;;) {
        std::pair<uint64_t, std::string> job;
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
          if (shared->stop) return;
          job = std::move(shared->queue.front());
          shared->queue.pop_front();
        }
        ArtResult result;
        if (HttpsArt* https = HttpsArt::Get()) {
          result = https->Fetch(job.second, std::chrono::milliseconds(4000), shared->stop);
        } else {
          result.error = HttpsArt::LoadError();
        }
        {
          std::lock_guard lock(shared->mutex);
          shared->results.emplace_back(job.first, std::move(result));
        }
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(shared->event_fd, &one, sizeof one);
      }
    });
  }
  shared_->wake.notify_all();
}

void ArtThread::TakeResults(const Done& done) {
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
