// The bridge client's OS pieces on Linux: a loopback TCP listener and connections (poll for
// every wait, an eventfd to wake the reader), getrandom, and posix_spawn of carvox-bridge
// beside Carvox.so. BridgeAllowed lives with the stand-ins. Worker thread, ReceiveUntilWoken
// on the client's reader thread.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/bridge/bridge_os.h"
#include "platform/linux/errno_code.h"
#include "platform/platform_error.h"

// Gives the bridge client its sockets, its wake signal, its random bytes and the life of the
// bridge's process. The sockets made here are non-blocking, so a transfer never stalls in send or
// recv: it tries, then polls against a steady-clock deadline. Setup calls throw PlatformError made
// from errno, while transfers report through their return value. A process from StartProgram
// remains a child of this one until EndProgram reaps it, and ProgramRuns may look at it in
// between.
extern char** environ;

namespace carvox::platform::bridge_os {
namespace {

// Reads errno as it stands, so no other system call may come between the failure and this one.
[[noreturn]] void ThrowErrno() {
  throw PlatformError(CodeFromErrno(errno));
}

// Room for the bridge's connection behind a few that are not it, until the client reads them.
constexpr int kBacklog = 16;

int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// Milliseconds left until the deadline, at least 0.
int LeftMs(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions: 0.9 ms left counts as 0, the deadline reached. A negative value must
  // not get through, because poll takes it as a wait without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// poll that resumes after a signal, with the time left.
int PollFor(int fd, short events, uint32_t wait_ms) {
  // Gives 1 when ready, 0 when the time is up, -1 with errno set on failure. A hang-up or socket
  // error counts as ready, so that the caller's next send or recv meets it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, LeftMs(deadline));
    if (ready >= 0) return ready == 0 ? 0 : (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Listener ListenOnLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ThrowErrno();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one, for the caller
  // to pass on.
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(fd);
    throw PlatformError(CodeFromErrno(error));
  }
  return {fd, ntohs(address.sin_port)};
}

SocketHandle AcceptOne(const Listener& listener, uint32_t wait_ms) {
  const int ready = PollFor(Fd(listener.socket), POLLIN, wait_ms);
  if (ready < 0) ThrowErrno();
  if (ready == 0) return kNoSocket;
  // An accepted socket does not inherit the listener's non-blocking mode on Linux, so both flags
  // are asked for again.
  const int fd = accept4(Fd(listener.socket), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The peer gave up between poll and accept: as if none had come.
    if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) return kNoSocket;
    ThrowErrno();
  }
  const int on = 1;
  // Small frames go out at once instead of waiting for earlier ones to be acknowledged. The result
  // is ignored because the connection works without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// Returns poll's count, 0 when the time is up, or -1 on an error or more than 32 sockets. The
// ready flags are written only when the result is not -1.
int WaitReadable(const SocketHandle* sockets, size_t count, uint32_t wait_ms, bool* ready) {
  constexpr size_t kMost = 32;
  if (count > kMost) return -1;
  pollfd p[kMost];
  for (size_t i = 0; i < count; ++i) p[i] = {Fd(sockets[i]), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int got;
  while ((got = poll(p, count, LeftMs(deadline))) < 0)
    if (errno != EINTR) return -1;
  for (size_t i = 0; i < count; ++i) ready[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return got;
}

bool PeerIsLoopback(SocketHandle socket) {
  sockaddr_in peer{};
  socklen_t size = sizeof(peer);
  if (getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// One deadline covers the whole buffer. If 6,000 of 10,000 bytes are taken, data moves on by 6,000
// and the loop offers the other 4,000 in the time left. After false, part of the data may already
// be on its way.
bool Send(SocketHandle socket, const uint8_t* data, size_t size, uint32_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (size > 0) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE, which by default ends the whole
    // host process.
    const ssize_t sent = send(Fd(socket), data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int left = LeftMs(deadline);
    if (left == 0 || PollFor(Fd(socket), POLLOUT, static_cast<uint32_t>(left)) <= 0) return false;
  }
  return true;
}

// Above 0 is a byte count, 0 means nothing came, -1 the end or an error. The size must not be 0,
// as recv's 0 is read as the peer's close.
int64_t Receive(SocketHandle socket, uint8_t* buffer, size_t size, uint32_t wait_ms) {
  const int ready = PollFor(Fd(socket), POLLIN, wait_ms);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  for (;;) {
    const ssize_t got = recv(Fd(socket), buffer, size, 0);
    if (got > 0) return got;
    if (got == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

WakeHandle MakeWake(SocketHandle) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) ThrowErrno();
  return fd;
}

// Returns 0 only when woken. The wake is checked before the socket, so a stop wins over data still
// waiting to be read.
int64_t ReceiveUntilWoken(SocketHandle socket, WakeHandle wake, uint8_t* buffer, size_t size) {
  for (;;) {
    pollfd p[2] = {{Fd(socket), POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The wake is never read back, so that every later wait ends at once too.
    if (p[1].revents != 0) return 0;
    const ssize_t got = recv(Fd(socket), buffer, size, 0);
    if (got > 0) return got;
    if (got == 0) return -1;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

void Wake(WakeHandle wake) {
  if (wake == kNoWake) return;
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = write(static_cast<int>(wake), &one, sizeof(one));
}

// Call it only once the reader has left its wait, since the kernel may give the number to another
// file.
void CloseWake(WakeHandle wake) {
  if (wake != kNoWake) close(static_cast<int>(wake));
}

void PinModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PinModule), &info) == 0 || info.dli_fname == nullptr) return;
  // The reference is never given back: RTLD_NODELETE keeps the file mapped past any dlclose.
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Ends the traffic and wakes a thread polling the socket, but keeps the descriptor number taken
// until Close.
void Shutdown(SocketHandle socket) {
  if (socket != kNoSocket) shutdown(Fd(socket), SHUT_RDWR);
}

void Close(SocketHandle socket) {
  if (socket != kNoSocket) close(Fd(socket));
}

void RandomBytes(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
}

std::string BridgePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&BridgePath), &info) == 0 || info.dli_fname == nullptr)
    throw PlatformError(kErrorPathNotFound);
  std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // A module loaded by a bare name sits in the working folder.
  if (path.empty()) path = "./";
  return path + "carvox-bridge";
}

uint32_t StartProgram(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& variables) {
  if (access(path.c_str(), X_OK) != 0) ThrowErrno();
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The comparison includes the equals sign: a variable A replaces "A=1" but leaves "AB=1"
    // alone.
    for (const auto& [name, value] : variables)
      replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of entries, which must not change from here until the
  // spawn.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  // The host may block or ignore signals; the bridge starts with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns its error instead of setting errno, hence no ThrowErrno below.
  const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw PlatformError(CodeFromErrno(error));
  return static_cast<uint32_t>(pid);
}

// Gives the process wait_ms to end by itself, looking every 5 ms, then kills it. With 0 it looks
// once and kills. ECHILD means there is nothing left to reap.
void EndProgram(uint32_t process_id, uint32_t wait_ms) {
  if (process_id == 0) return;
  const pid_t pid = static_cast<pid_t>(process_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const pid_t ended = waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno == ECHILD)) return;
    if (LeftMs(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The id cannot have passed to another process, because the child is not yet reaped.
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ProgramRuns(uint32_t process_id) {
  if (process_id == 0) return false;
  // Looks without reaping, so that EndProgram still reaps it.
  siginfo_t info{};
  // With WNOHANG, success and a si_pid of 0 mean the child has not ended. Once it is reaped,
  // waitid fails and the answer is false.
  return waitid(P_PID, static_cast<id_t>(process_id), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

uint32_t GameLinuxProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace carvox::platform::bridge_os
