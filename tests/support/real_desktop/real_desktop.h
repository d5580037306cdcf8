// A real Linux desktop for one test, built from Debian's own programs: a private session bus
// (dbus-daemon), a sound server with a null sink (PulseAudio, or PipeWire with pipewire-pulse
// and WirePlumber), and mpv players with mpv-mpris on tracks made with sox, tagged, with a
// cover beside them. Use it from one thread (the test's).
//
// Everything lives in a temp folder of its own (bus socket, XDG_RUNTIME_DIR, HOME, tracks), so
// tests run in parallel. Every process it starts dies with the test process (PR_SET_PDEATHSIG
// on the thread that starts it: start from the test's main thread) and is stopped by its pid,
// TERM then KILL after a bound, by Stop() or the destructor. Link `carvox_real_desktop`.
//
//   CARVOX_START_REAL_DESKTOP(desktop);  // in a test: bus and sound server answer (or skip)
//   CARVOX_START_REAL_DESKTOP_WITH(desktop, {.sound_server = SoundServer::kPipeWire});
//   std::string track = desktop->MakeTrack({.title = "Road", .artist = "Band", .album = "Night"});
//   pid_t mpv = desktop->StartPlayer({track});                 // paused, its bus name present
//   ASSERT_GT(mpv, 0) << desktop->last_error();
//   std::string name = desktop->PlayerName(mpv);              // "mpv" or "mpv.instance123"
//   desktop->Command(name, "Play");                            // busctl, exactly this player
//   desktop->Run({"pactl", "list", "sink-inputs"});            // runs in the desktop's env
//   desktop->WaitFor([&] { return desktop->Status(name) == "Playing"; });
//   desktop->SinkInputs();                                     // pactl's view: pid, volume
//   desktop->Environment();  // the variables a client needs (bus, sound server, runtime dir)
//   desktop->ApplyToThisProcess();  // setenv them, for a client that runs in the test itself
//
// scripts/real-desktop offers the same desktop to a command from the shell, through
// carvox-real-desktop (real_desktop_main.cpp), a program made of this code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/real_desktop/json.h"

namespace carvox_test {

enum class SoundServer { kPulseAudio, kPipeWire };
// "pulseaudio" or "pipewire".
const char* SoundServerName(SoundServer server);

struct DesktopOptions {
  SoundServer sound_server = SoundServer::kPulseAudio;
  // mpv's audio output for StartPlayer ("pulse", "pipewire"); an --ao in its `extra` wins.
  std::string player_output = "pulse";
};

enum class CoverKind { kNone, kPng, kJpeg };

struct TrackTags {
  std::string title = "Track";
  std::string artist = "Artist";
  std::string album = "Album";
  int seconds = 240;
  int frequency = 440;
  CoverKind cover = CoverKind::kPng;  // cover.png or cover.jpg beside the track
  int cover_size = 16;                // pixels a side
};

struct RunResult {
  int exit_code = -1;  // -1: it did not finish within its bound (it was killed)
  std::string out;     // its standard output
  std::string err;     // its standard error
};

struct SinkInput {
  int index = -1;
  pid_t pid = 0;  // application.process.id, else its client's (PipeWire's own)
  bool pid_from_client = false;
  int volume_percent = -1;  // the first channel's, as pactl shows it
  bool corked = false;
};

class RealDesktop {
 public:
  // "" when every program the desktop needs is installed, else what is missing. Tests skip
  // on a machine without them (GTEST_SKIP() << missing) unless CARVOX_REAL_DESKTOP=required,
  // as CI sets it, makes that a failure: see CARVOX_START_REAL_DESKTOP below.
  // The options of Start(error) and CARVOX_START_REAL_DESKTOP: PulseAudio and mpv's pulse
  // output, unless CARVOX_REAL_DESKTOP_SOUND_SERVER (pulseaudio, pipewire) and
  // CARVOX_REAL_DESKTOP_AO (mpv's --ao) say otherwise, so a whole suite runs on either.
  static DesktopOptions DefaultOptions();
  static std::string Missing();  // for DefaultOptions()
  static std::string Missing(SoundServer server);
  static bool Required();  // CARVOX_REAL_DESKTOP=required
  // Starts the bus and the sound server and waits (bounded) until both answer; null and a
  // message in `error` when something is missing or does not come up.
  static std::unique_ptr<RealDesktop> Start(std::string* error);  // on DefaultOptions()
  static std::unique_ptr<RealDesktop> Start(const DesktopOptions& options, std::string* error);
  ~RealDesktop();
  RealDesktop(const RealDesktop&) = delete;
  RealDesktop& operator=(const RealDesktop&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& bus_address() const { return bus_address_; }
  pid_t bus_pid() const { return bus_pid_; }
  // PulseAudio's pid, or pipewire-pulse's (the server clients of pactl and libpulse talk to).
  pid_t sound_server_pid() const { return pulse_pid_; }
  // Every process of the sound server (PipeWire: pipewire, wireplumber, pipewire-pulse).
  const std::vector<pid_t>& sound_server_pids() const { return sound_pids_; }
  SoundServer sound_server() const { return options_.sound_server; }
  const std::string& last_error() const { return last_error_; }

  // NAME=value pairs for a client of this desktop.
  std::vector<std::pair<std::string, std::string>> Environment() const;
  void ApplyToThisProcess() const;

  // Writes a tagged Ogg Vorbis track (and its cover) into a folder of its own; its path, or
  // "" (see last_error()).
  std::string MakeTrack(const TrackTags& track);

  // Starts mpv with mpv-mpris on the files, paused, playing through the sound server, and
  // waits until its MPRIS name is on the bus with the track read. `extra` goes on mpv's
  // command line (for example "--ao=null" for a player without a mixer stream). Its pid, or 0
  // (see last_error()).
  pid_t StartPlayer(const std::vector<std::string>& files,
                    const std::vector<std::string>& extra = {});
  // The player's MPRIS name without "org.mpris.MediaPlayer2." (what playerctl -p takes), or "".
  std::string PlayerName(pid_t pid);
  // Its PlaybackStatus ("Playing", "Paused", "Stopped"), or "", read with busctl: playerctl's
  // -p takes "mpv" for every "mpv.instanceN" too, so it cannot single out the first mpv.
  std::string Status(const std::string& player_name);
  // Its xesam:title, read with busctl.
  std::string Title(const std::string& player_name);
  // Calls a method of its org.mpris.MediaPlayer2.Player ("Play", "Pause", "Next", ...) with
  // busctl; whether the player answered without an error.
  bool Command(const std::string& player_name, const std::string& method);

  // Starts any program in the desktop's environment, its output to a log in dir(); its pid.
  // `extra_env` adds or overrides variables.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_name,
              const std::vector<std::pair<std::string, std::string>>& extra_env = {});
  // Stops a process started here: TERM, then KILL after `grace`; true when it had ended.
  bool Stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Whether a process started here has ended (reaps it); its exit status in `status`.
  bool HasEnded(pid_t pid, int* status = nullptr);
  // Waits up to `bound` for a process started here to end.
  bool WaitForExit(pid_t pid, std::chrono::milliseconds bound, int* status = nullptr);

  // Runs a program to its end in the desktop's environment (playerctl, pactl, busctl, ...),
  // killed after `bound`. `extra_env` adds or overrides variables.
  RunResult Run(const std::vector<std::string>& argv,
                std::chrono::milliseconds bound = std::chrono::milliseconds(10000),
                const std::vector<std::pair<std::string, std::string>>& extra_env = {});

  // pactl's list of sink inputs (read from its JSON, so in any locale).
  std::vector<SinkInput> SinkInputs();

  // Checks `condition` every 20 ms until it holds or `bound` passes; whether it held.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

 private:
  RealDesktop() = default;
  bool StartBus();
  bool StartSoundServer();
  bool StartPipeWire();
  bool AwaitSoundServer(const std::string& log_name);
  std::optional<JsonValue> Property(const std::string& player_name, const std::string& property);
  pid_t SpawnWith(const std::vector<std::string>& argv, int out_fd, int err_fd,
                  const std::vector<std::pair<std::string, std::string>>& extra_env);

  std::string dir_;
  std::string bus_address_;
  pid_t bus_pid_ = 0;
  pid_t pulse_pid_ = 0;
  std::vector<pid_t> sound_pids_;  // started first to last
  DesktopOptions options_;
  std::vector<pid_t> children_;  // started and not yet reaped
  int track_count_ = 0;
  std::string last_error_;

 public:
  // Lets programs of another local user onto the bus from now on (a player that refuses to run
  // as root): the bus's policy admits `user` too. Whether the bus took it.
  bool AdmitToBus(const std::string& user);
};

}  // namespace carvox_test

// In a gtest body (or a void helper): `CARVOX_START_REAL_DESKTOP(desktop);` declares
// `desktop` and starts it, skips the test on a machine without the programs (fails instead under
// CARVOX_REAL_DESKTOP=required), or fails when the desktop does not come up.
// CARVOX_START_REAL_DESKTOP_WITH(var, options) does the same on a DesktopOptions.
#define CARVOX_START_REAL_DESKTOP(var) \
  CARVOX_START_REAL_DESKTOP_WITH(var, carvox_test::RealDesktop::DefaultOptions())
#define CARVOX_START_REAL_DESKTOP_WITH(var, ...)                                     \
  std::unique_ptr<carvox_test::RealDesktop> var;                                     \
  {                                                                                  \
    const carvox_test::DesktopOptions options_ = __VA_ARGS__;                        \
    std::string missing_ = carvox_test::RealDesktop::Missing(options_.sound_server); \
    if (!missing_.empty()) {                                                         \
      if (carvox_test::RealDesktop::Required()) FAIL() << missing_;                  \
      GTEST_SKIP() << missing_;                                                      \
    }                                                                                \
    std::string error_;                                                              \
    var = carvox_test::RealDesktop::Start(options_, &error_);                        \
    ASSERT_TRUE(var) << error_;                                                      \
  }
