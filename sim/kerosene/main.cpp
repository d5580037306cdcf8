// kerosene-sim: plays the kerosene host and the game around the addon module, runs a
// scenario (the built-in one, a file, or a random soak) and writes screenshots and a
// transcript. Main thread, which is the game thread; the addon's worker runs beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#endif

namespace kerosene {
namespace {

namespace fs = std::filesystem;

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

constexpr char kUsage[] =
    "usage: kerosene-sim [SCENARIO_FILE] [--out DIR] [--module PATH] [--soak SECONDS]\n"
    "                    [--seed N] [--print-page] [--quiet]\n"
    "  no SCENARIO_FILE: the built-in scenario; --soak: random events with checks instead\n";

struct Options {
  std::string scenario_file;
  std::string out_dir;
  std::string module_path;
  double soak_seconds = -1.0;
  uint32_t seed = 1;
  bool print_page = false;
  bool quiet = false;
};

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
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
  if (options->soak_seconds >= 0 && !options->scenario_file.empty()) {
    *error = "--soak runs random events and takes no scenario file";
    return false;
  }
  return true;
}

// A new folder under the current one unless one was named; ends in a separator.
bool MakeOutDir(const std::string& wanted, std::string* dir, std::string* error) {
  std::error_code ec;
  fs::path path = wanted;
  if (wanted.empty()) {
    path = "kerosene-out";
    for (int n = 2; fs::exists(path, ec); ++n) path = "kerosene-out-" + std::to_string(n);
  }
  fs::create_directories(path, ec);
  if (!fs::is_directory(path, ec)) {
    *error = "cannot make the output folder " + path.string();
    return false;
  }
  *dir = (path / "").string();
  return true;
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

int Main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s\n%s", error.c_str(), kUsage);
    return kExitBadInput;
  }

  Scenario scenario;
  if (options.soak_seconds < 0) {
    bool parsed =
        options.scenario_file.empty()
            ? ParseScenario(kDefaultScenario, "(built-in scenario)", "./", &scenario, &error)
            : LoadScenarioFile(options.scenario_file, &scenario, &error);
    if (!parsed) {
      std::fprintf(stderr, "kerosene-sim: %s\n", error.c_str());
      return kExitBadInput;
    }
  }

  std::string out_dir;
  if (!options.print_page && !MakeOutDir(options.out_dir, &out_dir, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s\n", error.c_str());
    return kExitBadInput;
  }
  std::string art_folder;
#if CARVOX_SIM_DESKTOP
  // The addon's art folder sits in the temp directory; give each run its own, so that runs
  // side by side (or a page print) never clean up anyone else's pictures.
  std::string private_tmp;
  if (out_dir.empty()) private_tmp = MakePrivateTempFolder("kerosene-sim-");
  if (!out_dir.empty() || !private_tmp.empty()) {
    std::string tmp = out_dir.empty() ? private_tmp : out_dir + "tmp/";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    UseTempFolder(tmp);
    art_folder = tmp + "Carvox/";
  }
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } remove_private_tmp{private_tmp};
#endif

  Transcript transcript;
  transcript.SetEcho(!options.quiet && !options.print_page && options.soak_seconds < 0);
  if (!out_dir.empty() && !transcript.Open(out_dir + "transcript.txt")) {
    std::fprintf(stderr, "kerosene-sim: cannot write %stranscript.txt\n", out_dir.c_str());
    return kExitBadInput;
  }
  FrameRenderer renderer;
#if defined(CARVOX_DEFAULT_FONT)
  const char* font = CARVOX_DEFAULT_FONT;
#else
  const char* font = "DejaVuSans.ttf";
#endif
  if (!renderer.LoadFont(font, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s; texts are left out of screenshots\n", error.c_str());
  }

  RunnerOptions runner_options;
  runner_options.out_dir = out_dir;
  runner_options.real_time = options.soak_seconds < 0;
  DesktopScript* desktop = nullptr;
#if CARVOX_SIM_DESKTOP
  DesktopScript desktop_script(transcript);
  desktop_script.Begin(runner_options.window_width, runner_options.window_height);
  desktop = &desktop_script;
#endif
  vicehook::Reset();
#if defined(_WIN32)
  if (!OpenGameWindow(runner_options.window_width, runner_options.window_height, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s\n", error.c_str());
    return kExitFailed;
  }
#endif

  const std::set<std::string> threads_before = ThreadIds();
  AddonModule module;
  const std::string module_path =
      options.module_path.empty() ? DefaultModulePath() : options.module_path;
  if (!module.Load(module_path, &error)) {
    std::fprintf(stderr, "kerosene-sim: %s\n", error.c_str());
    return kExitBadInput;
  }

  KeroseneHost host;
  host.SetTranscript(&transcript);
  const std::string description = Describe(module, &host.misuses);
  std::printf("%s\n", description.c_str());
  transcript.Line(0.0, "host", description);
  const int init_result = module.init(host.api());
  // Taken at once: the threads init started are the addon's. The simulated desktop's own
  // thread already ran before init (DesktopScript::Begin starts it).
  std::set<std::string> started_by_init;
  for (const std::string& id : ThreadIds()) {
    if (threads_before.count(id) == 0) started_by_init.insert(id);
  }
  transcript.Line(0.0, "host", "kerosene_addon_init returned " + std::to_string(init_result));
  const std::string page = host.PageText();
  if (!options.quiet || options.print_page) std::printf("\n%s\n", page.c_str());
  if (!out_dir.empty()) {
    if (std::FILE* f = std::fopen((out_dir + "page.txt").c_str(), "w")) {
      std::fprintf(f, "%s\n%s", description.c_str(), page.c_str());
      std::fclose(f);
    }
  }

  double stamp = 0.0;  // scenario time, for the transcript
  auto shut_down = [&] {
    const auto start = std::chrono::steady_clock::now();
    module.shutdown();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    transcript.Line(stamp, "host", "kerosene_addon_shutdown took " + std::to_string(ms) + " ms");
    return ms;
  };

  if (options.print_page) {
    shut_down();
    return 0;
  }
  if (init_result != 0) {
    std::fprintf(stderr, "kerosene-sim: kerosene_addon_init returned %d\n", init_result);
    shut_down();
    return kExitFailed;
  }

  Runner runner(host, transcript, renderer, desktop, runner_options);
  int failures = 0;
  std::vector<std::string> violations;
  if (options.soak_seconds < 0) {
    if (!runner.Compile(scenario, &error)) {
      std::fprintf(stderr, "kerosene-sim: %s\n", error.c_str());
      shut_down();
      return kExitBadInput;
    }
    failures = runner.Run();
  } else {
    SoakReport report =
        RunSoak(runner, host, desktop, transcript, options.soak_seconds, options.seed, art_folder);
    violations = report.violations;
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "soak seed %u: %d frames (%.1f s of game time, %d with the card), %d game, "
                  "%d menu, %d pad and %d desktop events, %d requests, %zu violations",
                  options.seed, report.frames, runner.now(), report.card_frames, report.game_events,
                  report.menu_events, report.pad_events, report.desktop_events, report.requests,
                  violations.size());
    transcript.Line(runner.now(), "soak", summary);
    std::printf("%s\n", summary);
  }

  stamp = runner.now();
  const long long shutdown_ms = shut_down();
  if (shutdown_ms > 3000) {
    violations.push_back("kerosene_addon_shutdown took " + std::to_string(shutdown_ms) + " ms");
  }
  // A joined thread leaves the task list a moment after the join returns; allow it that.
  std::set<std::string> threads_after;
  int survivors = 0;
  for (int tries = 0; tries < 100; ++tries) {
    threads_after = ThreadIds();
    survivors = 0;
    for (const std::string& id : started_by_init) survivors += threads_after.count(id) != 0;
    if (survivors == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (survivors > 0 || threads_after.size() > threads_before.size()) {
    violations.push_back(std::to_string(survivors) + " of the threads init started still run " +
                         "after shutdown (" + std::to_string(threads_after.size()) + " threads, " +
                         std::to_string(threads_before.size()) + " before init)");
  }
  for (const std::string& misuse : host.misuses) violations.push_back("host: " + misuse);
  for (const std::string& v : violations) {
    transcript.Line(runner.now(), "VIOLATION", v);
    std::fprintf(stderr, "kerosene-sim: %s\n", v.c_str());
  }
  module.Unload();

  char summary[200];
  std::snprintf(summary, sizeof summary, "%d frames, %d failed expectations, %zu violations",
                runner.frames(), failures, violations.size());
  transcript.Line(runner.now(), "end", summary);
  transcript.Flush();
  std::printf("kerosene-sim: %s; screenshots and transcript in %s\n", summary, out_dir.c_str());
  return failures == 0 && violations.empty() ? 0 : kExitFailed;
}

}  // namespace
}  // namespace kerosene

int main(int argc, char** argv) {
  return kerosene::Main(argc, argv);
}
