// The channel's bridge side. The loop's thread.
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "art.h"
#include "carvox_version.h"
#include "desktop.h"

namespace carvox::bridge {
namespace {

namespace channel = carvox::bridge_channel;
using Clock = std::chrono::steady_clock;

// The module answers the Hello at once; a silent one is no module.
constexpr int kWelcomeBoundMs = 5000;
constexpr int kConnectBoundMs = 3000;
// A request the desktop leaves unanswered is answered as timed out after this, well within
// the module's own bound for it (5 s from its sending).
constexpr int kRequestBoundMs = 4000;
// Time kept from an art fetch's bound for its result to reach the channel before the request
// times out.
constexpr int kArtAnswerMs = 250;
// Counts requests still waiting for an answer: with 64 open, the next one is answered kCodeBusy at
// once.
constexpr size_t kMaxPendingRequests = 64;
// The module reads what it is sent; one that stops reading loses the connection, not memory.
constexpr size_t kMaxQueuedBytes = 32u << 20;

// Goes to stderr, so it serves the time before the Welcome. Once the channel is up, stderr may
// point at /dev/null and Server::Notice carries the text instead.
void Line(const std::string& text) {
  std::fprintf(stderr, "carvox-bridge: %s\n", text.c_str());
}

// Returns a connected socket that the caller must close, or -1 with the reason in `error`. The
// socket stays non-blocking, which WriteAll, ReadAnswer and the Server's loops all count on.
int ConnectBack(uint16_t port, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the module listens there and nowhere else
  // A non-blocking connect normally returns at once with EINPROGRESS; that means "still trying",
  // so only other errors end it here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    *error =
        "cannot reach Carvox on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int so_error = 0;
  socklen_t length = sizeof so_error;
  // The socket turns writable when the connect fails as well as when it succeeds, so SO_ERROR has
  // to be read to tell the two apart. On a plain time-out so_error stays 0 and the message says
  // "no answer".
  if (poll(&p, 1, kConnectBoundMs) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) {
    *error = "cannot reach Carvox on 127.0.0.1:" + std::to_string(port) + ": " +
             (so_error ? std::strerror(so_error) : "no answer");
    close(fd);
    return -1;
  }
  const int one = 1;
  // Frames are small and someone is waiting for each; without this the kernel could hold one back
  // to join it with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Used for the greeting only, before the loop runs, so it may block up to `deadline`. False means
// the connection failed or time ran out, and part of the bytes may have gone out by then.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A full send buffer or an interrupting signal is no failure: both fall through to the wait
    // below and then try again from `sent`.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// The module's first answer, within the bound.
std::optional<channel::Message> ReadAnswer(int fd, std::string* error) {
  channel::FrameReader reader;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWelcomeBoundMs);
  uint8_t byte_buffer[4096];
  for (;;) {
    // Worked out anew on each pass, so an answer that trickles in byte by byte can't stretch the
    // total wait beyond the bound. The cast drops fractions: with 0.6 ms left the count is 0 and
    // the wait is over.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *error = "Carvox did not answer within " + std::to_string(kWelcomeBoundMs / 1000) + " s";
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline check decides
    // whether to go on.
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    // One byte at a time until the first frame ends, so nothing after it is swallowed here.
    const ssize_t n = recv(fd, byte_buffer, 1, 0);
    if (n == 0) {
      *error = "Carvox closed the connection before answering";
      return std::nullopt;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      *error = std::string("the connection failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    size_t used = 0;
    channel::Message message;
    if (reader.Take(byte_buffer, 1, used, message)) return message;
    if (reader.error() != channel::DecodeError::kNone) {
      *error =
          std::string("Carvox's answer is broken: ") + channel::DecodeErrorName(reader.error());
      return std::nullopt;
    }
  }
}

class Server {
 public:
  Server(pa_mainloop* loop, int fd)
      : loop_(loop),
        api_(pa_mainloop_get_api(loop)),
        fd_(fd),
        desktop_(
            api_, [this] { StateChanged(); }, [this](const std::string& t) { Notice(t); }) {}

  ~Server() {
    for (auto& [id, pending] : pending_) api_->time_free(pending->timer);
    if (art_event_) api_->io_free(art_event_);
    if (io_) api_->io_free(io_);
    if (send_state_) api_->defer_free(send_state_);
  }

  int Run(const channel::Welcome& welcome) {
    desktop_.Exclude(static_cast<pid_t>(welcome.game_pid));
    desktop_.Exclude(getppid());
    // The socket and defer events exist before the desktop starts, because Flush needs io_ and
    // StateChanged ignores calls while send_state_ is null.
    io_ = api_->io_new(api_, fd_, PA_IO_EVENT_INPUT, OnSocket, this);
    send_state_ = api_->defer_new(api_, OnSendState, this);
    api_->defer_enable(send_state_, 0);
    desktop_.Start();
    // Asks for a first State even if the desktop reports no change of its own.
    StateChanged();
    int ret = 0;
    pa_mainloop_run(loop_, &ret);
    // Quit() has stored the status here as well as handing it to the loop.
    return exit_status_;
  }

 private:
  static void OnSocket(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t events,
                       void* data) {
    auto* self = static_cast<Server*>(data);
    if (events & PA_IO_EVENT_OUTPUT) self->Flush();
    // Hang-ups and errors go through Receive too: its recv returns 0 or an error then, which ends
    // the loop in one place.
    if (events & (PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR)) self->Receive();
  }
  static void OnSendState(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    // A defer event fires on every turn of the loop while enabled. It is switched off before
    // SendState, so a change reported during the send can switch it on again and isn't lost.
    api->defer_enable(event, 0);
    static_cast<Server*>(data)->SendState();
  }

  // Only asks the loop to stop: the callback that called this still runs to its end, which is why
  // callers return right after it.
  void Quit(int status) {
    exit_status_ = status;
    pa_mainloop_quit(loop_, status);
  }

  // Marks the state as due instead of sending it. Ten changes within one turn of the loop thus
  // cost one BuildState and at most one frame.
  void StateChanged() {
    if (send_state_) api_->defer_enable(send_state_, 1);
  }

  void SendState() {
    channel::State state = desktop_.BuildState();
    // Said once per run, and only when the desktop has settled on a live bus; before that an empty
    // list may just mean the players haven't answered yet.
    if (!told_no_players_ && desktop_.Settled() && desktop_.mpris().connected() &&
        state.players.empty()) {
      Notice("no media players on the session bus (under Flatpak Steam the bus shows none)");
      told_no_players_ = true;
    }
    // Many changes leave the built State as it was; comparing with the last one sent keeps those
    // off the channel.
    if (sent_state_ && *sent_state_ == state) return;
    Send(state);
    sent_state_ = std::move(state);
  }

  void Notice(const std::string& text) { Send(channel::Notice{"carvox-bridge: " + text}); }

  // Queues the frame behind earlier ones, so order is kept, then writes what the socket will take.
  // Passing kMaxQueuedBytes (32 MiB) ends the run with status 1.
  void Send(const channel::Message& message) {
    std::vector<uint8_t> frame = channel::EncodeFrame(message);
    queued_bytes_ += frame.size();
    out_.push_back(std::move(frame));
    if (queued_bytes_ > kMaxQueuedBytes) return Quit(1);
    Flush();
  }

  void Flush() {
    while (!out_.empty()) {
      std::vector<uint8_t>& front = out_.front();
      const ssize_t n =
          send(fd_, front.data() + out_offset_, front.size() - out_offset_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return Quit(0);  // the module is gone
      }
      out_offset_ += static_cast<size_t>(n);
      // The socket took only part. With a 1000-byte frame and 600 sent, out_offset_ is 600 and the
      // next Flush starts there; all 1000 stay in queued_bytes_ until the frame is finished.
      if (out_offset_ < front.size()) break;
      queued_bytes_ -= front.size();
      out_.pop_front();
      out_offset_ = 0;
    }
    // Output is watched only while something is queued. An idle socket is nearly always writable,
    // so watching it all the time would keep the loop spinning.
    api_->io_enable(io_, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT |
                                                          (out_.empty() ? 0 : PA_IO_EVENT_OUTPUT)));
  }

  // Reads until the socket is empty. One read may hold several frames or a piece of one; reader_
  // keeps the piece until the next read completes it.
  void Receive() {
    uint8_t buffer[16384];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return Quit(0);  // the module closed it: the game ended or Carvox stopped
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return Quit(0);
      }
      size_t at = 0;
      while (at < static_cast<size_t>(n)) {
        size_t used = 0;
        channel::Message message;
        const bool complete = reader_.Take(buffer + at, static_cast<size_t>(n) - at, used, message);
        at += used;
        if (reader_.error() != channel::DecodeError::kNone) return Quit(1);
        // The rest of the buffer is an unfinished frame, now held by reader_.
        if (!complete) break;
        if (auto* request = std::get_if<channel::Request>(&message)) {
          Handle(*request);
        } else {
          return Quit(1);  // after the Welcome the module sends only requests
        }
      }
    }
  }

  // A request taken in: its reply so far, its deadline and the timer that answers it as
  // timed out there. `serial` tells it from an earlier request under the same id, so a late
  // answer to that one never answers this.
  struct Pending {
    Server* server = nullptr;
    uint64_t serial = 0;
    channel::Reply reply;
    Clock::time_point deadline;
    pa_time_event* timer = nullptr;
  };

  void Handle(const channel::Request& request) {
    channel::Reply reply;
    reply.id = request.id;
    reply.kind = request.kind;
    if (pending_.count(request.id) || pending_.size() >= kMaxPendingRequests) {
      reply.code = channel::kReplyBusy;
      return Send(reply);
    }
    const Pending& pending = Admit(reply);
    MprisPlayer* player = desktop_.mpris().Find(request.player);
    if (!player || !player->ready) return Answer(pending.serial, channel::kReplyNotFound, reply);
    Dispatch(*player, request, pending);
  }

  const Pending& Admit(const channel::Reply& reply) {
    auto pending = std::make_unique<Pending>();
    pending->server = this;
    pending->serial = next_serial_++;
    pending->reply = reply;
    pending->deadline = Clock::now() + std::chrono::milliseconds(kRequestBoundMs);
    const timeval when = LoopTimeAt(pending->deadline);
    pending->timer = api_->time_new(api_, &when, OnRequestTimeout, pending.get());
    return *(pending_[reply.id] = std::move(pending));
  }

  // Sends the reply of the request `serial` names, unless it was answered already.
  void Answer(uint64_t serial, uint32_t code, channel::Reply reply) {
    auto it = pending_.find(reply.id);
    if (it == pending_.end() || it->second->serial != serial) return;
    api_->time_free(it->second->timer);
    pending_.erase(it);
    reply.code = code;
    Send(reply);
  }

  // The loop's timers take a time of day; the deadline is the steady clock's, so only the
  // time left to it is carried over, and a step of the wall clock cannot move the deadline.
  static timeval LoopTimeAt(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<int64_t>(left.count(), 0)));
    return when;
  }

  static void OnRequestTimeout(pa_mainloop_api* api, pa_time_event* timer, const timeval*,
                               void* data) {
    const Pending& pending = *static_cast<Pending*>(data);
    if (Clock::now() < pending.deadline) {  // early by a step of the wall clock: wait out the rest
      const timeval when = LoopTimeAt(pending.deadline);
      return api->time_restart(timer, &when);
    }
    pending.server->Answer(pending.serial, channel::kReplyTimedOut, pending.reply);
  }

  void Dispatch(MprisPlayer& player, const channel::Request& request, const Pending& pending) {
    switch (request.kind) {
      case channel::RequestKind::kPlay:
      case channel::RequestKind::kPause:
      case channel::RequestKind::kToggle:
      case channel::RequestKind::kNext:
      case channel::RequestKind::kPrevious:
        return Transport(request, pending);
      case channel::RequestKind::kGetVolume:
        return GetVolume(player, pending);
      case channel::RequestKind::kSetVolume:
        return SetVolume(player, request.level, pending);
      case channel::RequestKind::kFetchArt:
        return FetchArt(player, request, pending);
    }
    Answer(pending.serial, channel::kReplyFailed, pending.reply);
  }

  void Transport(const channel::Request& request, const Pending& pending) {
    const char* method = request.kind == channel::RequestKind::kPlay     ? "Play"
                         : request.kind == channel::RequestKind::kPause  ? "Pause"
                         : request.kind == channel::RequestKind::kToggle ? "PlayPause"
                         : request.kind == channel::RequestKind::kNext   ? "Next"
                                                                         : "Previous";
    desktop_.mpris().Transport(
        request.player, method,
        [this, serial = pending.serial, reply = pending.reply](bool answered, bool ok) mutable {
          reply.accepted = ok;
          Answer(serial, answered ? channel::kReplyDone : channel::kReplyTimedOut, reply);
        });
  }

  void GetVolume(MprisPlayer& player, const Pending& pending) {
    const std::optional<float> level = desktop_.mixer().Level(desktop_.StreamsOf(player));
    channel::Reply reply = pending.reply;
    reply.level = std::min(level.value_or(0.0f), channel::kMaxLevel);
    Answer(pending.serial, level ? channel::kReplyDone : channel::kReplyNotFound, reply);
  }

  void SetVolume(MprisPlayer& player, float level, const Pending& pending) {
    const std::vector<uint32_t> streams = desktop_.StreamsOf(player);
    if (streams.empty()) return Answer(pending.serial, channel::kReplyNotFound, pending.reply);
    desktop_.mixer().SetLevel(
        streams, level,
        [this, serial = pending.serial, reply = pending.reply](bool ok, float now) mutable {
          reply.level = std::min(now, channel::kMaxLevel);
          Answer(serial, ok ? channel::kReplyDone : channel::kReplyFailed, reply);
        });
  }

  void FetchArt(MprisPlayer& player, const channel::Request& request, const Pending& pending) {
    // Asked by serial, so the bytes of a cover the player has since replaced never answer.
    if (request.art_serial == 0 || desktop_.ArtSerial(player) != request.art_serial)
      return Answer(pending.serial, channel::kReplyNotFound, pending.reply);
    if (SchemeOf(player.art_url) == ArtScheme::kFile) {
      ArtResult art = ReadArtFile(PathFromFileUrl(player.art_url).value_or(""));
      if (!art.error.empty()) Notice("art of " + player.AppId() + ": " + art.error);
      return AnswerArt(pending.serial, pending.reply, std::move(art));
    }
    if (!art_threads_) {
      art_threads_ = std::make_unique<ArtThreads>();
      art_event_ = api_->io_new(api_, art_threads_->fd(), PA_IO_EVENT_INPUT, OnArt, this);
    }
    // The fetch ends in time for its result, not a bare time-out, to be the answer.
    art_threads_->Fetch(pending.serial, player.art_url,
                        pending.deadline - std::chrono::milliseconds(kArtAnswerMs));
  }

  void AnswerArt(uint64_t serial, channel::Reply reply, ArtResult art) {
    reply.art = std::move(art.bytes);
    Answer(serial, art.error.empty() ? channel::kReplyDone : channel::kReplyFailed,
           std::move(reply));
  }

  static void OnArt(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
    auto* self = static_cast<Server*>(data);
    self->art_threads_->TakeResults([self](uint64_t serial, ArtResult art) {
      if (!art.error.empty()) self->Notice("art: " + art.error);
      for (const auto& [id, pending] : self->pending_) {
        if (pending->serial == serial)
          return self->AnswerArt(serial, pending->reply, std::move(art));
      }
    });
  }

  pa_mainloop* loop_;
  pa_mainloop_api* api_;
  int fd_;
  Desktop desktop_;
  pa_io_event* io_ = nullptr;
  pa_defer_event* send_state_ = nullptr;
  channel::FrameReader reader_;
  std::deque<std::vector<uint8_t>> out_;
  size_t out_offset_ = 0;
  size_t queued_bytes_ = 0;
  std::optional<channel::State> sent_state_;
  bool told_no_players_ = false;
  std::map<uint32_t, std::unique_ptr<Pending>> pending_;  // by request id
  uint64_t next_serial_ = 1;
  std::unique_ptr<ArtThreads> art_threads_;
  pa_io_event* art_event_ = nullptr;
  int exit_status_ = 0;
};

// The channel Carvox named in the environment.
struct ChannelName {
  uint16_t port = 0;
  channel::Token token{};
};

// unsetenv only takes the entry out of `environ`: /proc/PID/environ shows the block the
// kernel laid out at the start, where the string itself stays. Its bytes are wiped there.
void WipeFromEnvironment(const char* name) {
  const size_t length = std::strlen(name);
  std::vector<char*> found;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') found.push_back(*entry);
  unsetenv(name);
  for (char* text : found) explicit_bzero(text, std::strlen(text));
}

std::optional<ChannelName> ReadChannelName() {
  const char* port_text = std::getenv(channel::kPortVariable);
  const char* token_text = std::getenv(channel::kTokenVariable);
  if (!port_text || !token_text) {
    Line(
        "Carvox starts this program itself (it names the channel in CARVOX_BRIDGE_PORT and "
        "CARVOX_BRIDGE_TOKEN); to see what it sees of this desktop, run carvox-bridge --check");
    return std::nullopt;
  }
  char* end = nullptr;
  const long port = std::strtol(port_text, &end, 10);
  ChannelName name;
  if (*port_text == '\0' || *end != '\0' || port < 1 || port > 65535) {
    Line(std::string("CARVOX_BRIDGE_PORT is not a port: ") + port_text);
    return std::nullopt;
  }
  name.port = static_cast<uint16_t>(port);
  const bool token_read = channel::TokenFromHex(token_text, name.token);
  // The token has done its work once it is read; nothing started from here inherits it, and
  // nothing that reads this process's start-up environment finds it.
  WipeFromEnvironment(channel::kTokenVariable);
  if (!token_read) {
    Line("CARVOX_BRIDGE_TOKEN is not 32 hex digits");
    return std::nullopt;
  }
  return name;
}

std::string RefusalLine(const channel::Refused& refused) {
  switch (refused.reason) {
    case channel::RefusedReason::kVersion:
      return "Carvox speaks channel version " + std::to_string(refused.version) +
             " and this bridge version " + std::to_string(channel::kProtocolVersion) +
             ": put the carvox-bridge that came with this Carvox.asi beside it";
    case channel::RefusedReason::kToken:
      return "Carvox refused this bridge's token: " + refused.text;
    default:
      return "Carvox refused this bridge: " + refused.text;
  }
}

// The Welcome to a Hello with the token, or none after a line that says why.
std::optional<channel::Welcome> Greet(int fd, const ChannelName& name) {
  channel::Hello hello;
  hello.token = name.token;
  hello.bridge_version = CARVOX_VERSION;
  if (!WriteAll(fd, channel::EncodeFrame(hello),
                Clock::now() + std::chrono::milliseconds(kWelcomeBoundMs))) {
    Line("cannot greet Carvox: the connection failed");
    return std::nullopt;
  }
  std::string error;
  std::optional<channel::Message> answer = ReadAnswer(fd, &error);
  if (!answer) {
    Line(error);
    return std::nullopt;
  }
  if (auto* refused = std::get_if<channel::Refused>(&*answer)) {
    Line(RefusalLine(*refused));
    return std::nullopt;
  }
  auto* welcome = std::get_if<channel::Welcome>(&*answer);
  if (!welcome) {
    Line("Carvox's first answer was neither a welcome nor a refusal");
    return std::nullopt;
  }
  if (welcome->version != channel::kProtocolVersion) {
    Line("Carvox welcomed channel version " + std::to_string(welcome->version) +
         ", this bridge speaks " + std::to_string(channel::kProtocolVersion));
    return std::nullopt;
  }
  return *welcome;
}

// From the welcome on, the lines go to Carvox's log as notices; the game's standard handles
// are let go, so a pipe the game's launcher reads is never held open by the bridge.
void LetGoOfStandardHandles() {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  if (!std::getenv("CARVOX_BRIDGE_STDERR")) dup2(null_fd, 2);
  close(null_fd);
}

int ServeWelcomed(int fd, const channel::Welcome& welcome) {
  pa_mainloop* loop = pa_mainloop_new();
  int status = 1;
  {
    Server server(loop, fd);
    status = server.Run(welcome);
  }
  pa_mainloop_free(loop);
  return status;
}

}  // namespace

int Serve() {
  const std::optional<ChannelName> name = ReadChannelName();
  if (!name) return 2;
  std::string error;
  const int fd = ConnectBack(name->port, &error);
  if (fd < 0) {
    Line(error);
    return 1;
  }
  const std::optional<channel::Welcome> welcome = Greet(fd, *name);
  int status = 1;
  if (welcome) {
    LetGoOfStandardHandles();
    status = ServeWelcomed(fd, *welcome);
  }
  close(fd);
  return status;
}

}  // namespace carvox::bridge
