// carvox-real-desktop: the test desktop of real_desktop.h for one command from the shell
// (scripts/real-desktop runs it), so that the tests and the shell start one and the same
// desktop. Its main thread.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/real_desktop/real_desktop.h"

namespace {

// Parses the options, brings up a desktop, starts the requested players on it one by one, then
// runs the command as a child and passes on its exit status. The environment carries everything to
// the command: main sets the variables in its own process and the forked child inherits them. The
// desktop is a local of main, so it outlives the command and is torn down on each return after it
// has started.
constexpr char kUsage[] =
    "Usage: carvox-real-desktop [--sound-server pulseaudio|pipewire] [--ao AO]\n"
    "                           [--player TITLE/ARTIST/ALBUM]... [--] COMMAND [ARGS...]\n"
    "  --sound-server  the desktop's sound server (pulseaudio by default, or as\n"
    "                  CARVOX_REAL_DESKTOP_SOUND_SERVER says)\n"
    "  --ao            mpv's audio output for the players (pulse by default, or as\n"
    "                  CARVOX_REAL_DESKTOP_AO says; pipewire, null)\n"
    "  --player        one paused mpv on a new track with these tags (repeatable)\n"
    "The command runs with DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER, XDG_RUNTIME_DIR, HOME and\n"
    "REAL_DESKTOP_PLAYERS (the players' pids, space-separated) set; its exit status is this\n"
    "program's, 2 when the desktop does not come up.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "real-desktop: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// "Title/Artist/Album", as --player gives a track.
carvox_test::TrackTags Tags(const std::string& described, int number) {
  carvox_test::TrackTags tags;
  std::vector<std::string> parts;
  std::stringstream in(described);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  tags.title = parts.size() > 0 ? parts[0] : described;
  tags.artist = parts.size() > 1 ? parts[1] : "";
  tags.album = parts.size() > 2 ? parts[2] : "";
  tags.frequency = 330 + 110 * number;
  return tags;
}

// Runs the command with this terminal, waits for it; its exit status.
int RunCommand(char** argv) {
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // Ignored signals stay ignored across execvp, and main ignores both before this fork, so
    // without the reset Ctrl-C would not end the command.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[0], argv);
    std::fprintf(stderr, "real-desktop: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit, not return: returning to main would destroy the child's copy of `desktop` and so stop
    // programs the parent still runs.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a command ended by a signal: SIGINT (2) gives 130.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  carvox_test::DesktopOptions options = carvox_test::RealDesktop::DefaultOptions();
  std::vector<std::string> players;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string arg = argv[at];
    // An option that needs a value but comes last matches none of its branches and is reported as
    // unknown.
    const bool has_value = at + 1 < argc;
    if (arg == "--") {
      ++at;
      break;
    } else if (arg == "--player" && has_value) {
      players.push_back(argv[++at]);
    } else if (arg == "--ao" && has_value) {
      options.player_output = argv[++at];
    } else if (arg == "--sound-server" && has_value) {
      const std::string name = argv[++at];
      if (name == "pipewire") {
        options.sound_server = carvox_test::SoundServer::kPipeWire;
      } else if (name == "pulseaudio") {
        options.sound_server = carvox_test::SoundServer::kPulseAudio;
      } else {
        return Usage("unknown sound server " + name);
      }
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg.rfind("-", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      // The first plain word starts the command, so options after it belong to the command.
      break;
    }
  }
  if (at >= argc) return Usage("no command");

  std::string error;
  std::unique_ptr<carvox_test::RealDesktop> desktop =
      carvox_test::RealDesktop::Start(options, &error);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::string pids;
  for (size_t i = 0; i < players.size(); ++i) {
    const std::string track = desktop->MakeTrack(Tags(players[i], static_cast<int>(i) + 1));
    // An empty path skips StartPlayer and gives 0, so both failures share the exit below, with the
    // message from last_error().
    const pid_t pid = track.empty() ? 0 : desktop->StartPlayer({track});
    if (pid <= 0) {
      std::fprintf(stderr, "%s\n", desktop->last_error().c_str());
      return 2;
    }
    pids += (pids.empty() ? "" : " ") + std::to_string(pid);
  }
  desktop->ApplyToThisProcess();
  setenv("REAL_DESKTOP_PLAYERS", pids.c_str(), 1);
  // A Ctrl-C reaches the command; this program stays to stop the desktop after it. Set only
  // now, so that none of the desktop's programs inherits it.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  // argv ends with a null pointer, so its tail from `at` is already the list execvp needs.
  return RunCommand(argv + at);
}
