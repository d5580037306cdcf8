// kerosene-sim: plays the kerosene host and the game around the addon module, runs a
// scenario (the built-in one, a file, or a random soak) and writes screenshots and a
// transcript. Main thread, which is the game thread; the addon's worker runs beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "hook/vicehook_control.h"
#include "kerosene/default_scenario.h"
#include "kerosene/frame_renderer.h"
#include "kerosene/game_window.h"
#include "kerosene/kerosene_host.h"
#include "kerosene/module_loader.h"
#include "kerosene/runner.h"
#include "kerosene/scenario.h"
#include "kerosene/soak.h"
#include "kerosene/temp_folder.h"
#include "kerosene/transcript.h"
#if CARVOX_SIM_DESKTOP
#include "kerosene/desktop_script.h"
#include "platform/sim/sim_real_desktop.h"
#endif

namespace kerosene {
namespace {

namespace fs = std::filesystem;

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

constexpr char kUsage[] =
    "usage: kerosene-sim [SCENARIO_FILE | --soak SECONDS [--seed N] | --print-page] [options]\n"
    "\n"
    "Modes:\n"
    "  (nothing)          the built-in drive: about sixteen seconds with screenshots\n"
    "  SCENARIO_FILE      a scenario of your own, relative to where you stand\n"
    "  --soak SECONDS     random events at full speed for that long, invariants checked\n"
    "  --print-page       the addon's description and settings page, nothing else\n"
    "\n"
    "Options:\n"
    "  --seed N           the soak's seed (default 1): the same events, not the same answers\n"
    "  --out DIR          the output folder (default: a new kerosene-out where you stand)\n"
    "  --module PATH      the module to load (default: Carvox next to kerosene-sim)\n"
    "  --desktop real     the desktop's own media players and mixer, through carvox-bridge\n"
    "                     beside the module, in place of the simulated apps (no desktop steps;\n"
    "                     player steps act on the players themselves)\n"
    "  --quiet            no transcript on the console\n"
    "  --patience K       wait up to K times each \"expect within\" for it to hold (slow builds;\n"
    "                     default 1, or KEROSENE_SIM_PATIENCE); \"no\" windows stay as written\n"
    "  --boxes            beside each screenshot NAME.png, NAME.boxes.txt: where the card\n"
    "                     and each of its draw calls landed, in pixels (for comparing builds)\n"
    "  --help             this text\n"
    "\n"
    "Exit codes: 0 all held, 1 an expectation or an invariant failed, 2 bad input.\n"
    "The scenario format, the fault call names and the soak's checks: docs/kerosene-sim.md.\n"
    "Example scenarios: sim/scenarios/ in the source tree.\n";

struct Options {
  std::string scenario_file;
  std::string out_dir;
  std::string module_path;
  double soak_seconds = -1.0;
  uint32_t seed = 1;
  bool print_page = false;
  bool quiet = false;
  double patience = 1.0;
  bool real_desktop = false;
  bool boxes = false;
};

// A factor from 1 to 100, as --patience and KEROSENE_SIM_PATIENCE take it.
bool ReadPatience(const std::string& text, double* patience) {
  return ReadSeconds(text, patience) && *patience >= 1.0 && *patience <= 100.0;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  // Sanitizer builds run the addon many times slower while the scenario clock stays real, so
  // their test runs give positive expectations more time through the environment.
  if (const char* env = std::getenv("KEROSENE_SIM_PATIENCE"); env != nullptr && *env != '\0') {
    if (!ReadPatience(env, &options->patience)) {
      *error = "KEROSENE_SIM_PATIENCE needs a factor from 1 to 100, not " + Quoted(env);
      return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--out") {
      if (!value(&options->out_dir)) return false;
    } else if (arg == "--module") {
      if (!value(&options->module_path)) return false;
    } else if (arg == "--soak") {
      if (!value(&text)) return false;
      if (!ReadSeconds(text, &options->soak_seconds) || options->soak_seconds > 86400) {
        *error = "--soak needs a number of seconds, not " + Quoted(text);
        return false;
      }
    } else if (arg == "--seed") {
      int seed = 0;
      if (!value(&text)) return false;
      if (!ReadInt(text, &seed) || seed < 0) {
        *error = "--seed needs a number from 0, not " + Quoted(text);
        return false;
      }
      options->seed = static_cast<uint32_t>(seed);
    } else if (arg == "--patience") {
      if (!value(&text)) return false;
      if (!ReadPatience(text, &options->patience)) {
        *error = "--patience needs a factor from 1 to 100, not " + Quoted(text);
        return false;
      }
    } else if (arg == "--desktop") {
      if (!value(&text)) return false;
      if (text != "real" && text != "sim") {
        *error = "--desktop takes real or sim, not " + Quoted(text);
        return false;
      }
      options->real_desktop = text == "real";
    } else if (arg == "--boxes") {
      options->boxes = true;
    } else if (arg == "--print-page") {
      options->print_page = true;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else if (options->scenario_file.empty()) {
      options->scenario_file = arg;
    } else {
      *error = "one scenario file at most, not also " + arg;
      return false;
    }
  }
  if (options->real_desktop && (options->soak_seconds >= 0 || options->scenario_file.empty()) &&
      !options->print_page) {
    *error = "--desktop real plays a scenario file of game, menu, pad and window steps";
    return false;
  }
  if (options->soak_seconds >= 0 && !options->scenario_file.empty()) {
    *error = "--soak runs random events and takes no scenario file";
    return false;
  }
  return true;
}

// The run's output folder: made before the module loads (its tmp/ is the addon's temp
// directory). When the run ends in bad input, what it made goes again, and only that: a
// folder that was there before, and whatever it held, stays as it was.
class OutputFolder {
 public:
  // A new folder under the current one unless one was named; false with the reason.
  bool Make(const std::string& wanted, std::string* error) {
    std::error_code ec;
    fs::path path = wanted;
    if (wanted.empty()) {
      path = "kerosene-out";
      for (int n = 2; fs::exists(path, ec); ++n) path = "kerosene-out-" + std::to_string(n);
    }
    if (!MakeFolders(path) || !fs::is_directory(path, ec)) {
      *error = "cannot make the output folder " + path.string();
      return false;
    }
    dir_ = (path / "").string();
    return true;
  }
  // Ends in a separator; empty when there is none (a page print).
  const std::string& dir() const { return dir_; }

  // The folders a path needs, each one that did not exist noted as this run's.
  bool MakeFolders(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = path; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (fs::create_directory(*it, ec)) made_.push_back(*it);
    }
    return fs::is_directory(path, ec);
  }
  // A file or folder inside that is about to be made, noted as this run's unless it exists.
  void Claim(const std::string& name) {
    std::error_code ec;
    if (!dir_.empty() && !fs::exists(fs::symlink_status(dir_ + name, ec))) {
      made_.push_back(dir_ + name);
    }
  }

  // Removes what this run made, innermost first; nothing that was there before.
  void Discard() {
    std::error_code ec;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove_all(*it, ec);
    made_.clear();
    dir_.clear();
  }

 private:
  std::string dir_;
  std::vector<fs::path> made_;  // in the order they were made
};

// The whole text into a new file; false when any of it could not be written.
bool WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

// The process's thread ids; empty where they cannot be listed.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
#if defined(__linux__)
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ids.insert(it->path().filename().string());
  }
#endif
  return ids;
}

// The description record, read the way the host reads it: the texts must end inside their
// fields and the bytes the host owns must stay as they were.
std::string Describe(AddonModule& module, std::vector<std::string>* misuses) {
  carvox::platform::AddonInfo info;
  std::memset(&info, 0xcc, sizeof info);
  int result = module.info(&info);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
  for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) {
    if (bytes[i] != 0xcc) {
      misuses->push_back("kerosene_addon_info wrote byte " + std::to_string(i));
      break;
    }
  }
  auto field = [misuses](const char* text, size_t size, const char* name) {
    if (std::memchr(text, 0, size) == nullptr) {
      misuses->push_back(std::string("the addon's ") + name + " is not terminated");
      return std::string();
    }
    return std::string(text);
  };
  std::string id = field(info.id, sizeof info.id, "id");
  std::string name = field(info.name, sizeof info.name, "name");
  std::string version = field(info.version, sizeof info.version, "version");
  if (result != 0) misuses->push_back("kerosene_addon_info returned " + std::to_string(result));
  return "Addon " + Quoted(name) + " version " + Quoted(version) + ", id " + Quoted(id) + " (" +
         std::to_string(info.one_a) + ", " + std::to_string(info.one_b) + ")";
}

// One run, phase by phase: each phase returns false when the run must stop, with the exit
// code set.
class Session {
 public:
  int exit_code() const { return exit_code_; }

  bool ReadInput(int argc, char** argv);
  bool PrepareOutput();
  bool StartAddon();
  void Play();
  void ShutDownAndCheck();
  void Report();

 private:
  bool Stop(int code, const std::string& message);
  long long ShutDown();

  Options options_;
  Scenario scenario_;
  OutputFolder out_;
  std::string art_folder_;
  std::string private_tmp_;  // the art's temp directory of a run without an output folder
  Transcript transcript_;
  FrameRenderer renderer_;
#if CARVOX_SIM_DESKTOP
  std::unique_ptr<DesktopScript> desktop_;
  DesktopScript* desktop() {
    return desktop_.get();
  }
#else
  DesktopScript* desktop() {
    return nullptr;
  }
#endif
  AddonModule module_;
  KeroseneHost host_;
  std::unique_ptr<Runner> runner_;
  std::set<std::string> threads_before_;
  std::set<std::string> started_by_init_;
  std::vector<std::string> violations_;
  int failures_ = 0;
  int exit_code_ = 0;
  bool started_ = false;

 public:
  ~Session() {
    std::error_code ec;
    if (!private_tmp_.empty()) fs::remove_all(private_tmp_, ec);
  }
};

bool Session::Stop(int code, const std::string& message) {
  if (!message.empty()) {
    transcript_.Flush();
    std::fprintf(stderr, "kerosene-sim: %s\n", message.c_str());
  }
  if (started_) ShutDown();
  module_.Unload();
  // Bad input leaves no output folder behind: there is nothing in it worth a look.
  if (code == kExitBadInput) out_.Discard();
  exit_code_ = code;
  return false;
}

bool Session::ReadInput(int argc, char** argv) {
  std::string error;
  if (!ParseOptions(argc, argv, &options_, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s\n%s", error.c_str(), kUsage);
    exit_code_ = kExitBadInput;
    return false;
  }
  if (options_.soak_seconds >= 0) return true;
  bool parsed =
      options_.scenario_file.empty()
          ? ParseScenario(kDefaultScenario, "(built-in scenario)", "./", &scenario_, &error)
          : LoadScenarioFile(options_.scenario_file, &scenario_, &error);
  return parsed || Stop(kExitBadInput, error);
}

bool Session::PrepareOutput() {
  std::string error;
  if (!options_.print_page && !out_.Make(options_.out_dir, &error)) {
    return Stop(kExitBadInput, error);
  }
#if CARVOX_SIM_DESKTOP
  // The addon's art folder sits in the temp directory; give each run its own, so that runs
  // side by side (or a page print) never clean up anyone else's pictures.
  if (out_.dir().empty()) private_tmp_ = MakePrivateTempFolder("kerosene-sim-");
  if (!out_.dir().empty() || !private_tmp_.empty()) {
    std::string tmp = out_.dir().empty() ? private_tmp_ : out_.dir() + "tmp/";
    if (!out_.dir().empty()) {
      out_.MakeFolders(tmp);
      // The addon makes its art folder there; a new one is this run's too.
      out_.Claim("tmp/Carvox");
    }
    UseTempFolder(tmp);
    art_folder_ = tmp + "Carvox/";
  }
#endif
  transcript_.SetEcho(!options_.quiet && !options_.print_page && options_.soak_seconds < 0);
  // The file is opened once the scenario has compiled: bad input never touches it.
  if (!out_.dir().empty()) transcript_.Hold();
  return true;
}

bool Session::StartAddon() {
  RunnerOptions runner_options;
  runner_options.out_dir = out_.dir();
  runner_options.real_time = options_.soak_seconds < 0;
  runner_options.patience = options_.patience;
  runner_options.real_desktop = options_.real_desktop;
  runner_options.players_helper = PlayersHelperPath();
  runner_options.boxes = options_.boxes;
#if CARVOX_SIM_DESKTOP
  desktop_ = std::make_unique<DesktopScript>(transcript_);
  desktop_->Begin(runner_options.window_width, runner_options.window_height);
  // The simulated media-session service steps aside, as Wine's is missing, so the module
  // serves itself from carvox-bridge and the desktop's players.
  carvox::sim::UseRealDesktop(options_.real_desktop);
#endif
  vicehook::Reset();
  // The hook's textures are made by the same decoder that draws them into screenshots
  // (libpng on Linux, WIC on Windows), so a file the picture cannot show fails createTexture,
  // as with a real renderer.
  vicehook::SetTextureDecoder(
      [](const char* path, void* renderer) {
        return static_cast<FrameRenderer*>(renderer)->LoadTexture(path);
      },
      &renderer_);
#if defined(_WIN32)
  std::string window_error;
  if (!OpenGameWindow(runner_options.window_width, runner_options.window_height, &window_error)) {
    return Stop(kExitFailed, window_error);
  }
#endif

  std::string error;
  threads_before_ = ThreadIds();
  const std::string module_path =
      options_.module_path.empty() ? DefaultModulePath() : options_.module_path;
  if (!module_.Load(module_path, &error)) return Stop(kExitBadInput, error);

  host_.SetTranscript(&transcript_);
  const std::string description = Describe(module_, &host_.misuses);
  // Once on the console: the transcript's echo carries it when there is one.
  if (!transcript_.echoes()) std::printf("%s\n", description.c_str());
  transcript_.Line(0.0, "host", description);
  const int init_result = module_.init(host_.api());
  started_ = true;
  // Taken at once: the threads init started are the addon's. The simulated desktop's own
  // thread already ran before init (DesktopScript::Begin starts it).
  for (const std::string& id : ThreadIds()) {
    if (threads_before_.count(id) == 0) started_by_init_.insert(id);
  }
  transcript_.Line(0.0, "host", "kerosene_addon_init returned " + std::to_string(init_result));
  runner_ = std::make_unique<Runner>(host_, transcript_, renderer_, desktop(), runner_options);
  // Menu steps are checked against the page the addon registered, so only now.
  if (options_.soak_seconds < 0 && !options_.print_page && init_result == 0 &&
      !runner_->Compile(scenario_, &error)) {
    return Stop(kExitBadInput, error);
  }
  // Only for a run that draws: bad input and a page print say nothing about fonts.
#if defined(CARVOX_DEFAULT_FONT)
  const char* font = CARVOX_DEFAULT_FONT;
#else
  const char* font = "DejaVu Sans";  // a GDI family; the system's own when it has not this one
#endif
  if (!options_.print_page && !renderer_.LoadFont(font, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s; texts are left out of screenshots\n", error.c_str());
  }
  const std::string page = host_.PageText();
  if (!options_.quiet || options_.print_page) std::printf("\n%s\n", page.c_str());
  if (!out_.dir().empty()) {
    out_.Claim("transcript.txt");
    if (!transcript_.Open(out_.dir() + "transcript.txt")) {
      return Stop(kExitFailed, "cannot write " + out_.dir() + "transcript.txt");
    }
    out_.Claim("page.txt");
    if (!WriteText(out_.dir() + "page.txt", description + "\n" + page)) {
      return Stop(kExitFailed, "could not write " + out_.dir() + "page.txt");
    }
  }
  if (options_.print_page) return Stop(0, "");
  if (init_result != 0) {
    return Stop(kExitFailed, "kerosene_addon_init returned " + std::to_string(init_result));
  }
  return true;
}

void Session::Play() {
  if (options_.soak_seconds < 0) {
    failures_ = runner_->Run();
    return;
  }
  SoakReport report = RunSoak(*runner_, host_, desktop(), transcript_, options_.soak_seconds,
                              options_.seed, art_folder_, !options_.quiet);
  violations_ = report.violations;
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "soak seed %u: %d frames (%.1f s of game time, %d with the card), %d game, "
                "%d menu, %d pad and %d desktop events, %d requests, %zu violations",
                options_.seed, report.frames, runner_->now(), report.card_frames,
                report.game_events, report.menu_events, report.pad_events, report.desktop_events,
                report.requests, violations_.size());
  transcript_.Line(runner_->now(), "soak", summary);
  std::printf("%s\n", summary);
}

long long Session::ShutDown() {
  started_ = false;
  const auto start = std::chrono::steady_clock::now();
  module_.shutdown();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const double stamp = runner_ != nullptr ? runner_->now() : 0.0;
  transcript_.Line(stamp, "host", "kerosene_addon_shutdown took " + std::to_string(ms) + " ms");
  return ms;
}

void Session::ShutDownAndCheck() {
  const long long shutdown_ms = ShutDown();
  if (shutdown_ms > 3000) {
    violations_.push_back("kerosene_addon_shutdown took " + std::to_string(shutdown_ms) + " ms");
  }
  // A joined thread leaves the task list a moment after the join returns; allow it that.
  std::set<std::string> threads_after;
  int survivors = 0;
  for (int tries = 0; tries < 100; ++tries) {
    threads_after = ThreadIds();
    survivors = 0;
    for (const std::string& id : started_by_init_) survivors += threads_after.count(id) != 0;
    if (survivors == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (survivors > 0 || threads_after.size() > threads_before_.size()) {
    violations_.push_back(std::to_string(survivors) + " of the threads init started still run " +
                          "after shutdown (" + std::to_string(threads_after.size()) + " threads, " +
                          std::to_string(threads_before_.size()) + " before init)");
  }
  for (const std::string& misuse : host_.misuses) violations_.push_back("host: " + misuse);
  for (const std::string& v : violations_) {
    transcript_.Line(runner_->now(), "VIOLATION", v);
    transcript_.Flush();
    std::fprintf(stderr, "kerosene-sim: %s\n", v.c_str());
  }
  module_.Unload();
}

void Session::Report() {
  char summary[200];
  std::snprintf(summary, sizeof summary, "%d frames, %d failed expectations, %zu violations",
                runner_->frames(), failures_, violations_.size());
  transcript_.Line(runner_->now(), "end", summary);
  transcript_.Flush();
  exit_code_ = failures_ == 0 && violations_.empty() ? 0 : kExitFailed;
  if (!transcript_.Close()) {
    std::fprintf(stderr, "kerosene-sim: %s; could not write %stranscript.txt (is the disk full?)\n",
                 summary, out_.dir().c_str());
    exit_code_ = kExitFailed;
    return;
  }
  std::printf("kerosene-sim: %s; screenshots and transcript in %s\n", summary, out_.dir().c_str());
}

int Main(int argc, char** argv) {
  Session session;
  if (session.ReadInput(argc, argv) && session.PrepareOutput() && session.StartAddon()) {
    session.Play();
    session.ShutDownAndCheck();
    session.Report();
  }
  return session.exit_code();
}

}  // namespace
}  // namespace kerosene

int main(int argc, char** argv) {
  return kerosene::Main(argc, argv);
}
