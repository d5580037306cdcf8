// Scenario steps for the simulated desktop: media apps with their tracks and thumbnails,
// processes, mixer sessions, faults, and the game's window; and the record of what each app
// was asked to do. Main thread. Left out (CARVOX_SIM_DESKTOP unset) where the module runs on
// a real desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kerosene/checks.h"
#include "kerosene/records.h"
#include "kerosene/scenario.h"
#include "platform/sim/sim_media.h"
#if defined(_WIN32)
#include "kerosene/processes_win.h"
#endif

namespace kerosene {

class Transcript;
struct MediaAppView;

struct AppRequest {
  double at;
  std::string app;      // the scenario's name for the app
  std::string command;  // play, pause, next, previous
  bool accepted;
};

class DesktopScript {
 public:
  explicit DesktopScript(Transcript& transcript) : transcript_(transcript) {}

  // The empty desktop with one game window of the given client size (on Windows the game
  // window is a real one, see game_window.h).
  void Begin(int width, int height);
  void SetGameWindow(int width, int height);

  // A process as the mixer sees it, by the scenario's id, and the id its audio sessions
  // report (on Windows the real process's, which an earlier AddProcess started).
  void AddProcess(uint32_t pid, const std::u16string& image_path);
  void RemoveProcess(uint32_t pid);
  uint32_t MixerProcessId(uint32_t pid) const;

  enum class Claim { kNotMine, kCompiled, kError };
  // A desktop step ("app", "track", "process", "mixer", "fault"), checked and turned into
  // its action; kError with "FILE:LINE: ..." in error.
  Claim Compile(const Scenario& scenario, const Step& step, Action* action, std::string* error);
  // After the last step: false with "FILE:LINE: ..." when tracks were listed that no later
  // "app ... open" line takes.
  bool FinishCompile(const Scenario& scenario, std::string* error);
  // The desktop's kinds of expectation, words[first] onwards: "request", "mixer", "app".
  Claim CompileCheck(const Scenario& scenario, const Step& step, size_t first, Check* check,
                     std::string* error);

  // Picks up the requests the apps received since the last poll.
  void Poll(double now);
  // Every request so far, counted; the latest ones in full.
  const Recent<AppRequest>& requests() const { return requests_; }

  // The open apps as the desktop shows them, in the order they opened.
  std::vector<MediaAppView> ShownApps() const;

  // For the soak run: apps by name, opened and closed on the fly.
  void OpenApp(const std::string& name, const std::string& app_id, int tracks, int seed);
  void CloseApp(const std::string& name);
  bool IsOpen(const std::string& name) const;
  int SimId(const std::string& name) const;  // -1 when closed
  bool WasOpenApp(int sim_id) const;         // among the latest few hundred apps opened

 private:
  // One function per step and per kind of expectation; false with the error set.
  bool CompileTrack(const StepInput& in, Action* action);
  bool CompileApp(const StepInput& in, Action* action);  // "app NAME WHAT ...", by WHAT:
  bool CompileAppOpen(const StepInput& in, Action* action);
  bool CompileAppStatus(const StepInput& in, Action* action);  // play, pause, stop
  bool CompileAppTrack(const StepInput& in, Action* action);
  bool CompileAppPosition(const StepInput& in, Action* action);
  bool CompileAppSwitch(const StepInput& in, Action* action);  // refuse, events
  bool CompileAppCurrent(const StepInput& in, Action* action);
  bool CompileAppClose(const StepInput& in, Action* action);
  bool CompileProcess(const StepInput& in, Action* action);
  bool CompileMixer(const StepInput& in, Action* action);
  bool CompileFault(const StepInput& in, Action* action);
  bool CheckRequest(const StepInput& in, size_t first, Check* check);
  bool CheckMixer(const StepInput& in, size_t first, Check* check);
  bool CheckApp(const StepInput& in, size_t first, Check* check);
  bool KnownAudioSession(const StepInput& in, size_t i) const;
  // The action that runs then(sim id) while the scenario's app is open.
  Action WithApp(const std::string& name, std::function<void(int)> then);
  std::shared_ptr<const std::vector<uint8_t>> Pattern(int seed);

  void StartDesktopThread();
  void ForgetOldIds();  // keeps the names of the latest app ids only

  static constexpr int kMaxPid = 0x7fffffff;
  static constexpr int kMaxTimes = 1000000;

  struct App {
    int sim_id = -1;
    std::string app_id;
    std::vector<std::string> titles;  // of the tracks it opened with
  };
  void Open(App& app, const std::string& name, const std::string& app_id,
            const std::vector<carvox::sim::SimTrack>& tracks);
  Transcript& transcript_;
  int window_ = -1;
#if defined(_WIN32)
  IdleProcesses processes_;
#endif
  std::map<std::string, App> apps_;  // by scenario name; sim_id -1 while closed
  std::map<int, std::string> names_by_sim_id_;
  std::map<std::string, int> audio_sessions_;
  std::map<std::string, uint32_t> audio_session_pids_;  // the scenario's PID of each
  // Tracks listed by "track" lines, handed to the app by the "app ... open" line after them.
  std::map<std::string, std::vector<carvox::sim::SimTrack>> declared_tracks_;
  std::map<std::string, int> first_track_lines_;  // of the tracks still waiting for an open
  // How many tracks each app's latest "app ... open" line gave it, to check "app ... track N".
  std::map<std::string, int> opened_tracks_;
  // Thumbnail files by path, each read once, and the patterns made so far.
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
  std::map<std::string, Bytes> thumbnail_files_;
  std::map<int, Bytes> patterns_;
  uintmax_t thumbnail_bytes_ = 0;  // on all track lines so far, counted on each
  Recent<AppRequest> requests_;
  Counts request_counts_;  // by "APP COMMAND", for the expectations
};

}  // namespace kerosene
