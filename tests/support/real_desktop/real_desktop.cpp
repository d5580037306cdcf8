// The real test desktop: dbus-daemon, pulseaudio, sox and mpv started as children of the test,
// each bounded. The test's thread.
#include "real_desktop.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace carvox_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

std::string TailOf(const std::string& path, size_t bytes = 2000) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// A cover whose colour follows the title, so that two tracks' covers differ.
void CoverPixels(const TrackTags& track, std::vector<uint8_t>* rgb) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : track.title) hash = (hash ^ c) * 16777619u;
  const int size = std::max(1, track.cover_size);
  rgb->resize(static_cast<size_t>(size) * size * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t* p = rgb->data() + (static_cast<size_t>(y) * size + x) * 3;
      p[0] = static_cast<uint8_t>(hash);
      p[1] = static_cast<uint8_t>((hash >> 8) + x * 255 / size);
      p[2] = static_cast<uint8_t>((hash >> 16) + y * 255 / size);
    }
  }
}

bool WritePng(const std::string& path, const TrackTags& track) {
  std::vector<uint8_t> rgb;
  CoverPixels(track, &rgb);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(std::max(1, track.cover_size));
  image.height = image.width;
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

bool WriteJpeg(const std::string& path, const TrackTags& track) {
  std::vector<uint8_t> rgb;
  CoverPixels(track, &rgb);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(std::max(1, track.cover_size));
  cinfo.image_height = cinfo.image_width;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.next_scanline) * cinfo.image_width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file) == 0;
}

// Waits for a child to end, up to `bound`; reaps it.
bool WaitChild(pid_t pid, milliseconds bound, int* status) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  auto deadline = Clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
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

std::string RealDesktop::Missing() {
  std::string missing;
  for (const char* program :
       {"dbus-daemon", "pulseaudio", "pactl", "mpv", "sox", "playerctl", "busctl"}) {
    if (FindProgram(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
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
  std::unique_ptr<RealDesktop> desktop(new RealDesktop());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/carvox-desktop.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *error = "real desktop: cannot make a temp folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  desktop->dir_ = pattern;
  for (const char* sub : {"/run", "/home", "/tracks"}) {
    std::string path = desktop->dir_ + sub;
    mkdir(path.c_str(), 0700);
  }
  {
    std::ofstream conf(desktop->dir_ + "/pulse-client.conf");
    conf << "autospawn = no\n";
  }
  if (std::string missing = Missing(); !missing.empty()) {
    *error = missing;
    return nullptr;
  }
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
  for (pid_t pid : order) {
    if (pid != pulse_pid_ && pid != bus_pid_) Stop(pid, milliseconds(2000));
  }
  if (pulse_pid_ > 0) Stop(pulse_pid_, milliseconds(2000));
  if (bus_pid_ > 0) Stop(bus_pid_, milliseconds(2000));
  if (!dir_.empty() && !std::getenv("CARVOX_KEEP_DESKTOP")) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::vector<std::pair<std::string, std::string>> RealDesktop::Environment() const {
  return {
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"XDG_RUNTIME_DIR", dir_ + "/run"},
      {"HOME", dir_ + "/home"},
      {"PULSE_SERVER", "unix:" + dir_ + "/run/pulse/native"},
      {"PULSE_CLIENTCONFIG", dir_ + "/pulse-client.conf"},
  };
}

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
    if (end && *end == '\0' && fd > highest) highest = static_cast<int>(fd);
  }
  // Room for what other threads open between this reading and the fork.
  return highest + 64;
}

}  // namespace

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
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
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
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (syscall(SYS_close_range, 3, ~0u, 0) != 0)
      for (int fd = 3; fd <= highest_fd; ++fd) close(fd);
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  children_.push_back(pid);
  return pid;
}

pid_t RealDesktop::Spawn(const std::vector<std::string>& argv, const std::string& log_name,
                         const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::string log = dir_ + "/" + log_name;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = SpawnWith(argv, fd, fd, extra_env);
  if (fd >= 0) close(fd);
  return pid;
}

bool RealDesktop::HasEnded(pid_t pid, int* status) {
  return WaitForExit(pid, milliseconds(0), status);
}

bool RealDesktop::WaitForExit(pid_t pid, milliseconds bound, int* status) {
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) {
    if (status) *status = -1;
    return true;
  }
  if (!WaitChild(pid, bound, status)) return false;
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  return true;
}

bool RealDesktop::Stop(pid_t pid, milliseconds grace) {
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return true;
  kill(pid, SIGTERM);
  bool ended = WaitForExit(pid, grace);
  if (!ended) {
    kill(pid, SIGKILL);
    WaitForExit(pid, milliseconds(5000));
  }
  return ended;
}

RunResult RealDesktop::Run(const std::vector<std::string>& argv, milliseconds bound,
                           const std::vector<std::pair<std::string, std::string>>& extra_env) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  pid_t pid = SpawnWith(argv, out_pipe[1], err_pipe[1], extra_env);
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = Clock::now() + bound;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = pid > 0 ? 2 : 0;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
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
  if (WaitForExit(pid, std::max(left, milliseconds(0)), &status)) {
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
  bus_pid_ = SpawnWith({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                        "--nopidfile", "--print-address=1"},
                       address_pipe[1], log, {});
  close(address_pipe[1]);
  if (log >= 0) close(log);
  std::string line;
  auto deadline = Clock::now() + milliseconds(10000);
  while (bus_pid_ > 0 && line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{address_pipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    ssize_t n = read(address_pipe[0], buffer, sizeof buffer);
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
  pulse_pid_ = Spawn(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "-L",
       "module-null-sink sink_name=null", "-L", "module-native-protocol-unix auth-anonymous=1"},
      "pulseaudio.log");
  if (pulse_pid_ <= 0) return false;
  bool up = WaitFor(
      [&] {
        if (HasEnded(pulse_pid_)) return true;
        return Run({"pactl", "info"}, milliseconds(3000)).exit_code == 0;
      },
      milliseconds(15000));
  if (!up || HasEnded(pulse_pid_)) {
    last_error_ = "real desktop: pulseaudio did not answer: " + TailOf(dir_ + "/pulseaudio.log");
    return false;
  }
  return true;
}

std::string RealDesktop::MakeTrack(const TrackTags& track) {
  std::string folder = dir_ + "/tracks/" + std::to_string(++track_count_);
  mkdir(folder.c_str(), 0700);
  std::string path = folder + "/track.ogg";
  RunResult made = Run(
      {"sox", "-n", "-r", "22050", "-c", "2", "--comment", "TITLE=" + track.title, "--add-comment",
       "ARTIST=" + track.artist, "--add-comment", "ALBUM=" + track.album, "-C", "-1", path, "synth",
       std::to_string(track.seconds), "sine", std::to_string(track.frequency)},
      milliseconds(60000));
  if (made.exit_code != 0) {
    last_error_ = "real desktop: sox failed: " + made.err;
    return "";
  }
  bool cover_ok = true;
  if (track.cover == CoverKind::kPng) cover_ok = WritePng(folder + "/cover.png", track);
  if (track.cover == CoverKind::kJpeg) cover_ok = WriteJpeg(folder + "/cover.jpg", track);
  if (!cover_ok) {
    last_error_ = "real desktop: cannot write the cover in " + folder;
    return "";
  }
  return path;
}

pid_t RealDesktop::StartPlayer(const std::vector<std::string>& files,
                               const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      "mpv",        "--no-config",  std::string("--script=") + kMprisPlugin,
      "--ao=pulse", "--vo=null",    "--pause",
      "--idle=no",  "--no-terminal"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), files.begin(), files.end());
  std::string log = "mpv-" + std::to_string(children_.size()) + ".log";
  pid_t pid = Spawn(argv, log);
  if (pid <= 0) return 0;
  // mpv takes its name on the bus before it has read the file's tags (until then the title is
  // the file name), so the player is ready once it publishes the track's length too.
  bool ready = WaitFor([&] {
    if (HasEnded(pid)) return true;
    std::string name = PlayerName(pid);
    if (name.empty()) return false;
    RunResult metadata =
        Run({"busctl", "--address=" + bus_address_, "get-property", kMprisPrefix + name,
             "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Metadata"});
    return metadata.exit_code == 0 && metadata.out.find("\"mpris:length\"") != std::string::npos;
  });
  if (!ready || HasEnded(pid)) {
    last_error_ =
        "real desktop: mpv did not appear on the bus with its track: " + TailOf(dir_ + "/" + log);
    Stop(pid);
    return 0;
  }
  return pid;
}

std::string RealDesktop::PlayerName(pid_t pid) {
  RunResult listed =
      Run({"busctl", "--address=" + bus_address_, "list", "--no-legend", "--no-pager"});
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, pid_text;
    fields >> name >> pid_text;
    if (name.rfind(kMprisPrefix, 0) == 0 && pid_text == std::to_string(pid))
      return name.substr(kMprisPrefix.size());
  }
  return "";
}

std::string RealDesktop::Status(const std::string& player_name) {
  RunResult status =
      Run({"busctl", "--address=" + bus_address_, "get-property", kMprisPrefix + player_name,
           "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "PlaybackStatus"});
  // s "Playing"
  const std::string out = Trim(status.out);
  if (status.exit_code != 0 || out.size() < 4 || out.rfind("s \"", 0) != 0) return "";
  return out.substr(3, out.size() - 4);
}

std::string RealDesktop::Title(const std::string& player_name) {
  RunResult metadata =
      Run({"busctl", "--address=" + bus_address_, "get-property", kMprisPrefix + player_name,
           "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Metadata"});
  // a{sv} 7 "mpris:trackid" o "/0" "xesam:title" s "Night Road" ...
  const std::string key = "\"xesam:title\" s \"";
  const size_t at = metadata.out.find(key);
  if (metadata.exit_code != 0 || at == std::string::npos) return "";
  std::string title;
  for (size_t i = at + key.size(); i < metadata.out.size() && metadata.out[i] != '"'; ++i) {
    if (metadata.out[i] == '\\' && i + 1 < metadata.out.size()) ++i;
    title.push_back(metadata.out[i]);
  }
  return title;
}

bool RealDesktop::Command(const std::string& player_name, const std::string& method) {
  return Run({"busctl", "--address=" + bus_address_, "call", kMprisPrefix + player_name,
              "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", method})
             .exit_code == 0;
}

std::vector<SinkInput> RealDesktop::SinkInputs() {
  std::vector<SinkInput> inputs;
  RunResult listed = Run({"pactl", "list", "sink-inputs"});
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::string text = Trim(line);
    if (text.rfind("Sink Input #", 0) == 0) {
      inputs.push_back({});
      inputs.back().index = std::atoi(text.c_str() + 12);
    } else if (inputs.empty()) {
      continue;
    } else if (text.rfind("Corked:", 0) == 0) {
      inputs.back().corked = text.find("yes") != std::string::npos;
    } else if (text.rfind("Volume:", 0) == 0 && inputs.back().volume_percent < 0) {
      size_t slash = text.find('/');
      if (slash != std::string::npos)
        inputs.back().volume_percent = std::atoi(text.c_str() + slash + 1);
    } else if (text.rfind("application.process.id = \"", 0) == 0) {
      inputs.back().pid = std::atoi(text.c_str() + 26);
    }
  }
  return inputs;
}

bool RealDesktop::WaitFor(const std::function<bool()>& condition, milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool RealDesktop::AdmitToBus(const std::string& user) {
  // The bus reads its policy again on ReloadConfig; a name with markup in it is no user's.
  if (user.empty() || user.find_first_of("<>&\"' ") != std::string::npos) return false;
  std::string config = kBusConfig;
  config.replace(config.find("@BUS@"), 5, dir_ + "/bus");
  const std::string policy = "<policy context=\"default\">\n";
  config.insert(config.find(policy) + policy.size(), "    <allow user=\"" + user + "\"/>\n");
  {
    std::ofstream out(dir_ + "/bus.conf", std::ios::trunc);
    out << config;
    if (!out.flush()) return false;
  }
  return Run({"busctl", "--address=" + bus_address_, "call", "org.freedesktop.DBus",
              "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig"})
             .exit_code == 0;
}

}  // namespace carvox_test
