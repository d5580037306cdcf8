// VLC, Chromium and Firefox ESR on the real test desktop: their command lines, the page the
// browsers play, VLC's unprivileged user, the virtual X server. The test's thread.
#include "foreign_players.h"

#include <dirent.h>
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "proc_stat.h"

namespace carvox_test {
namespace {

using std::chrono::milliseconds;

// VLC's user when the test runs as root; made once on the machine, as a system user.
constexpr char kPlayerUser[] = "carvox-player";

bool Installed(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (access(((folder.empty() ? "." : folder) + "/" + name).c_str(), X_OK) == 0) return true;
  return access(("/usr/sbin/" + name).c_str(), X_OK) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TailOf(const std::string& path) {
  const std::string text = ReadText(path);
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

// Its state letter from /proc ('R', 'S', 'Z', ...), or 0 when it is gone.
char ProcessState(pid_t pid) {
  const std::optional<carvox::bridge::ProcStat> stat = carvox::bridge::ReadProcStat(pid);
  return stat ? stat->state : 0;
}

// Gone, or a zombie, which is reaped here when it is ours (the test is the subreaper of
// orphans, so a browser's children come to it once the browser has ended).
bool Ended(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return true;
  const char state = ProcessState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// A JavaScript string literal that cannot end the script.
std::string Js(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The browsers' page: an audio element that plays the tracks in turn, with their Media Session
// metadata and cover, and the next and previous actions that the player's MPRIS Next and
// Previous call. It starts playing (a browser publishes a session only for media that plays);
// the test pauses it.
constexpr char kPageHead[] = R"(<!doctype html>
<meta charset="utf-8">
<title>Carvox test page</title>
<audio id="player"></audio>
<script>
const tracks = [
)";
constexpr char kPageTail[] = R"(];
const player = document.getElementById("player");
let at = 0;
function load(i) {
  at = (i + tracks.length) % tracks.length;
  const t = tracks[at];
  player.src = t.src;
  navigator.mediaSession.metadata = new MediaMetadata({title: t.title, artist: t.artist,
      album: t.album, artwork: [{src: t.art, sizes: "64x64", type: "image/png"}]});
}
navigator.mediaSession.setActionHandler("nexttrack", () => { load(at + 1); player.play(); });
navigator.mediaSession.setActionHandler("previoustrack", () => { load(at - 1); player.play(); });
player.addEventListener("ended", () => { load(at + 1); player.play(); });
load(0);
player.play().catch(e => { document.title = "refused: " + e; });
</script>
)";

// A fresh Firefox profile: autoplay allowed, Media Session and the media keys' MPRIS service
// on, and nothing that would open a tab of its own or reach for the network.
constexpr char kFirefoxPrefs[] = R"(user_pref("media.autoplay.default", 0);
user_pref("media.hardwaremediakeys.enabled", true);
user_pref("dom.media.mediasession.enabled", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
)";

}  // namespace

const char* KindName(ForeignKind kind) {
  switch (kind) {
    case ForeignKind::kVlc:
      return "vlc";
    case ForeignKind::kChromium:
      return "chromium";
    case ForeignKind::kFirefox:
      return "firefox";
  }
  return "?";
}

std::string ForeignPlayers::Missing(ForeignKind kind) {
  std::vector<std::string> needed;
  if (kind == ForeignKind::kVlc) {
    needed = {"vlc"};
    if (geteuid() == 0) needed.insert(needed.end(), {"setpriv", "useradd"});
  } else {
    needed = {kind == ForeignKind::kChromium ? "chromium" : "firefox-esr", "Xvfb"};
  }
  std::string missing;
  for (const std::string& program : needed)
    if (!Installed(program)) missing += (missing.empty() ? "" : ", ") + program;
  if (kind == ForeignKind::kVlc) {
    // Its D-Bus control and PulseAudio output come in vlc-plugin-base, apart from vlc-bin.
    glob_t found{};
    const bool plugins =
        glob("/usr/lib/*/vlc/plugins/control/libdbus_plugin.so", 0, nullptr, &found) == 0;
    globfree(&found);
    if (!plugins) missing += std::string(missing.empty() ? "" : ", ") + "vlc-plugin-base";
  }
  return missing.empty() ? "" : std::string(KindName(kind)) + ": missing " + missing;
}

ForeignPlayers::~ForeignPlayers() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) Quit(it->pid);
  if (display_pid_ > 0) desktop_->Stop(display_pid_);
}

bool ForeignPlayers::Fail(const std::string& message) {
  last_error_ = message;
  return false;
}

std::string ForeignPlayers::Name(pid_t pid) const {
  for (const Started& s : started_)
    if (s.pid == pid) return s.name;
  return "";
}

std::vector<pid_t> ForeignPlayers::Family(pid_t pid) const {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t p = static_cast<pid_t>(std::atoi(entry->d_name));
      if (p <= 0) continue;
      const std::optional<carvox::bridge::ProcStat> stat = carvox::bridge::ReadProcStat(p);
      if (!stat || stat->state == 'Z') continue;
      children.emplace(stat->parent, p);
    }
    closedir(proc);
  }
  std::vector<pid_t> family;
  if (Ended(pid)) return family;
  family.push_back(pid);
  for (size_t i = 0; i < family.size(); ++i) {
    auto [from, to] = children.equal_range(family[i]);
    for (auto it = from; it != to; ++it) family.push_back(it->second);
  }
  return family;
}

bool ForeignPlayers::Quit(pid_t pid) {
  const std::vector<pid_t> family = Family(pid);
  // A browser saves its session on TERM: on a loaded machine that takes seconds.
  bool ended = desktop_->Stop(pid, milliseconds(10000));
  // What the player started ends with it; what does not within a bound is ended here.
  if (!RealDesktop::WaitFor([&] { return std::all_of(family.begin(), family.end(), Ended); },
                            milliseconds(5000))) {
    ended = false;
    for (pid_t p : family)
      if (!Ended(p)) kill(p, SIGKILL);
    RealDesktop::WaitFor([&] { return std::all_of(family.begin(), family.end(), Ended); },
                         milliseconds(5000));
  }
  started_.erase(std::remove_if(started_.begin(), started_.end(),
                                [&](const Started& s) { return s.pid == pid; }),
                 started_.end());
  return ended;
}

bool ForeignPlayers::StartDisplay() {
  if (!display_.empty()) return true;
  // A display number no other X server holds (its lock file says so); one that another test
  // takes between the look and the start makes this Xvfb end, and the next number is tried.
  for (int attempt = 0, n = 100 + getpid() % 800; attempt < 20; ++attempt, ++n) {
    const std::string number = std::to_string(n);
    if (access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0) continue;
    const pid_t pid =
        desktop_->Spawn({"Xvfb", ":" + number, "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
                        "xvfb-" + number + ".log");
    if (pid <= 0) return Fail(desktop_->last_error());
    const std::string socket = "/tmp/.X11-unix/X" + number;
    RealDesktop::WaitFor(
        [&] { return desktop_->HasEnded(pid) || access(socket.c_str(), F_OK) == 0; },
        milliseconds(15000));
    if (!desktop_->HasEnded(pid) && access(socket.c_str(), F_OK) == 0) {
      display_pid_ = pid;
      display_ = ":" + number;
      return true;
    }
    desktop_->Stop(pid);
  }
  return Fail("Xvfb did not start on any display: " +
              TailOf(desktop_->dir() + "/xvfb-" + std::to_string(100 + getpid() % 800) + ".log"));
}

bool ForeignPlayers::PreparePlayerUser() {
  if (!player_home_.empty()) return true;
  const std::string dir = desktop_->dir();
  player_home_ = dir + "/vlc-home";
  if (geteuid() != 0) return mkdir(player_home_.c_str(), 0700) == 0 || errno == EEXIST;
  passwd* user = getpwnam(kPlayerUser);
  if (!user) {
    // Two tests may make it at once: the one that loses finds it made.
    desktop_->Run({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                   "--shell", "/usr/sbin/nologin", "--user-group", kPlayerUser});
    user = getpwnam(kPlayerUser);
  }
  if (!user) return Fail(std::string("cannot make the user ") + kPlayerUser + " for VLC");
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  player_user_ = kPlayerUser;
  // The desktop's folders let the user pass to the two sockets (they are open to all) and the
  // tracks; nothing else of the desktop is readable to it.
  for (const std::string& folder : {dir, dir + "/run", dir + "/run/pulse", dir + "/tracks"})
    chmod(folder.c_str(), 0711);
  for (const std::string& own : {player_home_, dir + "/vlc-run"}) {
    mkdir(own.c_str(), 0700);
    if (chown(own.c_str(), uid, gid) != 0) return Fail("cannot give " + own + " to VLC's user");
  }
  if (!desktop_->AdmitToBus(player_user_)) return Fail("the bus did not admit " + player_user_);
  RunResult bus =
      desktop_->Run({"setpriv", "--reuid=" + player_user_, "--regid=" + player_user_,
                     "--clear-groups", "busctl", "--address=" + desktop_->bus_address(), "list"});
  if (bus.exit_code != 0) return Fail(player_user_ + " cannot reach the bus: " + bus.err);
  return true;
}

std::string ForeignPlayers::WritePage(const std::vector<std::string>& files,
                                      const std::vector<TrackTags>& tracks) {
  const std::string folder = desktop_->dir() + "/page-" + std::to_string(++pages_);
  mkdir(folder.c_str(), 0700);
  std::ofstream page(folder + "/page.html", std::ios::trunc);
  page << kPageHead;
  for (size_t i = 0; i < files.size(); ++i) {
    page << "  {title: " << Js(tracks[i].title) << ", artist: " << Js(tracks[i].artist)
         << ", album: " << Js(tracks[i].album) << ", src: " << Js("file://" + files[i])
         << ", art: " << Js("file://" + Folder(files[i]) + "/cover.png") << "},\n";
  }
  page << kPageTail;
  page.close();
  return page ? folder + "/page.html" : "";
}

pid_t ForeignPlayers::Launch(ForeignKind kind, const std::vector<std::string>& files,
                             const std::vector<TrackTags>& tracks,
                             const std::vector<std::string>& extra) {
  const std::string dir = desktop_->dir();
  const std::string log = std::string(KindName(kind)) + "-" + std::to_string(started_.size());
  if (kind == ForeignKind::kVlc) {
    if (!PreparePlayerUser()) return 0;
    std::vector<std::string> argv;
    if (!player_user_.empty()) {
      // setpriv keeps the pid (the test stops VLC by it) and sets the parent-death signal
      // again after the change of user, which clears it.
      argv = {"setpriv",        "--reuid=" + player_user_, "--regid=" + player_user_,
              "--clear-groups", "--pdeathsig=KILL",        "--"};
      for (const std::string& file : files) {
        chmod(Folder(file).c_str(), 0711);
        chmod(file.c_str(), 0644);
        chmod((Folder(file) + "/cover.png").c_str(), 0644);
      }
    }
    argv.insert(argv.end(), {"vlc", "-I", "dummy", "--no-video", "--aout=pulse", "--no-random",
                             "--no-loop", "--no-repeat"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), files.begin(), files.end());
    return desktop_->Spawn(argv, log + ".log",
                           {{"HOME", player_home_}, {"XDG_RUNTIME_DIR", dir + "/vlc-run"}});
  }
  if (!StartDisplay()) return 0;
  const std::string page = WritePage(files, tracks);
  if (page.empty()) {
    Fail("cannot write the page");
    return 0;
  }
  const std::string profile = dir + "/" + log + "-profile";
  mkdir(profile.c_str(), 0700);
  if (kind == ForeignKind::kChromium) {
    std::vector<std::string> argv = {"chromium"};
    // Its sandbox refuses root; as anyone else it stays on.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(),
                {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--no-default-browser-check", "--disable-features=MediaRouter",
                 "--password-store=basic", "--autoplay-policy=no-user-gesture-required",
                 "--user-data-dir=" + profile, "--window-size=800,600"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + page);
    // Its art cache goes to TMPDIR: the test's folder, which the game's side sees wherever it
    // runs (Proton shares /tmp; the Wine 10 root of the checks shares only that folder).
    const std::string temp = dir + "/" + log + "-tmp";
    mkdir(temp.c_str(), 0700);
    return desktop_->Spawn(argv, log + ".log", {{"DISPLAY", display_}, {"TMPDIR", temp}});
  }
  {
    std::ofstream prefs(profile + "/user.js", std::ios::trunc);
    prefs << kFirefoxPrefs;
  }
  std::vector<std::string> argv = {"firefox-esr", "--no-remote", "--new-instance", "--profile",
                                   profile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("file://" + page);
  return desktop_->Spawn(argv, log + ".log",
                         {{"DISPLAY", display_}, {"MOZ_CRASHREPORTER_DISABLE", "1"}});
}

pid_t ForeignPlayers::Start(ForeignKind kind, const std::vector<TrackTags>& tracks,
                            const std::vector<std::string>& extra) {
  if (tracks.empty()) {
    Fail("no tracks");
    return 0;
  }
  std::vector<std::string> files;
  for (TrackTags t : tracks) {
    t.cover = CoverKind::kPng;
    t.cover_size = std::max(t.cover_size, 64);
    files.push_back(desktop_->MakeTrack(t));
    if (files.back().empty()) {
      Fail(desktop_->last_error());
      return 0;
    }
  }
  const std::string log = std::string(KindName(kind)) + "-" + std::to_string(started_.size());
  const pid_t pid = Launch(kind, files, tracks, extra);
  if (pid <= 0) {
    if (last_error_.empty()) last_error_ = desktop_->last_error();
    return 0;
  }
  started_.push_back({pid, ""});
  // A browser's first start with a fresh profile takes seconds; a loaded machine, many more.
  const milliseconds bound(kind == ForeignKind::kVlc ? 20000 : 90000);
  std::string name;
  RealDesktop::WaitFor(
      [&] {
        if (desktop_->HasEnded(pid)) return true;
        if (name.empty()) name = desktop_->PlayerName(pid);
        return !name.empty() && desktop_->Title(name) == tracks[0].title;
      },
      bound);
  const auto fail = [&](const std::string& what) {
    last_error_ = std::string(KindName(kind)) + " " + what + ": " +
                  TailOf(desktop_->dir() + "/" + log + ".log");
    Quit(pid);
    return 0;
  };
  if (desktop_->HasEnded(pid)) return fail("ended before it showed its track");
  if (name.empty() || desktop_->Title(name) != tracks[0].title)
    return fail("did not publish \"" + tracks[0].title + "\" on the bus");
  started_.back().name = name;
  // The browsers play from the start; every player begins the test paused, as mpv does.
  if (desktop_->Status(name) != "Paused") desktop_->Command(name, "Pause");
  if (!RealDesktop::WaitFor([&] { return desktop_->Status(name) == "Paused"; }))
    return fail("did not pause (" + desktop_->Status(name) + ")");
  return pid;
}

}  // namespace carvox_test
