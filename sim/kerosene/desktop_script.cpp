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
#include <thread>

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

// Raw playback status values of a media session.
constexpr int32_t kStatusStopped = 3;
constexpr int32_t kStatusPlaying = 4;
constexpr int32_t kStatusPaused = 5;

bool ReadLevel(const std::string& word, int* percent) {
  return ReadInt(word, percent) && *percent >= 0 && *percent <= 100;
}

bool ReadCode(const std::string& word, uint32_t* code) {
  if (word.size() < 3 || word.size() > 10 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
    return false;
  }
  for (size_t i = 2; i < word.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(word[i]))) return false;
  }
  *code = static_cast<uint32_t>(std::stoul(word.substr(2), nullptr, 16));
  return true;
}

// Well above the 8 MiB the addon takes, so that a scenario can still offer it a bigger one.
constexpr uintmax_t kMaxThumbnailBytes = 64u << 20;

// False with what was expected instead: a folder, a device such as /dev/zero or a file too
// big for a thumbnail is bad input, not something to read until memory runs out.
bool ReadThumbnail(const std::string& path, std::vector<uint8_t>* bytes, std::string* expected) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *expected = "a thumbnail file that exists, not " + Quoted(path);
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *expected = "a thumbnail that is a plain file, not " + Quoted(path);
    return false;
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxThumbnailBytes) {
    *expected = "a thumbnail file of at most 64 MiB, not " + Quoted(path);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes->resize(static_cast<size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
    *expected = "a thumbnail file that can be read, not " + Quoted(path);
    return false;
  }
  return true;
}

std::string CallNames() {
  std::string names;
  for (std::string_view name : sim::kCallNames) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

}  // namespace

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
  if (!processes_.Start(pid, image_path, &error)) {
    std::fprintf(stderr, "kerosene-sim: process %u: %s\n", pid, error.c_str());
    return;
  }
  // An audio session names its process by id when it is made; those made for this PID before
  // (by an earlier "mixer add", or for the process this one replaces) follow it to the new
  // process, at their level, as the label's sessions on Linux follow the label.
  for (auto& [name, id] : audio_sessions_) {
    auto label = audio_session_pids_.find(name);
    if (id < 0 || label == audio_session_pids_.end() || label->second != pid) continue;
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

uint32_t DesktopScript::MixerProcessId(uint32_t pid) const {
#if defined(_WIN32)
  return processes_.RealId(pid);
#else
  return pid;
#endif
}

DesktopScript::Claim DesktopScript::Compile(const Scenario& scenario, const Step& step,
                                            Action* action, std::string* error) {
  const std::vector<std::string>& w = step.words;
  const std::string& verb = w[0];
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return Claim::kError;
  };

  if (verb == "track") {
    // track APP "Title" "Artist" SECONDS THUMBNAIL
    if (w.size() != 6) return fail("track APP \"Title\" \"Artist\" SECONDS none|pattern|FILE");
    double seconds = 0;
    if (!ReadSeconds(w[4], &seconds) || seconds > 86400) {
      return fail("the track's length in seconds (0 for none), not " + Quoted(w[4]));
    }
    sim::SimTrack track;
    track.title = FromUtf8(w[2]);
    track.artist = FromUtf8(w[3]);
    track.length_ms = static_cast<int64_t>(std::llround(seconds * 1000));
    std::vector<sim::SimTrack>& list = declared_tracks_[w[1]];
    if (list.empty()) first_track_lines_[w[1]] = step.line;
    if (w[5] == "pattern") {
      track.thumbnail = PatternThumbnail(static_cast<int>(list.size()) + 3 * w[1].size());
    } else if (w[5] != "none") {
      if (w[5].empty()) return fail("none, pattern or a thumbnail file, not \"\"");
      std::string path = w[5][0] == '/' ? w[5] : scenario.folder + w[5];
      std::string expected;
      if (!ReadThumbnail(path, &track.thumbnail, &expected)) return fail(expected);
    }
    list.push_back(std::move(track));
    *action = [] {};
    return Claim::kCompiled;
  }

  if (verb == "app") {
    if (w.size() < 3)
      return fail("app NAME open|play|pause|stop|track|position|refuse|events|current|close");
    const std::string name = w[1];
    const std::string& what = w[2];
    if (what == "open") {
      if (w.size() != 4) return fail("app NAME open \"APP ID\"");
      std::vector<sim::SimTrack> tracks = declared_tracks_[name];
      declared_tracks_.erase(name);
      first_track_lines_.erase(name);
      std::string app_id = w[3];
      apps_[name];  // known from here on, for the steps below it
      opened_tracks_[name] = static_cast<int>(tracks.size());
      *action = [this, name, app_id, tracks] {
        App& app = apps_[name];
        if (app.sim_id >= 0) sim::RemoveMediaApp(app.sim_id);
        app.app_id = app_id;
        app.sim_id = sim::AddMediaApp(FromUtf8(app_id), tracks);
        names_by_sim_id_[app.sim_id] = name;
      };
      return Claim::kCompiled;
    }
    if (apps_.find(name) == apps_.end()) {
      return fail("an app opened on an earlier line (app " + name + " open \"ID\"), not " +
                  Quoted(name));
    }
    auto with_app = [this, name](auto then) {
      return [this, name, then] {
        auto it = apps_.find(name);
        if (it != apps_.end() && it->second.sim_id >= 0) then(it->second.sim_id);
      };
    };
    if (what == "play" || what == "pause" || what == "stop") {
      if (w.size() != 3) return fail("app NAME " + what);
      int32_t status = what == "play"    ? kStatusPlaying
                       : what == "pause" ? kStatusPaused
                                         : kStatusStopped;
      *action = with_app([status](int id) { sim::SetPlaybackStatus(id, status); });
      return Claim::kCompiled;
    }
    if (what == "track") {
      int number = 0;
      const int count = opened_tracks_[name];
      if (w.size() != 4 || !ReadInt(w[3], &number) || number < 1 || number > count) {
        return fail("app " + name + " track N, with N from 1 to " + std::to_string(count) +
                    ", the tracks it opened with");
      }
      *action = with_app([number](int id) { sim::SetTrack(id, number - 1); });
      return Claim::kCompiled;
    }
    if (what == "position") {
      double seconds = 0;
      if (w.size() != 4 || !ReadSeconds(w[3], &seconds)) return fail("app NAME position SECONDS");
      auto ms = static_cast<int64_t>(std::llround(seconds * 1000));
      *action = with_app([ms](int id) { sim::SetPositionMs(id, ms); });
      return Claim::kCompiled;
    }
    if (what == "refuse") {
      bool on = false;
      if (w.size() != 4 || !ReadOnOff(w[3], &on)) return fail("app NAME refuse on|off");
      *action = with_app([on](int id) { sim::SetRefusesRequests(id, on); });
      return Claim::kCompiled;
    }
    if (what == "events") {
      bool on = false;
      if (w.size() != 4 || !ReadOnOff(w[3], &on)) return fail("app NAME events on|off");
      *action = with_app([on](int id) { sim::SetAppEventsStopped(id, !on); });
      return Claim::kCompiled;
    }
    if (what == "current") {
      if (w.size() != 3) return fail("app NAME current");
      *action = with_app([](int id) { sim::SetCurrentSession(id); });
      return Claim::kCompiled;
    }
    if (what == "close") {
      if (w.size() != 3) return fail("app NAME close");
      *action = [this, name] { CloseApp(name); };
      return Claim::kCompiled;
    }
    return fail(
        "open, play, pause, stop, track, position, refuse, events, current or close after app " +
        name + ", not " + Quoted(what));
  }

  if (verb == "process") {
    int pid = 0;
    if (w.size() == 4 && w[1] == "add" && ReadInt(w[2], &pid) && pid > 0) {
      std::u16string path = FromUtf8(w[3]);
      *action = [this, pid, path] { AddProcess(static_cast<uint32_t>(pid), path); };
      return Claim::kCompiled;
    }
    if (w.size() == 3 && w[1] == "remove" && ReadInt(w[2], &pid) && pid > 0) {
      *action = [this, pid] { RemoveProcess(static_cast<uint32_t>(pid)); };
      return Claim::kCompiled;
    }
    return fail("process add PID \"IMAGE PATH\" or process remove PID, with PID above 0");
  }

  if (verb == "mixer") {
    int pid = 0, level = 0;
    if (w.size() == 5 && w[1] == "add" && ReadInt(w[3], &pid) && pid > 0 &&
        ReadLevel(w[4], &level)) {
      std::string name = w[2];
      audio_sessions_[name] = -1;
      *action = [this, name, pid, level] {
        audio_session_pids_[name] = static_cast<uint32_t>(pid);
        audio_sessions_[name] =
            sim::AddAudioSession(MixerProcessId(static_cast<uint32_t>(pid)), level / 100.0f);
      };
      return Claim::kCompiled;
    }
    if (w.size() == 4 && w[1] == "level" && ReadLevel(w[3], &level)) {
      if (audio_sessions_.find(w[2]) == audio_sessions_.end()) {
        return fail("an audio session added on an earlier line, not " + Quoted(w[2]));
      }
      std::string name = w[2];
      *action = [this, name, level] {
        int id = audio_sessions_[name];
        if (id >= 0) sim::SetAudioLevel(id, level / 100.0f);
      };
      return Claim::kCompiled;
    }
    if (w.size() == 3 && w[1] == "remove") {
      if (audio_sessions_.find(w[2]) == audio_sessions_.end()) {
        return fail("an audio session added on an earlier line, not " + Quoted(w[2]));
      }
      std::string name = w[2];
      *action = [this, name] {
        int& id = audio_sessions_[name];
        if (id >= 0) sim::RemoveAudioSession(id);
        id = -1;
      };
      return Claim::kCompiled;
    }
    bool on = false;
    if (w.size() == 3 && w[1] == "device" && ReadOnOff(w[2], &on)) {
      *action = [on] { sim::SetAudioDevicePresent(on); };
      return Claim::kCompiled;
    }
    return fail(
        "mixer add NAME PID PERCENT, mixer level NAME PERCENT, mixer remove NAME or "
        "mixer device on|off");
  }

  if (verb == "fault") {
    // fault clear | fault CALL clear | fault CALL fail [0xCODE] | cancel | hang | slow MS,
    // each but clear with [times N]
    if (w.size() == 2 && w[1] == "clear") {
      *action = [] { sim::ClearFaults(); };
      return Claim::kCompiled;
    }
    if (w.size() >= 2 && !sim::IsCallName(w[1])) {
      return fail("fault clear or the name of a stand-in call (" + CallNames() + "), not " +
                  Quoted(w[1]));
    }
    if (w.size() == 3 && w[2] == "clear") {
      std::string call = w[1];
      *action = [call] { sim::ClearFault(call); };
      return Claim::kCompiled;
    }
    if (w.size() >= 3 && (w[2] == "fail" || w[2] == "cancel" || w[2] == "hang" || w[2] == "slow")) {
      sim::Fault fault;
      fault.kind = w[2] == "fail"     ? sim::FaultKind::kFail
                   : w[2] == "cancel" ? sim::FaultKind::kCancel
                   : w[2] == "hang"   ? sim::FaultKind::kHang
                                      : sim::FaultKind::kSlow;
      size_t i = 3;
      if (i < w.size() && fault.kind == sim::FaultKind::kFail && w[i] != "times") {
        if (!ReadCode(w[i], &fault.code)) return fail("an error code such as 0x80004005");
        ++i;
      }
      if (fault.kind == sim::FaultKind::kSlow) {
        int ms = 0;
        if (i >= w.size() || !ReadInt(w[i], &ms) || ms < 1 || ms > 60000) {
          return fail("fault " + w[1] + " slow MS, with MS from 1 to 60000 milliseconds");
        }
        fault.delay_ms = static_cast<uint32_t>(ms);
        ++i;
      }
      if (i < w.size()) {
        int times = 0;
        if (w[i] != "times" || i + 2 != w.size() || !ReadInt(w[i + 1], &times) || times < 1) {
          return fail("times N at the end, with N from 1");
        }
        fault.times = times;
      }
      std::string call = w[1];
      *action = [call, fault] { sim::InjectFault(call, fault); };
      return Claim::kCompiled;
    }
    return fail("fault clear, fault CALL clear, or fault CALL fail|cancel|hang|slow MS [times N]");
  }

  return Claim::kNotMine;
}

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

DesktopScript::Claim DesktopScript::CompileCheck(const Scenario& scenario, const Step& step,
                                                 size_t first, Check* check, std::string* error) {
  const std::vector<std::string>& w = step.words;
  const size_t n = w.size() - first;
  const std::string& kind = w[first];
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return Claim::kError;
  };

  if (kind == "request") {
    static const char* const kCommands[] = {"play", "pause", "next", "previous"};
    bool known_command = false;
    for (const char* c : kCommands) known_command |= n == 3 && w[first + 2] == c;
    if (!known_command) return fail("request APP play|pause|next|previous");
    std::string app = w[first + 1];
    if (apps_.find(app) == apps_.end()) {
      return fail("an app opened on an earlier line, not " + Quoted(app));
    }
    std::string command = w[first + 2];
    check->countable = true;
    const std::string key = app + " " + command;
    check->count = [this, key] { return request_counts_.Count(key); };
    check->got = [this, app] {
      std::string got;
      for (const AppRequest& r : requests_.latest()) {
        if (r.app != app) continue;
        got += (got.empty() ? "" : ", ") + r.command + (r.accepted ? "" : " (refused)");
      }
      const bool all_kept = requests_.total() == static_cast<long long>(requests_.latest().size());
      if (got.empty()) return app + (all_kept ? " was asked nothing" : " was asked nothing lately");
      return app + (all_kept ? " was asked: " : " was asked lately: ") + got;
    };
    return Claim::kCompiled;
  }

  if (kind == "mixer") {
    int level = 0;
    if (n != 3 || !ReadLevel(w[first + 2], &level)) return fail("mixer NAME PERCENT");
    std::string name = w[first + 1];
    if (audio_sessions_.find(name) == audio_sessions_.end()) {
      return fail("an audio session added on an earlier line, not " + Quoted(name));
    }
    auto percent = [this, name] {
      int id = audio_sessions_[name];
      return id < 0 ? -1 : static_cast<int>(std::lround(sim::AudioLevel(id) * 100.0f));
    };
    check->count = [percent, level] { return percent() == level ? 1 : 0; };
    check->got = [percent, name] { return name + " is at " + std::to_string(percent()) + "%"; };
    return Claim::kCompiled;
  }

  if (kind == "app") {
    if (n != 3) return fail("app NAME playing|paused|stopped|closed");
    std::string name = w[first + 1];
    if (apps_.find(name) == apps_.end()) {
      return fail("an app opened on an earlier line, not " + Quoted(name));
    }
    std::string state = w[first + 2];
    if (state != "playing" && state != "paused" && state != "stopped" && state != "closed") {
      return fail("playing, paused, stopped or closed, not " + Quoted(state));
    }
    auto current = [this, name] {
      int id = apps_[name].sim_id;
      if (id < 0) return std::string("closed");
      int32_t status = sim::PlaybackStatusOf(id);
      return std::string(status == kStatusPlaying  ? "playing"
                         : status == kStatusPaused ? "paused"
                                                   : "stopped");
    };
    check->count = [current, state] { return current() == state ? 1 : 0; };
    check->got = [current, name] { return name + " is " + current(); };
    return Claim::kCompiled;
  }

  return Claim::kNotMine;
}

void DesktopScript::Poll(double now) {
  for (const sim::MediaRequest& r : sim::TakeRequests()) {
    auto name = names_by_sim_id_.find(r.app);
    AppRequest request{
        now, name != names_by_sim_id_.end() ? name->second : "app" + std::to_string(r.app),
        r.command, r.accepted};
    transcript_.Line(now, "request",
                     request.app + " " + request.command + (r.accepted ? "" : " (refused)"));
    request_counts_.Add(request.app + " " + request.command);
    requests_.Add(std::move(request));
  }
}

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
  App& app = apps_[name];
  if (app.sim_id >= 0) sim::RemoveMediaApp(app.sim_id);
  app.app_id = app_id;
  app.sim_id = sim::AddMediaApp(FromUtf8(app_id), std::move(list));
  names_by_sim_id_[app.sim_id] = name;
  ForgetOldIds();
}

void DesktopScript::ForgetOldIds() {
  // A soak opens apps by the thousand; the names of long-closed ones need not be kept.
  constexpr size_t kMaxIds = 256;
  for (auto it = names_by_sim_id_.begin();
       names_by_sim_id_.size() > kMaxIds && it != names_by_sim_id_.end();) {
    const int id = it->first;
    const bool open = std::any_of(apps_.begin(), apps_.end(),
                                  [id](const auto& app) { return app.second.sim_id == id; });
    it = open ? std::next(it) : names_by_sim_id_.erase(it);
  }
}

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

int DesktopScript::SimId(const std::string& name) const {
  auto it = apps_.find(name);
  return it == apps_.end() ? -1 : it->second.sim_id;
}

bool DesktopScript::WasOpenApp(int sim_id) const {
  return names_by_sim_id_.count(sim_id) != 0;
}

}  // namespace kerosene

#endif  // CARVOX_SIM_DESKTOP
