// Scenario steps for the simulated desktop: media apps with their tracks and thumbnails,
// processes, mixer sessions, faults, and the game's window; and the record of what each app
// was asked to do. Main thread. Left out (CARVOX_SIM_DESKTOP unset) where the module runs on
// a real desktop.
#if CARVOX_SIM_DESKTOP
#include "kerosene/desktop_script.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <thread>

#include "kerosene/frame_renderer.h"
#include "kerosene/png_files.h"
#include "kerosene/transcript.h"
#include "platform/media_sessions.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "platform/system.h"

namespace kerosene {
namespace {

namespace sim = carvox::sim;
using carvox::platform::FromUtf8;
using carvox::platform::ToUtf8;

using carvox::platform::kPlaybackPaused;
using carvox::platform::kPlaybackPlaying;
using carvox::platform::kPlaybackStopped;

// Takes "0x" or "0X" and one to eight hex digits, so the value fits 32 bits and std::stoul cannot
// overflow: "0x80004005" is just ten characters long. On false, code is left as it was.
bool ReadCode(const std::string& word, uint32_t* code) {
  if (word.size() < 3 || word.size() > 10 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
    return false;
  }
  // Each digit is checked first because std::stoul would stop quietly at a bad character and
  // accept a sign or leading space. The cast matters since std::isxdigit is undefined for negative
  // char values.
  for (size_t i = 2; i < word.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(word[i]))) return false;
  }
  *code = static_cast<uint32_t>(std::stoul(word.substr(2), nullptr, 16));
  return true;
}

// Track lengths and positions: a day at most, so milliseconds stay far from overflowing.
constexpr double kMaxTrackSeconds = 86400;

// Well above the 8 MiB the addon takes, so that a scenario can still offer it a bigger one.
constexpr uintmax_t kMaxThumbnailBytes = 64u << 20;
// All the thumbnails a scenario's tracks hold together, each counted on every track line.
constexpr uintmax_t kMaxThumbnailTotal = 256u << 20;
// Patterned thumbnails repeat after this many, so a long list costs no more than a short one.
constexpr int kPatterns = 64;

// False with what was expected instead: a folder, a device such as /dev/zero or a file too
// big for a thumbnail is bad input, not something to read until memory runs out.
bool ReadThumbnail(const std::string& path, std::vector<uint8_t>* bytes, std::string* expected) {
  std::error_code ec;
  // Asked with an error code, so that a bad path becomes a message for the scenario's line and not
  // an exception. Links are followed, so a link to a plain file is accepted.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *expected = "a thumbnail file that exists, not " + Quoted(path);
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *expected = "a thumbnail that is a plain file, not " + Quoted(path);
    return false;
  }
  // The size is checked before the buffer is made, which bounds the memory a line can claim. A
  // file of exactly 64 MiB, 67108864 bytes, still passes.
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxThumbnailBytes) {
    *expected = "a thumbnail file of at most 64 MiB, not " + Quoted(path);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes->resize(static_cast<size_t>(size));
  // A file that shrank after its size was taken gives a short read, which sets the stream's fail
  // bit and ends here too. The buffer may then be partly filled, so callers must not use it on
  // false.
  if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
    *expected = "a thumbnail file that can be read, not " + Quoted(path);
    return false;
  }
  return true;
}

// Calls the addon makes only as its worker starts, before the first step can run.
bool OnlyAtTheStart(std::string_view call) {
  return call == "System.EnterWorkerApartment" || call == "System.TempDirectory" ||
         call == "System.CreateFolder" || call == "System.FindFiles" ||
         call == "System.DeleteFileAt";
}

// Calls that reach the stand-ins on this build; empty, or why a fault on it could never act.
std::string Unreachable(std::string_view call) {
#if defined(_WIN32)
  // Tested before the start-only calls, so on Windows "System.TempDirectory" gets this reason and
  // elsewhere the one below. The lengths 8 and 7 cover the prefix with its dot.
  if (call.substr(0, 8) == "Imaging." || call.substr(0, 7) == "System.") {
    return "the Windows build's module uses the system's own " +
           std::string(call[0] == 'I' ? "imaging" : "file and process") +
           " calls, which no fault reaches";
  }
#endif
  if (OnlyAtTheStart(call)) {
    return "the addon calls " + std::string(call) +
           " only as its worker starts, before the first step runs";
  }
  return {};
}

std::string CallNames() {
  std::string names;
  for (std::string_view name : sim::kCallNames) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

}  // namespace

// Starts a scenario from nothing. It has to run before the lines are compiled, because compiling
// already enters names in apps_ and audio_sessions_, which this would wipe. The ids held in those
// maps come from the simulated desktop, so they are dropped together with it.
void DesktopScript::Begin(int width, int height) {
  sim::ResetDesktop();
  sim::ClearRequests();
  apps_.clear();
  names_by_sim_id_.clear();
  audio_sessions_.clear();
  audio_session_pids_.clear();
  declared_tracks_.clear();
  first_track_lines_.clear();
  opened_tracks_.clear();
  thumbnail_files_.clear();
  patterns_.clear();
  // Goes back to zero with the caches, so the 256 MiB limit applies to one scenario and not to
  // several played in a row.
  thumbnail_bytes_ = 0;
  requests_ = {};
  request_counts_ = {};
  sim::TakeRequests();
#if defined(_WIN32)
  // The module measures the real game window there, and threads are not counted.
  (void)width;
  (void)height;
  processes_.EndAll();
#else
  sim::SimWindow window;
  window.client_width = width;
  window.client_height = height;
  window_ = sim::AddWindow(window);
  StartDesktopThread();
#endif
}

void DesktopScript::StartDesktopThread() {
  // The desktop finishes delayed operations on a thread that it starts at the first one and
  // keeps for good. Started here, before the module loads, it cannot be taken for a thread
  // that the addon's init started and shutdown left behind.
  using carvox::platform::AsyncStatus;
  try {
    auto operation = carvox::platform::RequestSessionManagerAsync();
    // Polls up to 1000 times with a 1 ms sleep, so roughly a second or somewhat more, and then
    // goes on whatever the status: an operation that stays pending cannot hold up the run. Its
    // result is not used, since starting the thread is the point.
    for (int i = 0; i < 1000 && operation->Status() == AsyncStatus::kStarted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (...) {
    // A desktop that cannot answer shows up in the run itself.
  }
}

void DesktopScript::SetGameWindow(int width, int height) {
#if defined(_WIN32)
  (void)width;  // the real game window takes the size (game_window.h)
  (void)height;
#else
  if (window_ >= 0) sim::SetWindowSize(window_, width, height);
#endif
}

void DesktopScript::AddProcess(uint32_t pid, const std::u16string& image_path) {
#if defined(_WIN32)
  std::string error;
  // When the process cannot be started the run goes on with a message, and the audio sessions
  // below stay attached as they were.
  if (!processes_.Start(pid, image_path, &error)) {
    std::fprintf(stderr, "kerosene-sim: process %u: %s\n", pid, error.c_str());
    return;
  }
  // An audio session names its process by id when it is made; those made for this PID before
  // (by an earlier "mixer add", or for the process this one replaces) follow it to the new
  // process, at their level, as the label's sessions on Linux follow the label.
  for (auto& [name, id] : audio_sessions_) {
    // Sessions whose id is -1, because their add has not run yet or they were removed, are
    // skipped, as are those added for another PID.
    auto label = audio_session_pids_.find(name);
    if (id < 0 || label == audio_session_pids_.end() || label->second != pid) continue;
    // The level has to be read while the old session still exists. Writing the new id through the
    // reference changes the map itself, so later steps that use the name reach the new session.
    const float level = sim::AudioLevel(id);
    sim::RemoveAudioSession(id);
    id = sim::AddAudioSession(processes_.RealId(pid), level);
  }
#else
  sim::AddProcess(pid, image_path);
#endif
}

void DesktopScript::RemoveProcess(uint32_t pid) {
#if defined(_WIN32)
  processes_.End(pid);
#else
  sim::RemoveProcess(pid);
#endif
}

// On Windows the scenario's PID is just a label for a process started under an id the system
// chose, and a session needs that real id. Elsewhere the simulated desktop uses the label itself.
uint32_t DesktopScript::MixerProcessId(uint32_t pid) const {
#if defined(_WIN32)
  return processes_.RealId(pid);
#else
  return pid;
#endif
}

// Compiling checks the whole line and reports errors before anything runs; the action it leaves
// does the work at the step's time. Names are entered while compiling, so lines must be compiled
// in file order for "on an earlier line" to hold. The step must have at least one word. kNotMine
// means that the first word belongs to no verb here, and error is then untouched.
DesktopScript::Claim DesktopScript::Compile(const Scenario& scenario, const Step& step,
                                            Action* action, std::string* error) {
  struct Verb {
    const char* name;
    bool (DesktopScript::*compile)(const StepInput& in, Action* action);
  };
  static constexpr Verb kVerbs[] = {
      {"track", &DesktopScript::CompileTrack},     {"app", &DesktopScript::CompileApp},
      {"process", &DesktopScript::CompileProcess}, {"mixer", &DesktopScript::CompileMixer},
      {"fault", &DesktopScript::CompileFault},
  };
  for (const Verb& v : kVerbs) {
    if (step.words[0] == v.name) {
      return (this->*v.compile)({scenario, step, error}, action) ? Claim::kCompiled : Claim::kError;
    }
  }
  return Claim::kNotMine;
}

// A track line does its work while compiling: it adds to the list waiting for this app, which the
// app's next open line takes. Its action is therefore empty.
bool DesktopScript::CompileTrack(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string form = "track APP \"Title\" \"Artist\" SECONDS none|pattern|FILE";
  double seconds = 0;
  if (!in.Count(6, form) ||
      !in.Number(4, form, "SECONDS (0 for no timeline)", 0, kMaxTrackSeconds, &seconds)) {
    return false;
  }
  sim::SimTrack track;
  track.title = FromUtf8(w[2]);
  track.artist = FromUtf8(w[3]);
  // Rounded to the nearest millisecond, so 214 becomes 214000 and 187.5 becomes 187500.
  track.length_ms = static_cast<int64_t>(std::llround(seconds * 1000));
  std::vector<sim::SimTrack>& list = declared_tracks_[w[1]];
  if (w[5] == "pattern") {
    // The seed mixes the track's place in the list with the length of the app's name, so
    // neighbouring tracks look different. For "spotify", seven letters, the first three tracks get
    // 21, 22 and 23. The remainder keeps the seed from 0 to 63, and the 65th track repeats the
    // first one's picture.
    track.shared_thumbnail = Pattern(static_cast<int>(list.size() + 3 * w[1].size()) % kPatterns);
  } else if (w[5] != "none") {
    if (w[5].empty()) return in.Expected("none, pattern or a thumbnail file, not \"\"");
    // A path that starts with a slash is used as written; another is appended to the scenario's
    // folder with no separator put between, so folder must end in one unless it is empty.
    const std::string path = w[5][0] == '/' ? w[5] : in.scenario.folder + w[5];
    // Each path is read once per scenario, and later lines share the same bytes. A file changed
    // between two track lines is not read again.
    auto known = thumbnail_files_.find(path);
    if (known == thumbnail_files_.end()) {
      std::vector<uint8_t> bytes;
      std::string expected;
      if (!ReadThumbnail(path, &bytes, &expected)) return in.Expected(expected);
      known = thumbnail_files_
                  .emplace(path, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)))
                  .first;
    }
    track.shared_thumbnail = known->second;
  }
  // Shared bytes count again for every line that uses them. One 64 MiB file on four lines makes
  // exactly 256 MiB and passes; a fifth line brings 320 and is refused.
  if (track.shared_thumbnail != nullptr) thumbnail_bytes_ += track.shared_thumbnail->size();
  if (thumbnail_bytes_ > kMaxThumbnailTotal) {
    return in.Expected("thumbnails of at most 256 MiB in all the track lines together, not " +
                       std::to_string(thumbnail_bytes_ >> 20) + " MiB up to this one");
  }
  // Kept for FinishCompile, which points at this line if no open ever takes the list.
  if (list.empty()) first_track_lines_[w[1]] = in.step.line;
  list.push_back(std::move(track));
  *action = [] {};
  return true;
}

// Makes each pattern the first time its seed is asked for, then hands out the same bytes, so
// tracks with equal seeds share one buffer. The buffer is const because several tracks may hold
// it.
std::shared_ptr<const std::vector<uint8_t>> DesktopScript::Pattern(int seed) {
  Bytes& bytes = patterns_[seed];
  if (bytes == nullptr)
    bytes = std::make_shared<const std::vector<uint8_t>>(PatternThumbnail(seed));
  return bytes;
}

// Picks the compile method by the third word. Several verbs share a method, which reads that word
// again to tell them apart, so a verb added to the table must also be handled there.
bool DesktopScript::CompileApp(const StepInput& in, Action* action) {
  struct Verb {
    const char* name;
    bool (DesktopScript::*compile)(const StepInput& in, Action* action);
  };
  static constexpr Verb kVerbs[] = {
      {"open", &DesktopScript::CompileAppOpen},
      {"play", &DesktopScript::CompileAppStatus},
      {"pause", &DesktopScript::CompileAppStatus},
      {"stop", &DesktopScript::CompileAppStatus},
      {"track", &DesktopScript::CompileAppTrack},
      {"position", &DesktopScript::CompileAppPosition},
      {"refuse", &DesktopScript::CompileAppSwitch},
      {"events", &DesktopScript::CompileAppSwitch},
      {"current", &DesktopScript::CompileAppCurrent},
      {"close", &DesktopScript::CompileAppClose},
  };
  const std::vector<std::string>& w = in.words();
  std::string names;
  for (const Verb& v : kVerbs) names += (names.empty() ? "" : "|") + std::string(v.name);
  // Count(3) cannot hold with fewer than three words, so this is the error return, with the list
  // of verbs in its message. It also guards the reads of w[1] and w[2] below.
  if (w.size() < 3) return in.Count(3, "app NAME " + names);
  for (const Verb& v : kVerbs) {
    if (w[2] != v.name) continue;
    // Only open may introduce a name. Closing keeps the entry in apps_, so steps for a closed app
    // still compile, and opening it again is allowed.
    if (w[2] != "open" && apps_.find(w[1]) == apps_.end()) {
      return in.Expected("an app opened on an earlier line (app " + w[1] + " open \"ID\"), not " +
                         Quoted(w[1]));
    }
    return (this->*v.compile)(in, action);
  }
  std::replace(names.begin(), names.end(), '|', ' ');
  return in.Expected("one of " + names + " after app " + w[1] + ", not " + Quoted(w[2]));
}

// Wraps a step so that the app's id is looked up when the step runs, not when it is compiled: the
// id exists only once the open action has run, and reopening replaces it. If the app is closed by
// then, the step does nothing.
Action DesktopScript::WithApp(const std::string& name, std::function<void(int)> then) {
  return [this, name, then = std::move(then)] {
    auto it = apps_.find(name);
    if (it != apps_.end() && it->second.sim_id >= 0) then(it->second.sim_id);
  };
}

bool DesktopScript::CompileAppOpen(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(4, "app NAME open \"APP ID\"")) return false;
  const std::string name = w[1];
  // The tracks are moved out of the waiting list into a shared pointer, so copies of the action
  // share one list. An open with no track lines above it gets an empty list.
  auto tracks = std::make_shared<std::vector<sim::SimTrack>>(std::move(declared_tracks_[name]));
  // Erasing the entry tells FinishCompile that these tracks found their app. A second open of the
  // same name starts from an empty list and takes only track lines written after this one.
  declared_tracks_.erase(name);
  first_track_lines_.erase(name);
  const std::string app_id = w[3];
  apps_[name];  // known from here on, for the steps below it
  // Known already while compiling, so that "app NAME track N" can be checked against the number of
  // tracks of the nearest open above it.
  opened_tracks_[name] = static_cast<int>(tracks->size());
  *action = [this, name, app_id, tracks] { Open(apps_[name], name, app_id, *tracks); };
  return true;
}

bool DesktopScript::CompileAppStatus(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(3, "app NAME " + w[2])) return false;
  // The table in CompileApp sends only play, pause and stop here, so what is neither of the first
  // two is stop.
  const int32_t status = w[2] == "play"    ? kPlaybackPlaying
                         : w[2] == "pause" ? kPlaybackPaused
                                           : kPlaybackStopped;
  *action = WithApp(w[1], [status](int id) { sim::SetPlaybackStatus(id, status); });
  return true;
}

bool DesktopScript::CompileAppTrack(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const int count = opened_tracks_[w[1]];
  const std::string form = "app " + w[1] + " track N";
  // With no tracks there is no valid range for N, so this gets its own message in place of one
  // that asks for a number from 1 to 0.
  if (count == 0) {
    return in.Expected("a track line for " + w[1] + " before its open, for " + form + " to choose");
  }
  int number = 0;
  if (!in.Count(4, form)) return false;
  // Scenarios count tracks from 1 and the simulated desktop from 0, so "track 2" calls SetTrack
  // with 1. The upper limit is what the app opened with.
  if (!in.Whole(3, form, "N", 1, count, &number, ", the tracks it opened with")) return false;
  *action = WithApp(w[1], [number](int id) { sim::SetTrack(id, number - 1); });
  return true;
}

bool DesktopScript::CompileAppPosition(const StepInput& in, Action* action) {
  const std::string form = "app NAME position SECONDS";
  double seconds = 0;
  if (!in.Count(4, form) || !in.Number(3, form, "SECONDS", 0, kMaxTrackSeconds, &seconds)) {
    return false;
  }
  // 12.5 seconds becomes 12500. The position is limited to a day, not to the length of the current
  // track, so a scenario can place it past the end.
  const auto ms = static_cast<int64_t>(std::llround(seconds * 1000));
  *action = WithApp(in.words()[1], [ms](int id) { sim::SetPositionMs(id, ms); });
  return true;
}

bool DesktopScript::CompileAppSwitch(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string form = "app NAME " + w[2] + " on|off";
  bool on = false;
  if (!in.Count(4, form)) return false;
  if (!ReadOnOff(w[3], &on)) return in.Expected(form + ", not " + Quoted(w[3]));
  // The second switch is inverted: "events off" passes true to SetAppEventsStopped, while "refuse
  // on" passes true as it is.
  if (w[2] == "refuse") {
    *action = WithApp(w[1], [on](int id) { sim::SetRefusesRequests(id, on); });
  } else {
    *action = WithApp(w[1], [on](int id) { sim::SetAppEventsStopped(id, !on); });
  }
  return true;
}

bool DesktopScript::CompileAppCurrent(const StepInput& in, Action* action) {
  if (!in.Count(3, "app NAME current")) return false;
  *action = WithApp(in.words()[1], [](int id) { sim::SetCurrentSession(id); });
  return true;
}

bool DesktopScript::CompileAppClose(const StepInput& in, Action* action) {
  if (!in.Count(3, "app NAME close")) return false;
  *action = [this, name = in.words()[1]] { CloseApp(name); };
  return true;
}

// The PID is the scenario's own number for the process, limited to kMaxPid, and the path is
// converted while compiling. With "process" alone, what is empty and the message leaves out its
// "not" part.
bool DesktopScript::CompileProcess(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string what = w.size() > 1 ? w[1] : std::string();
  int pid = 0;
  if (what == "add") {
    const std::string form = "process add PID \"IMAGE PATH\"";
    if (!in.Count(4, form) || !in.Whole(2, form, "PID", 1, kMaxPid, &pid)) return false;
    *action = [this, pid, path = FromUtf8(w[3])] { AddProcess(static_cast<uint32_t>(pid), path); };
    return true;
  }
  if (what == "remove") {
    const std::string form = "process remove PID";
    if (!in.Count(3, form) || !in.Whole(2, form, "PID", 1, kMaxPid, &pid)) return false;
    *action = [this, pid] { RemoveProcess(static_cast<uint32_t>(pid)); };
    return true;
  }
  return in.Expected("process add PID \"IMAGE PATH\" or process remove PID" +
                     (what.empty() ? std::string() : ", not " + Quoted(what)));
}

// Relies on "mixer add" entering its name while compiling. Removal keeps the name with id -1, so a
// level step after a remove still compiles and then does nothing.
bool DesktopScript::KnownAudioSession(const StepInput& in, size_t i) const {
  if (audio_sessions_.count(in.words()[i]) != 0) return true;
  return in.Expected("an audio session added on an earlier line, not " + Quoted(in.words()[i]));
}

bool DesktopScript::CompileMixer(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string what = w.size() > 1 ? w[1] : std::string();
  int pid = 0, level = 0;
  if (what == "add") {
    const std::string form = "mixer add NAME PID PERCENT";
    if (!in.Count(5, form) || !in.Whole(3, form, "PID", 1, kMaxPid, &pid) ||
        !in.Whole(4, form, "PERCENT", 0, 100, &level)) {
      return false;
    }
    const std::string name = w[2];
    // The -1 makes the name known to the lines below and says that no session exists yet; the
    // action puts the real id in its place.
    audio_sessions_[name] = -1;
    *action = [this, name, pid, level] {
      // The scenario's PID is kept beside the id because on Windows AddProcess needs it to find
      // the sessions that must move when this process is started or replaced. The real id is
      // looked up in the action, after earlier "process add" steps have run.
      audio_session_pids_[name] = static_cast<uint32_t>(pid);
      audio_sessions_[name] =
          sim::AddAudioSession(MixerProcessId(static_cast<uint32_t>(pid)), level / 100.0f);
    };
    return true;
  }
  if (what == "level") {
    const std::string form = "mixer level NAME PERCENT";
    if (!in.Count(4, form) || !in.Whole(3, form, "PERCENT", 0, 100, &level) ||
        !KnownAudioSession(in, 2)) {
      return false;
    }
    *action = [this, name = w[2], level] {
      const int id = audio_sessions_[name];
      if (id >= 0) sim::SetAudioLevel(id, level / 100.0f);
    };
    return true;
  }
  if (what == "remove") {
    if (!in.Count(3, "mixer remove NAME") || !KnownAudioSession(in, 2)) return false;
    *action = [this, name = w[2]] {
      // Taken by reference so that the -1 lands in the map: later level and remove steps, and
      // AddProcess on Windows, then pass the session over.
      int& id = audio_sessions_[name];
      if (id >= 0) sim::RemoveAudioSession(id);
      id = -1;
    };
    return true;
  }
  if (what == "device") {
    bool on = false;
    if (!in.Count(3, "mixer device on|off")) return false;
    if (!ReadOnOff(w[2], &on)) return in.Expected("mixer device on|off, not " + Quoted(w[2]));
    *action = [on] { sim::SetAudioDevicePresent(on); };
    return true;
  }
  return in.Expected(
      "mixer add NAME PID PERCENT, mixer level NAME PERCENT, mixer remove NAME or mixer device "
      "on|off" +
      (what.empty() ? std::string() : ", not " + Quoted(what)));
}

bool DesktopScript::CompileFault(const StepInput& in, Action* action) {
  // fault clear | fault CALL clear | fault CALL fail [0xCODE] | cancel | hang | slow MS,
  // each but clear with [times N]
  const std::vector<std::string>& w = in.words();
  const std::string all =
      "fault clear, fault CALL clear, or fault CALL fail|cancel|hang|slow MS [times N]";
  // Tested before the word count, since "fault clear" has just two words and the other forms need
  // at least three.
  if (w.size() >= 2 && w[1] == "clear") {
    if (!in.Count(2, "fault clear")) return false;
    *action = [] { sim::ClearFaults(); };
    return true;
  }
  if (w.size() < 3) return in.Count(3, all);
  const std::string call = w[1];
  if (!sim::IsCallName(call)) {
    return in.Expected("fault clear or the name of a stand-in call (" + CallNames() + "), not " +
                       Quoted(call));
  }
  // Accepted before the reachability test, so clearing a call that no fault can reach is harmless
  // and not an error.
  if (w[2] == "clear") {
    if (!in.Count(3, "fault CALL clear")) return false;
    *action = [call] { sim::ClearFault(call); };
    return true;
  }
  if (w[2] != "fail" && w[2] != "cancel" && w[2] != "hang" && w[2] != "slow") {
    return in.Expected(all + ", not " + Quoted(w[2]));
  }
  // Refused while compiling, because a fault that can never act would let a scenario pass without
  // testing what it claims to.
  if (const std::string why = Unreachable(call); !why.empty()) {
    return in.Expected("a call a fault can reach, not " + call + ": " + why);
  }
  sim::Fault fault;
  fault.kind = w[2] == "fail"     ? sim::FaultKind::kFail
               : w[2] == "cancel" ? sim::FaultKind::kCancel
               : w[2] == "hang"   ? sim::FaultKind::kHang
                                  : sim::FaultKind::kSlow;
  // From here i is the next unread word, and each optional part moves it on. In "fault CALL fail
  // 0x80004005 times 2" the code is word 3, "times" word 4 and the number word 5.
  size_t i = 3;
  // Only fail takes a code, and it may be left out: with "times" next, the fault keeps its default
  // code. Another word in this place has to be a code.
  if (i < w.size() && fault.kind == sim::FaultKind::kFail && w[i] != "times") {
    if (!ReadCode(w[i], &fault.code)) {
      return in.Expected("an error code such as 0x80004005, not " + Quoted(w[i]));
    }
    ++i;
  }
  if (fault.kind == sim::FaultKind::kSlow) {
    const std::string form = "fault " + call + " slow MS";
    int ms = 0;
    if (i >= w.size()) {
      return in.Expected(form +
                         ", with MS from 1 to 60000 milliseconds, not a line that ends "
                         "after \"slow\"");
    }
    if (!in.Whole(i, form, "MS", 1, 60000, &ms)) return false;
    fault.delay_ms = static_cast<uint32_t>(ms);
    ++i;
  }
  if (i < w.size()) {
    const std::string form = "times N at the end";
    if (w[i] != "times") return in.Expected(form + ", not " + Quoted(w[i]));
    // Exactly one word must follow "times". In "fault CALL slow 500 times 3" there are six words
    // and i is 4, so i + 2 equals the size and both tests let it through.
    if (i + 2 > w.size()) return in.Expected(form + ", not a line that ends after \"times\"");
    if (i + 2 < w.size()) return in.Expected(form + ", not also " + Quoted(w[i + 2]) + " after it");
    int times = 0;
    if (!in.Whole(i + 1, form, "N", 1, kMaxTimes, &times)) return false;
    fault.times = times;
  }
  *action = [call, fault] { sim::InjectFault(call, fault); };
  return true;
}

// Call this after the last line has been compiled, since an open further down may still take the
// tracks. Each open erases its entry, so what remains in declared_tracks_ has no app. One such app
// is reported, through a step that carries just the line of its first track.
bool DesktopScript::FinishCompile(const Scenario& scenario, std::string* error) {
  if (declared_tracks_.empty()) return true;
  // Tracks only reach an app through its "open" line; any left over would vanish unseen.
  const std::string& name = declared_tracks_.begin()->first;
  Step step;
  step.line = first_track_lines_[name];
  *error =
      At(scenario, step,
         "expected a later line app " + name + " open \"APP ID\" to take the tracks of " + name);
  return false;
}

// Builds the check of an "expect" line whose kind is the word at index first; the caller must make
// sure that this word exists. The check holds functions that read the state each time they are
// called, so one check can be asked again until its time is up.
DesktopScript::Claim DesktopScript::CompileCheck(const Scenario& scenario, const Step& step,
                                                 size_t first, Check* check, std::string* error) {
  struct Kind {
    const char* name;
    bool (DesktopScript::*compile)(const StepInput& in, size_t first, Check* check);
  };
  static constexpr Kind kKinds[] = {
      {"request", &DesktopScript::CheckRequest},
      {"mixer", &DesktopScript::CheckMixer},
      {"app", &DesktopScript::CheckApp},
  };
  for (const Kind& k : kKinds) {
    if (step.words[first] == k.name) {
      return (this->*k.compile)({scenario, step, error}, first, check) ? Claim::kCompiled
                                                                       : Claim::kError;
    }
  }
  return Claim::kNotMine;
}

bool DesktopScript::CheckRequest(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  const std::string form = "request APP play|pause|next|previous";
  if (!in.Count(first + 3, form)) return false;
  const std::string& command = w[first + 2];
  if (command != "play" && command != "pause" && command != "next" && command != "previous") {
    return in.Expected(form + ", not " + Quoted(command));
  }
  const std::string app = w[first + 1];
  if (apps_.find(app) == apps_.end()) {
    return in.Expected("an app opened on an earlier line, not " + Quoted(app));
  }
  check->countable = true;
  // The key, such as "spotify play", must be spelled as Poll builds it. The count covers every
  // such request since Begin, refused ones included, and does not depend on how many requests_
  // still holds.
  check->count = [this, key = app + " " + command] { return request_counts_.Count(key); };
  check->got = [this, app] {
    std::string got;
    for (const AppRequest& r : requests_.latest()) {
      if (r.app != app) continue;
      got += (got.empty() ? "" : ", ") + r.command + (r.accepted ? "" : " (refused)");
    }
    // When more requests were added than are still held, the list is only the recent part, and the
    // message says "lately" so as not to claim that nothing else was asked.
    const bool all_kept = requests_.total() == static_cast<long long>(requests_.latest().size());
    if (got.empty()) return app + (all_kept ? " was asked nothing" : " was asked nothing lately");
    return app + (all_kept ? " was asked: " : " was asked lately: ") + got;
  };
  return true;
}

bool DesktopScript::CheckMixer(const StepInput& in, size_t first, Check* check) {
  const std::string form = "mixer NAME PERCENT";
  int level = 0;
  if (!in.Count(first + 3, form) || !in.Whole(first + 2, form, "PERCENT", 0, 100, &level) ||
      !KnownAudioSession(in, first + 1)) {
    return false;
  }
  const std::string name = in.words()[first + 1];
  // The stored fraction is rounded to a whole percent, so 0.504 counts as 50. Without a session
  // the result is -1, outside the 0 to 100 a line may ask for, so even "mixer NAME 0" does not
  // hold then.
  auto percent = [this, name] {
    const int id = audio_sessions_[name];
    return id < 0 ? -1 : static_cast<int>(std::lround(sim::AudioLevel(id) * 100.0f));
  };
  check->count = [percent, level] { return percent() == level ? 1 : 0; };
  check->got = [percent, name] { return name + " is at " + std::to_string(percent()) + "%"; };
  return true;
}

bool DesktopScript::CheckApp(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(first + 3, "app NAME playing|paused|stopped|closed")) return false;
  const std::string name = w[first + 1];
  if (apps_.find(name) == apps_.end()) {
    return in.Expected("an app opened on an earlier line, not " + Quoted(name));
  }
  const std::string state = w[first + 2];
  if (state != "playing" && state != "paused" && state != "stopped" && state != "closed") {
    return in.Expected("playing, paused, stopped or closed, not " + Quoted(state));
  }
  // Closed is decided by the id before the status is asked for, as there is no app to ask. A
  // status other than playing or paused reads as "stopped".
  auto current = [this, name] {
    const int id = apps_[name].sim_id;
    if (id < 0) return std::string("closed");
    const int32_t status = sim::PlaybackStatusOf(id);
    return std::string(status == kPlaybackPlaying  ? "playing"
                       : status == kPlaybackPaused ? "paused"
                                                   : "stopped");
  };
  check->count = [current, state] { return current() == state ? 1 : 0; };
  check->got = [current, name] { return name + " is " + current(); };
  return true;
}

// Takes the requests made since the last call and records each in three places: the transcript,
// the counts that checks read, and the list for failure messages. All from one call get the same
// time. A check sees a request only after a Poll.
void DesktopScript::Poll(double now) {
  for (const sim::MediaRequest& r : sim::TakeRequests()) {
    auto name = names_by_sim_id_.find(r.app);
    // Closed apps keep their names here for a while, so a request made just before closing is
    // still labelled. An id without a name shows as, for example, "app12".
    AppRequest request{
        now, name != names_by_sim_id_.end() ? name->second : "app" + std::to_string(r.app),
        r.command, r.accepted};
    transcript_.Line(now, "request",
                     request.app + " " + request.command + (r.accepted ? "" : " (refused)"));
    request_counts_.Add(request.app + " " + request.command);
    // Comes last because it moves the request away; the transcript and the key above still need
    // its strings.
    requests_.Add(std::move(request));
  }
}

// Opens an app with made-up tracks instead of track lines, mixing in incomplete ones. With seed 12
// the first is "Track 12.1" by "Artist 5", 30 seconds long, and the second lasts 37. Every third
// track has no artist, every fourth has length 0 and every fifth has no thumbnail. The same seed
// gives the same list.
void DesktopScript::OpenApp(const std::string& name, const std::string& app_id, int tracks,
                            int seed) {
  std::vector<sim::SimTrack> list;
  for (int i = 0; i < tracks; ++i) {
    sim::SimTrack track;
    track.title = FromUtf8("Track " + std::to_string(seed) + "." + std::to_string(i + 1));
    track.artist = FromUtf8(i % 3 == 2 ? std::string() : "Artist " + std::to_string(seed % 7));
    track.length_ms = i % 4 == 3 ? 0 : 30000 + 7000 * i;
    if (i % 5 != 4) track.thumbnail = PatternThumbnail(seed * 31 + i, 32);
    list.push_back(std::move(track));
  }
  Open(apps_[name], name, app_id, list);
  ForgetOldIds();
}

void DesktopScript::Open(App& app, const std::string& name, const std::string& app_id,
                         const std::vector<sim::SimTrack>& tracks) {
  // Opening a name that is still open replaces its app, so a label stands for one running app at
  // most. The old id stays in names_by_sim_id_ for requests not yet polled.
  if (app.sim_id >= 0) sim::RemoveMediaApp(app.sim_id);
  app.app_id = app_id;
  app.titles.clear();
  for (const sim::SimTrack& track : tracks) app.titles.push_back(ToUtf8(track.title));
  app.sim_id = sim::AddMediaApp(FromUtf8(app_id), tracks);
  names_by_sim_id_[app.sim_id] = name;
}

// Lists the open apps in order of their ids, not of their labels. The pointers gathered here point
// into apps_, which must not change until the list is built.
std::vector<MediaAppView> DesktopScript::ShownApps() const {
  std::vector<std::pair<int, const App*>> open;
  for (const auto& [name, app] : apps_) {
    if (app.sim_id >= 0) open.emplace_back(app.sim_id, &app);
  }
  std::sort(open.begin(), open.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MediaAppView> shown;
  for (const auto& [id, app] : open) {
    MediaAppView view;
    view.app = app->app_id;
    const int track = sim::TrackOf(id);
    // The title comes from the list saved by Open. A track index outside it leaves the title empty
    // instead of reading past the end.
    if (track >= 0 && track < static_cast<int>(app->titles.size())) view.title = app->titles[track];
    const int32_t status = sim::PlaybackStatusOf(id);
    view.state = status == kPlaybackPlaying  ? MediaAppView::State::kPlaying
                 : status == kPlaybackPaused ? MediaAppView::State::kPaused
                                             : MediaAppView::State::kStopped;
    shown.push_back(std::move(view));
  }
  return shown;
}

void DesktopScript::ForgetOldIds() {
  // A soak opens apps by the thousand; the names of long-closed ones need not be kept.
  constexpr size_t kMaxIds = 256;
  // Stops as soon as 256 names are left and passes over apps that are open: of 300 ids with 10
  // open, 44 closed ones go. With more than 256 open, the map stays larger. A forgotten id is
  // labelled by number in Poll and no longer counts for WasOpenApp.
  for (auto it = names_by_sim_id_.begin();
       names_by_sim_id_.size() > kMaxIds && it != names_by_sim_id_.end();) {
    const int id = it->first;
    const bool open = std::any_of(apps_.begin(), apps_.end(),
                                  [id](const auto& app) { return app.second.sim_id == id; });
    it = open ? std::next(it) : names_by_sim_id_.erase(it);
  }
}

// Does nothing for an unknown or already closed name. The entry stays with id -1, which lets
// checks report "closed" and lets later steps for the name pass without effect.
void DesktopScript::CloseApp(const std::string& name) {
  auto it = apps_.find(name);
  if (it == apps_.end() || it->second.sim_id < 0) return;
  sim::RemoveMediaApp(it->second.sim_id);
  it->second.sim_id = -1;
}

bool DesktopScript::IsOpen(const std::string& name) const {
  auto it = apps_.find(name);
  return it != apps_.end() && it->second.sim_id >= 0;
}

// Gives -1 for a name that was never opened as well as for a closed one, so the two cannot be told
// apart here.
int DesktopScript::SimId(const std::string& name) const {
  auto it = apps_.find(name);
  return it == apps_.end() ? -1 : it->second.sim_id;
}

// True for open apps and for closed ones whose id is still remembered; ForgetOldIds may drop the
// closed ones once more than 256 are held.
bool DesktopScript::WasOpenApp(int sim_id) const {
  return names_by_sim_id_.count(sim_id) != 0;
}

}  // namespace kerosene

#endif  // CARVOX_SIM_DESKTOP
