// The real test desktop: dbus-daemon, pulseaudio, sox and mpv started as children of the test,
// each bounded. The test's thread.
#include "real_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/encoders/picture_encoders.h"
#include "support/real_desktop/json.h"

// Runs a private session bus, sound server and players for one test, all under one temp folder.
// Start makes the folder, then the bus, then the sound server, in that order because Environment()
// hands the bus address to later children. SpawnWith forks each child and records it in children_;
// WaitForExit reaps it and takes it out, and Stop signals just what is still listed. Short tools
// go through Run, whose output the query methods parse as JSON, and WaitFor repeats such queries
// until a state is reached. The destructor stops what is left and removes the folder.
extern char** environ;

namespace carvox_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Player names are passed around without this prefix: PlayerName cuts it off, Property and Command
// put it back.
const std::string kMprisPrefix = "org.mpris.MediaPlayer2.";
constexpr char kMprisPlugin[] = "/usr/lib/mpv-mpris/mpris.so";

// A bus of its own with no service folders, so nothing on it can start a program that this
// desktop would not know to stop.
constexpr char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Looks the name up in the test's own PATH, since execve does no search. A name with a slash is
// returned unchecked, so a wrong one shows up later as exit code 127. An empty PATH entry means
// the current folder, and "" means not found.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start);
}

// The end of a log, for error messages. A file that cannot be opened gives "", so the message is
// still built.
std::string TailOf(const std::string& path, size_t bytes = 2000) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// A cover whose colour follows the title, so that two tracks' covers differ.
void CoverPixels(const TrackTags& track, std::vector<uint8_t>* rgb) {
  // FNV-1a over the title's bytes: the same title gives the same colours in each run, and the
  // unsigned product is meant to wrap.
  uint32_t hash = 2166136261u;
  for (unsigned char c : track.title) hash = (hash ^ c) * 16777619u;
  // WriteCover clamps the size in the same way; the two must agree, or its row offsets would not
  // fit this buffer.
  const int size = std::max(1, track.cover_size);
  rgb->resize(static_cast<size_t>(size) * size * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t* p = rgb->data() + (static_cast<size_t>(y) * size + x) * 3;
      p[0] = static_cast<uint8_t>(hash);
      // Green rises from left to right and blue from top to bottom, while red stays flat. With
      // size 4 the steps are 0, 63, 127 and 191, added to a byte of the hash; the cast keeps the
      // low eight bits.
      p[1] = static_cast<uint8_t>((hash >> 8) + x * 255 / size);
      p[2] = static_cast<uint8_t>((hash >> 16) + y * 255 / size);
    }
  }
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // An empty buffer counts as a failure, so a cover that was encoded to nothing is reported and
  // not left behind as an empty file.
  return !bytes.empty() && out.good();
}

bool WriteCover(const std::string& path, const TrackTags& track) {
  std::vector<uint8_t> rgb;
  CoverPixels(track, &rgb);
  const uint32_t size = static_cast<uint32_t>(std::max(1, track.cover_size));
  const size_t stride = static_cast<size_t>(size) * 3;
  if (track.cover == CoverKind::kJpeg) {
    // The JPEG callback hands out a pointer into rgb, while the PNG one below copies the row into
    // a buffer it is given. Both rely on rgb living until the call returns.
    return WriteBytes(path, CompressJpeg({.width = size, .height = size}, nullptr,
                                         [&](uint32_t y) { return rgb.data() + y * stride; }));
  }
  return WriteBytes(
      path, CompressPng({.width = size, .height = size, .colour_type = PNG_COLOR_TYPE_RGB}, nullptr,
                        [&](uint32_t y, uint8_t* row) {
                          std::memcpy(row, rgb.data() + y * stride, stride);
                        }));
}

// Waits for a child to end, up to `bound`; reaps it.
bool WaitChild(pid_t pid, milliseconds bound, int* status) {
  // A pidfd turns readable when the process ends, so poll wakes at once. Where the call is refused
  // it is -1 and the loop sleeps in steps of at most 10 ms.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  auto deadline = Clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended with status -1.
    // This check comes before the deadline's, so a bound of 0 still looks once.
    if (got == pid || (got < 0 && errno == ECHILD)) {
      if (pidfd >= 0) close(pidfd);
      if (status) *status = got == pid ? st : -1;
      return true;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(milliseconds(std::min<long>(left, 10)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return false;
}

}  // namespace

const char* SoundServerName(SoundServer server) {
  return server == SoundServer::kPipeWire ? "pipewire" : "pulseaudio";
}

// The environment can switch the sound server and the player's output for a whole test run. A
// server name other than "pipewire" and an empty output leave the defaults as they are.
DesktopOptions RealDesktop::DefaultOptions() {
  DesktopOptions options;
  const char* server = std::getenv("CARVOX_REAL_DESKTOP_SOUND_SERVER");
  if (server && std::string(server) == "pipewire") options.sound_server = SoundServer::kPipeWire;
  if (const char* output = std::getenv("CARVOX_REAL_DESKTOP_AO"); output && *output)
    options.player_output = output;
  return options;
}

std::string RealDesktop::Missing() {
  return Missing(DefaultOptions().sound_server);
}

std::string RealDesktop::Missing(SoundServer server) {
  std::string missing;
  std::vector<const char*> programs = {"dbus-daemon", "pactl", "mpv", "sox", "playerctl", "busctl"};
  if (server == SoundServer::kPipeWire) {
    // The server's programs go in right after dbus-daemon, so the message lists them in about the
    // order they are started.
    programs.insert(programs.begin() + 1, {"pipewire", "pipewire-pulse", "wireplumber"});
  } else {
    programs.insert(programs.begin() + 1, "pulseaudio");
  }
  for (const char* program : programs) {
    if (FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  // The plugin is a file that mpv loads, not a program in PATH, so it is checked by its path. With
  // mpv absent as well the list reads "mpv, mpv-mpris".
  if (access(kMprisPlugin, R_OK) != 0)
    missing += std::string(missing.empty() ? "" : ", ") + "mpv-mpris";
  if (missing.empty()) return "";
  return "real desktop: missing " + missing + " (scripts/setup --desktop installs them)";
}

bool RealDesktop::Required() {
  const char* value = std::getenv("CARVOX_REAL_DESKTOP");
  return value && std::string(value) == "required";
}

std::unique_ptr<RealDesktop> RealDesktop::Start(std::string* error) {
  return Start(DefaultOptions(), error);
}

std::unique_ptr<RealDesktop> RealDesktop::Start(const DesktopOptions& options, std::string* error) {
  // Owned from the first line on, so each early return below runs the destructor, which stops what
  // has started and removes the folder.
  std::unique_ptr<RealDesktop> desktop(new RealDesktop());
  desktop->options_ = options;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/carvox-desktop.XXXXXX";
  // mkdtemp writes the final name over the X's in place, so pattern holds the real path
  // afterwards. dir_ is set only after that, and the destructor removes nothing while it is empty.
  if (!mkdtemp(pattern.data())) {
    *error = "real desktop: cannot make a temp folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  desktop->dir_ = pattern;
  for (const char* sub : {"/run", "/home", "/tracks", "/config"}) {
    std::string path = desktop->dir_ + sub;
    mkdir(path.c_str(), 0700);
  }
  {
    std::ofstream conf(desktop->dir_ + "/pulse-client.conf");
    // Without this a PulseAudio client that finds no server may start one itself, which would not
    // be in children_ and so would not be stopped.
    conf << "autospawn = no\n";
  }
  if (std::string missing = Missing(options.sound_server); !missing.empty()) {
    *error = missing;
    return nullptr;
  }
  // The bus must be first: its address is empty until StartBus has read it, and the sound server
  // gets it through its environment.
  if (!desktop->StartBus() || !desktop->StartSoundServer()) {
    *error = desktop->last_error_;
    return nullptr;
  }
  return desktop;
}

RealDesktop::~RealDesktop() {
  // Players first, the sound server and the bus last, so no client sees its server vanish
  // while it still matters.
  std::vector<pid_t> order(children_.rbegin(), children_.rend());
  auto server_part = [&](pid_t pid) {
    return std::find(sound_pids_.begin(), sound_pids_.end(), pid) != sound_pids_.end();
  };
  // The loop walks a copy, newest child first, because Stop erases from children_ as it goes.
  for (pid_t pid : order) {
    if (!server_part(pid) && pid != bus_pid_) Stop(pid, milliseconds(2000));
  }
  for (auto it = sound_pids_.rbegin(); it != sound_pids_.rend(); ++it)
    Stop(*it, milliseconds(2000));
  if (bus_pid_ > 0) Stop(bus_pid_, milliseconds(2000));
  // With CARVOX_KEEP_DESKTOP set, to any value, the folder stays behind with its logs and tracks.
  if (!dir_.empty() && !std::getenv("CARVOX_KEEP_DESKTOP")) {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Built anew at each call from dir_ and bus_address_. The PULSE_SERVER path has to be the place
// where the server puts its socket, which follows from XDG_RUNTIME_DIR, so the two change
// together.
std::vector<std::pair<std::string, std::string>> RealDesktop::Environment() const {
  return {
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"XDG_RUNTIME_DIR", dir_ + "/run"},
      {"HOME", dir_ + "/home"},
      {"PULSE_SERVER", "unix:" + dir_ + "/run/pulse/native"},
      {"PULSE_CLIENTCONFIG", dir_ + "/pulse-client.conf"},
      // PipeWire's programs read their settings (the null sink) from here; nothing else does.
      {"XDG_CONFIG_HOME", dir_ + "/config"},
  };
}

// Lets libraries inside the test reach this desktop. Call it before other threads may read the
// environment, as setenv may not run beside getenv. The destructor leaves the values in place.
void RealDesktop::ApplyToThisProcess() const {
  for (const auto& [name, value] : Environment()) setenv(name.c_str(), value.c_str(), 1);
}

namespace {

int HighestOpenDescriptor() {
  int highest = 1023;  // what a descriptor table starts with, should /proc not answer
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    // Entries that are not plain numbers are skipped. Only a descriptor above 1023 raises the
    // bound, so a test with a few dozen open gets 1023 + 64 = 1087.
    if (end && *end == '\0' && fd > highest) highest = static_cast<int>(fd);
  }
  // Room for what other threads open between this reading and the fork.
  return highest + 64;
}

}  // namespace

// Returns the pid, or 0 when no child was made. A program that cannot be executed still gives a
// pid, and its child ends with 127. A negative descriptor leaves the child that stream of the
// test's own.
pid_t RealDesktop::SpawnWith(const std::vector<std::string>& argv, int out_fd, int err_fd,
                             const std::vector<std::pair<std::string, std::string>>& extra_env) {
  if (argv.empty()) return 0;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    last_error_ = "real desktop: " + argv[0] + " not found";
    return 0;
  }
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::pair<std::string, std::string>> overrides = Environment();
  for (const auto& extra : extra_env) {
    // extra_env wins over Environment(), and both win over what the test inherited. Each override
    // replaces the old entry, so a name is not passed twice with different values.
    auto same = std::find_if(overrides.begin(), overrides.end(),
                             [&](const auto& o) { return o.first == extra.first; });
    if (same != overrides.end()) {
      same->second = extra.second;
    } else {
      overrides.push_back(extra);
    }
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const auto& o) { return o.first == name; });
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers go into the strings of env_strings, so that vector must be complete by now: a
  // later push_back could move the strings and leave the pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve wants writable char pointers, so the arguments are copied; the copy has to live until
  // the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  // Where close_range is refused (an older kernel, a sandbox's syscall filter) the child closes
  // one by one up to the highest descriptor open now: a socket this test inherited from whatever
  // started it must not show up as one of the child's.
  const int highest_fd = HighestOpenDescriptor();

  pid_t pid = fork();
  if (pid < 0) {
    last_error_ = "real desktop: fork failed";
    if (null_fd >= 0) close(null_fd);
    return 0;
  }
  if (pid == 0) {
    // The kernel kills the child when the thread that forked it ends, so nothing outlives a
    // crashed test. It also means that a player must be started from a thread that lives as long
    // as it is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died between fork and prctl, no signal will come; the changed parent pid shows
    // this.
    if (getppid() != parent) _exit(127);
    // A process group of its own keeps a Ctrl-C in the terminal from reaching the child, so the
    // desktop decides the order in which children stop.
    setpgid(0, 0);
    // The originals are close-on-exec, but dup2 clears that flag on the copy, so 0, 1 and 2
    // survive execve.
    if (null_fd >= 0) dup2(null_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (syscall(SYS_close_range, 3, ~0u, 0) != 0)
      for (int fd = 3; fd <= highest_fd; ++fd) close(fd);
    execve(program.c_str(), argp.data(), envp.data());
    // _exit and not exit: the child must not run the test's exit handlers or flush its copied
    // stdio buffers.
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  // From here on the pid belongs to the desktop: WaitForExit and Stop act only on pids in this
  // list.
  children_.push_back(pid);
  return pid;
}

pid_t RealDesktop::Spawn(const std::vector<std::string>& argv, const std::string& log_name,
                         const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::string log = dir_ + "/" + log_name;
  // Append mode lets a second program with the same log name add to the file. Output and errors
  // share one descriptor, so they stay in the order written. If the open fails, the child writes
  // to the test's own streams.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = SpawnWith(argv, fd, fd, extra_env);
  if (fd >= 0) close(fd);
  return pid;
}

// Not a mere look: the call that finds the child ended also reaps it and gets its status. Later
// calls still return true, but with status -1.
bool RealDesktop::HasEnded(pid_t pid, int* status) {
  return WaitForExit(pid, milliseconds(0), status);
}

bool RealDesktop::WaitForExit(pid_t pid, milliseconds bound, int* status) {
  // A pid that is not listed was reaped before or was never a child here; both count as ended.
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) {
    if (status) *status = -1;
    return true;
  }
  if (!WaitChild(pid, bound, status)) return false;
  // Once reaped, the number may be given to another process, so it must leave the list before
  // anything could signal it.
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  return true;
}

// True when the child had already ended or went within the grace after TERM. False means that KILL
// was needed, not that it still runs.
bool RealDesktop::Stop(pid_t pid, milliseconds grace) {
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return true;
  kill(pid, SIGTERM);
  bool ended = WaitForExit(pid, grace);
  if (!ended) {
    kill(pid, SIGKILL);
    // Waiting after KILL reaps the child, so it does not stay as a zombie or in children_.
    WaitForExit(pid, milliseconds(5000));
  }
  return ended;
}

// Runs a program to its end and collects both streams. exit_code is set only if the child ended
// within the bound; otherwise it keeps its default and the output read so far is still returned.
RunResult RealDesktop::Run(const std::vector<std::string>& argv, milliseconds bound,
                           const std::vector<std::pair<std::string, std::string>>& extra_env) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs; the child gets its own through the
  // copies at 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  pid_t pid = SpawnWith(argv, out_pipe[1], err_pipe[1], extra_env);
  // The test must drop its write ends, or the reads below would not see end of file after the
  // child has gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = Clock::now() + bound;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = pid > 0 ? 2 : 0;
  // Both pipes are read in one loop, so a child that fills one of them is not blocked while the
  // other is being waited on. A descendant that keeps a pipe open holds the loop until the
  // deadline, even if the child itself has ended.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // A timeout or an interrupted poll just goes round again; the deadline above ends the loop.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished stream drops out while the other one
        // goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (pid <= 0) return result;
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  int status = 0;
  // With the deadline used up the wait is 0, which still picks up a child that has ended by now.
  if (WaitForExit(pid, std::max(left, milliseconds(0)), &status)) {
    // A death by signal is shown as shells do it: SIGKILL, number 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    Stop(pid, milliseconds(0));
  }
  return result;
}

bool RealDesktop::StartBus() {
  std::string config = kBusConfig;
  config.replace(config.find("@BUS@"), 5, dir_ + "/bus");
  {
    std::ofstream out(dir_ + "/bus.conf");
    out << config;
  }
  int address_pipe[2];
  if (pipe2(address_pipe, O_CLOEXEC) != 0) return false;
  int log = open((dir_ + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // --nofork keeps the daemon in the process whose pid is stored, so Stop reaches it.
  // --print-address=1 writes the address to standard output, which is the pipe read below.
  bus_pid_ = SpawnWith({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                        "--nopidfile", "--print-address=1"},
                       address_pipe[1], log, {});
  close(address_pipe[1]);
  if (log >= 0) close(log);
  std::string line;
  auto deadline = Clock::now() + milliseconds(10000);
  // The address may come in pieces, so reading goes on until the line break, for at most 10
  // seconds.
  while (bus_pid_ > 0 && line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{address_pipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    ssize_t n = read(address_pipe[0], buffer, sizeof buffer);
    // End of file means the daemon has gone; the address then stays empty and the log's tail
    // becomes the error.
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(address_pipe[0]);
  bus_address_ = Trim(line);
  if (bus_address_.empty()) {
    last_error_ = "real desktop: dbus-daemon gave no address: " + TailOf(dir_ + "/bus.log");
    return false;
  }
  return true;
}

bool RealDesktop::StartSoundServer() {
  if (options_.sound_server == SoundServer::kPipeWire) return StartPipeWire();
  // -n skips the default script, so just the two modules named here are loaded. A negative idle
  // time keeps the server up while no client is connected, and --daemonize=no keeps it under the
  // pid that is stored.
  pulse_pid_ = Spawn(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "-L",
       "module-null-sink sink_name=null", "-L", "module-native-protocol-unix auth-anonymous=1"},
      "pulseaudio.log");
  if (pulse_pid_ <= 0) return false;
  // Being in sound_pids_ makes the destructor stop it after the players and before the bus.
  sound_pids_.push_back(pulse_pid_);
  return AwaitSoundServer("pulseaudio.log");
}

// PipeWire as a desktop runs it: the graph (pipewire), its session manager (wireplumber), which
// links streams to the default sink, and the PulseAudio server on top (pipewire-pulse), all
// private to dir(): the sockets in its run folder, the null sink from its config folder.
bool RealDesktop::StartPipeWire() {
  // PipeWire reads extra settings from this folder under XDG_CONFIG_HOME, which Environment()
  // points at dir_/config.
  const std::string conf_dir = dir_ + "/config/pipewire/pipewire.conf.d";
  std::error_code made;
  std::filesystem::create_directories(conf_dir, made);
  {
    std::ofstream conf(conf_dir + "/null-sink.conf");
    conf << "context.objects = [\n"
            "  { factory = adapter\n"
            "    args = { factory.name = support.null-audio-sink node.name = \"null\"\n"
            "             media.class = Audio/Sink object.linger = true\n"
            "             audio.position = [ FL FR ] } }\n"
            "]\n";
    if (!conf.good()) {
      last_error_ = "real desktop: cannot write " + conf_dir;
      return false;
    }
  }
  const pid_t graph = Spawn({"pipewire"}, "pipewire.log");
  if (graph <= 0) return false;
  sound_pids_.push_back(graph);
  // The session manager and the pulse server connect to the graph's socket once it is there.
  const bool socket = WaitFor(
      [&] { return HasEnded(graph) || access((dir_ + "/run/pipewire-0").c_str(), F_OK) == 0; });
  // The wait also ends when the process has died, so success alone does not prove that the socket
  // is there.
  if (!socket || HasEnded(graph)) {
    last_error_ = "real desktop: pipewire did not start: " + TailOf(dir_ + "/pipewire.log");
    return false;
  }
  const pid_t session = Spawn({"wireplumber"}, "wireplumber.log");
  if (session <= 0) return false;
  sound_pids_.push_back(session);
  // In both set-ups pulse_pid_ is the server that answers pactl, so AwaitSoundServer serves them
  // both.
  pulse_pid_ = Spawn({"pipewire-pulse"}, "pipewire-pulse.log");
  if (pulse_pid_ <= 0) return false;
  // The three are listed in starting order and the destructor walks backwards, so the pulse server
  // goes first and the graph last.
  sound_pids_.push_back(pulse_pid_);
  if (!AwaitSoundServer("pipewire-pulse.log")) return false;
  // A stream plays (and is listed with its volume) once WirePlumber has made the null sink the
  // default.
  const bool sink = WaitFor([&] {
    RunResult info = Run({"pactl", "-f", "json", "info"}, milliseconds(3000));
    // Output that is not JSON yet counts as not ready, and the next round asks again.
    std::optional<JsonValue> parsed = ParseJson(info.out);
    return HasEnded(session) || (parsed && (*parsed)["default_sink_name"].Text() == "null");
  });
  if (!sink || HasEnded(session)) {
    last_error_ =
        "real desktop: wireplumber set no default sink: " + TailOf(dir_ + "/wireplumber.log");
    return false;
  }
  return true;
}

bool RealDesktop::AwaitSoundServer(const std::string& log_name) {
  bool up = WaitFor(
      [&] {
        // A dead server ends the wait at once instead of using up the 15 seconds; the check after
        // the wait tells the two outcomes apart.
        if (HasEnded(pulse_pid_)) return true;
        return Run({"pactl", "info"}, milliseconds(3000)).exit_code == 0;
      },
      milliseconds(15000));
  if (!up || HasEnded(pulse_pid_)) {
    last_error_ = "real desktop: the sound server did not answer: " + TailOf(dir_ + "/" + log_name);
    return false;
  }
  return true;
}

std::string RealDesktop::MakeTrack(const TrackTags& track) {
  // Each track gets a numbered folder of its own, as the cover's file name is the same for each
  // track of a kind.
  std::string folder = dir_ + "/tracks/" + std::to_string(++track_count_);
  mkdir(folder.c_str(), 0700);
  std::string path = folder + "/track.ogg";
  // -n means no input file: synth makes the sound, a sine of the given length and pitch. --comment
  // begins the tag list and --add-comment adds to it.
  RunResult made = Run(
      {"sox", "-n", "-r", "22050", "-c", "2", "--comment", "TITLE=" + track.title, "--add-comment",
       "ARTIST=" + track.artist, "--add-comment", "ALBUM=" + track.album, "-C", "-1", path, "synth",
       std::to_string(track.seconds), "sine", std::to_string(track.frequency)},
      milliseconds(60000));
  if (made.exit_code != 0) {
    last_error_ = "real desktop: sox failed: " + made.err;
    return "";
  }
  // No cover asked for counts as success. A kind other than kNone and kJpeg is written as PNG.
  const bool cover_ok =
      track.cover == CoverKind::kNone ||
      WriteCover(folder + (track.cover == CoverKind::kJpeg ? "/cover.jpg" : "/cover.png"), track);
  if (!cover_ok) {
    last_error_ = "real desktop: cannot write the cover in " + folder;
    return "";
  }
  return path;
}

pid_t RealDesktop::StartPlayer(const std::vector<std::string>& files,
                               const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"mpv",
                                   "--no-config",
                                   std::string("--script=") + kMprisPlugin,
                                   "--ao=" + options_.player_output,
                                   "--vo=null",
                                   "--pause",
                                   "--idle=no",
                                   "--no-terminal"};
  // Extra options come after the fixed ones, so a repeated one such as --ao takes the later value.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), files.begin(), files.end());
  // The number is how many children are alive: with the bus and pulseaudio running, the first
  // player logs to mpv-2.log.
  std::string log = "mpv-" + std::to_string(children_.size()) + ".log";
  pid_t pid = Spawn(argv, log);
  if (pid <= 0) return 0;
  // mpv takes its name on the bus before it has read the file's tags (until then the title is
  // the file name), so the player is ready once it publishes the track's length too.
  bool ready = WaitFor([&] {
    // A player that has quit ends the wait early and is reported below with its log.
    if (HasEnded(pid)) return true;
    std::string name = PlayerName(pid);
    if (name.empty()) return false;
    std::optional<JsonValue> metadata = Property(name, "Metadata");
    return metadata && !(*metadata)["mpris:length"].IsNull();
  });
  if (!ready || HasEnded(pid)) {
    last_error_ =
        "real desktop: mpv did not appear on the bus with its track: " + TailOf(dir_ + "/" + log);
    // Does nothing if the player has already ended; otherwise a player that never became ready is
    // not left running.
    Stop(pid);
    return 0;
  }
  return pid;
}

// busctl prints a property as an object with "type" and "data", and only the data is returned.
// None means that the call failed or its output was not JSON; a reply without data gives a null
// value.
std::optional<JsonValue> RealDesktop::Property(const std::string& player_name,
                                               const std::string& property) {
  RunResult got = Run({"busctl", "--address=" + bus_address_, "--json=short", "get-property",
                       kMprisPrefix + player_name, "/org/mpris/MediaPlayer2",
                       "org.mpris.MediaPlayer2.Player", property});
  if (got.exit_code != 0) return std::nullopt;
  std::optional<JsonValue> value = ParseJson(got.out);
  if (!value) return std::nullopt;
  return (*value)["data"];
}

std::string RealDesktop::PlayerName(pid_t pid) {
  RunResult listed = Run({"busctl", "--address=" + bus_address_, "--json=short", "list"});
  std::optional<JsonValue> names = ParseJson(listed.out);
  if (listed.exit_code != 0 || !names) return "";
  for (const JsonValue& entry : names->items) {
    const std::string name = entry["name"].Text();
    const JsonValue& owner = entry["pid"];
    // rfind at position 0 tests for the prefix. The kind is checked because an entry without a
    // numeric pid would otherwise read as 0.
    if (name.rfind(kMprisPrefix, 0) == 0 && owner.kind == JsonValue::Kind::kNumber &&
        owner.number == static_cast<double>(pid))
      return name.substr(kMprisPrefix.size());
  }
  return "";
}

std::string RealDesktop::Status(const std::string& player_name) {
  std::optional<JsonValue> status = Property(player_name, "PlaybackStatus");
  return status ? status->Text() : "";
}

std::string RealDesktop::Title(const std::string& player_name) {
  std::optional<JsonValue> metadata = Property(player_name, "Metadata");
  // Property has removed the outer wrapper, but each metadata entry is a variant with a "data" of
  // its own, hence the second lookup.
  return metadata ? (*metadata)["xesam:title"]["data"].Text() : "";
}

// True means that the player accepted the call, not that its state has changed yet; wait on Status
// for that.
bool RealDesktop::Command(const std::string& player_name, const std::string& method) {
  return Run({"busctl", "--address=" + bus_address_, "call", kMprisPrefix + player_name,
              "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", method})
             .exit_code == 0;
}

namespace {

// pactl -f json writes indexes and properties as strings.
int Number(const JsonValue& value, int fallback) {
  if (value.kind == JsonValue::Kind::kNumber) return static_cast<int>(value.number);
  const std::string text = value.Text();
  // Only plain digits are taken: "42" gives 42, while "", "-1" and "12x" give the fallback.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::atoi(text.c_str());
}

}  // namespace

std::vector<SinkInput> RealDesktop::SinkInputs() {
  std::vector<SinkInput> inputs;
  RunResult clients_listed = Run({"pactl", "-f", "json", "list", "clients"});
  std::optional<JsonValue> clients = ParseJson(clients_listed.out);
  // Maps a client's index to its process, for streams that do not carry a pid themselves. If the
  // client list fails the map is empty and such streams keep pid 0.
  std::map<int, pid_t> client_pids;
  if (clients_listed.exit_code == 0 && clients) {
    for (const JsonValue& c : clients->items)
      client_pids[Number(c["index"], -1)] = Number(c["properties"]["application.process.id"], 0);
  }
  RunResult listed = Run({"pactl", "-f", "json", "list", "sink-inputs"});
  std::optional<JsonValue> streams = ParseJson(listed.out);
  if (listed.exit_code != 0 || !streams) return inputs;
  for (const JsonValue& s : streams->items) {
    SinkInput input;
    input.index = Number(s["index"], -1);
    input.pid = Number(s["properties"]["application.process.id"], 0);
    if (input.pid == 0) {
      auto client = client_pids.find(Number(s["client"], -1));
      // A client that connected after the first listing is not in the map, so the pid can stay 0;
      // pid_from_client is then false as well.
      if (client != client_pids.end()) input.pid = client->second;
      input.pid_from_client = input.pid != 0;
    }
    input.corked = s["corked"].kind == JsonValue::Kind::kBool && s["corked"].boolean;
    // The first channel's, as pactl's text shows it.
    const JsonValue& volume = s["volume"];
    if (!volume.members.empty()) {
      // The map is sorted by channel name, so its first entry need not be the first channel;
      // front-left is therefore asked for by name, and begin() serves layouts without it, such as
      // mono.
      const JsonValue& first = volume.members.count("front-left") ? volume["front-left"]
                                                                  : volume.members.begin()->second;
      const std::string percent = first["value_percent"].Text();
      // atoi stops at the percent sign, so "75%" gives 75.
      if (!percent.empty()) input.volume_percent = std::atoi(percent.c_str());
    }
    inputs.push_back(input);
  }
  return inputs;
}

// The condition runs at least once, even with a bound of 0, and once more after the last sleep.
// The bound is not checked while it runs, so a slow condition can overrun it by its own length.
bool RealDesktop::WaitFor(const std::function<bool()>& condition, milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Starts from kBusConfig each time, so the new file admits this user but none admitted by an
// earlier call.
bool RealDesktop::AdmitToBus(const std::string& user) {
  // The bus reads its policy again on ReloadConfig; a name with markup in it is no user's.
  if (user.empty() || user.find_first_of("<>&\"' ") != std::string::npos) return false;
  std::string config = kBusConfig;
  config.replace(config.find("@BUS@"), 5, dir_ + "/bus");
  // Must match the line in kBusConfig to the letter, as the insertion point is found by searching
  // for it.
  const std::string policy = "<policy context=\"default\">\n";
  config.insert(config.find(policy) + policy.size(), "    <allow user=\"" + user + "\"/>\n");
  {
    std::ofstream out(dir_ + "/bus.conf", std::ios::trunc);
    out << config;
    // The whole file has to be on disk before the bus is told to read it; a failed write returns
    // before the reload.
    if (!out.flush()) return false;
  }
  return Run({"busctl", "--address=" + bus_address_, "call", "org.freedesktop.DBus",
              "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig"})
             .exit_code == 0;
}

}  // namespace carvox_test
