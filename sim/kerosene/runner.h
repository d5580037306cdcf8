// The scenario runner: turns the steps into actions and checks, then plays them frame by
// frame against the loaded addon, in real time so that the addon's worker keeps pace.
// Main thread, which is the game thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kerosene/checks.h"
#include "kerosene/scenario.h"

namespace kerosene {

class DesktopScript;
class FrameRenderer;
class RealPlayers;
class KeroseneHost;
class Transcript;

struct RunnerOptions {
  std::string out_dir;  // screenshots go here, ending in a separator
  double frame_seconds = 1.0 / 60.0;
  bool real_time = true;  // false: frames back to back, as fast as they run
  double patience = 1.0;  // how many times each "expect within" may wait for its check
  // --desktop real: the desktop's own players serve the addon, so the simulated apps' steps
  // and expectations have nothing to act on and are refused.
  bool real_desktop = false;
  std::string players_helper;  // kerosene-players, for the "player" steps of a real desktop
  bool boxes = false;          // each screenshot's draw-call boxes beside it (NAME.boxes.txt)
  int window_width = 1920;
  int window_height = 1080;
};

class Runner {
 public:
  Runner(KeroseneHost& host, Transcript& transcript, FrameRenderer& renderer,
         DesktopScript* desktop, RunnerOptions options);
  ~Runner();

  // Checks every step and makes its action; false with "FILE:LINE: expected ..." in error.
  // Menu steps are checked against the page the addon registered, so the addon is loaded
  // and initialised first.
  bool Compile(const Scenario& scenario, std::string* error);
  // Plays the compiled steps; returns the number of expectations that failed.
  int Run();

  // One frame of the game: the addon's frame callback, then what the host and the desktop
  // saw during it.
  void RunFrame();
  void RunFor(double seconds);
  double now() const { return now_; }
  int frames() const { return frames_; }
  int window_width() const { return width_; }
  int window_height() const { return height_; }
  void SetWindow(int width, int height);
  // Asks every info item for its text and notes the ones that changed.
  void PollInfo();
  bool SaveScreenshot(const std::string& name);
  int last_frame_draws() const { return last_frame_draws_; }
  int last_frame_blocks() const { return last_frame_blocks_; }

 private:
  struct Compiled {
    Step step;
    Action action;
    bool announce;  // a "step" line before it runs
  };
  using StepCompiler = bool (Runner::*)(const StepInput& in, Action* action);
  using CheckCompiler = bool (Runner::*)(const StepInput& in, size_t first, Check* check);
  bool CompileStep(const StepInput& in, Action* action);
  bool CompileWait(const StepInput& in, Action* action);  // wait and at
  bool CompileWindow(const StepInput& in, Action* action);
  bool CompileScreenshot(const StepInput& in, Action* action);
  bool CompileEcho(const StepInput& in, Action* action);
  bool CompileHost(const StepInput& in, Action* action);
  bool CompileGame(const StepInput& in, Action* action);
  bool CompileMenu(const StepInput& in, Action* action);
  bool CompilePad(const StepInput& in, Action* action);
  bool CompilePlayer(const StepInput& in, Action* action);  // --desktop real
  bool CompileExpect(const StepInput& in, Action* action);
  // The kinds of expectation, words[first] onwards.
  bool CompileCheck(const StepInput& in, size_t first, Check* check);
  // "expect [within SECONDS] [no|gone] KIND ... [times N]", with every kind this run takes.
  std::string ExpectForm() const;
  bool CheckNow(const StepInput& in, size_t first, Check* check);
  bool CheckMessage(const StepInput& in, size_t first, Check* check);  // notice and log
  bool CheckSlider(const StepInput& in, size_t first, Check* check);
  bool CheckCard(const StepInput& in, size_t first, Check* check);
  bool CheckDrawn(const StepInput& in, size_t first, Check* check);  // text and image
  bool CheckInput(const StepInput& in, size_t first, Check* check);
  // A failed expectation or screenshot: counted, its line in the transcript and its message
  // ("FILE:LINE: ...") on the console.
  void Failed(const std::string& line, const std::string& message);
  void Pace();
  // Moves the compile-time clock as RunFor would move the run's: the least time the steps so
  // far take, so that an "at" before it is refused.
  void AdvanceClock(double seconds);
  // Writes the textures the addon made in the last frame, and the files that gave none.
  void NoteTextures();

  KeroseneHost& host_;
  Transcript& transcript_;
  FrameRenderer& renderer_;
  DesktopScript* desktop_;
  RunnerOptions options_;
  std::unique_ptr<RealPlayers> players_;  // with --desktop real
  std::vector<Compiled> steps_;
  std::vector<std::string> info_texts_;
  double now_ = 0.0;
  double clock_ = 0.0;  // while compiling: the least the scenario clock reads at this step
  int frames_ = 0;
  int failures_ = 0;
  int width_;
  int height_;
  int last_frame_draws_ = 0;
  int last_frame_blocks_ = 0;
  long long pace_base_ns_ = 0;
  int pace_frames_ = 0;
  bool warned_no_frame_ = false;
  size_t textures_seen_ = 0;
  uint16_t pad_held_ = 0;  // buttons held by "pad hold", until "pad release"
};

}  // namespace kerosene
