// Shows under Wine that no code of Carvox.asi runs after kerosene_addon_shutdown: the worker
// is left waiting on a media-session request that never completes on its own, the host shuts
// the addon down and unloads it, and the simulated desktop (registered by scripts/wine-prefix)
// counts every call it would have made into the unloaded module's image. Also measures the
// shutdown with that operation pending, and shows that a pinned module no longer waits and
// that a shutdown while every synchronous call is slow returns at its bound. First, as a baseline,
// the module drives the desktop through the same calls. Main thread (host and game); the module's
// worker beside it. Exit code 0 when every check holds; each check prints one line.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "addon/lifecycle.h"
#include "platform/host_api.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "platform/sim/windows/sim_windows_face.h"
#include "probe_checks.h"
#include "support/fake_host.h"

namespace {

namespace sim = carvox::sim;
using carvox::platform::HostApi;

using carvox_probe::BesideThisProgram;
using carvox_probe::Check;
using carvox_probe::failures;

// Polls for a condition that another thread brings about, with a bound.
bool Eventually(const std::function<bool()>& condition, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(2);
  }
  return true;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Addon {
  HMODULE module = nullptr;
  int (*init)(HostApi*) = nullptr;
  void (*shutdown)() = nullptr;
};

// GetProcAddress gives a generic function pointer; the exports' real types are the host's.
template <class Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Loads and starts the addon, and waits until its worker awaits the request that hangs.
bool StartWithAPendingRequest(Addon& addon, carvox_test::FakeHost& host) {
  sim::ResetDesktop();
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kHang});
  addon.module = LoadLibraryW(BesideThisProgram(L"Carvox.asi").c_str());
  if (addon.module == nullptr) return false;
  addon.init = Export<int (*)(HostApi*)>(addon.module, "kerosene_addon_init");
  addon.shutdown = Export<void (*)()>(addon.module, "kerosene_addon_shutdown");
  if (addon.init == nullptr || addon.shutdown == nullptr) return false;
  if (addon.init(host.api()) != 0) return false;
  return Eventually([] { return sim::HeldHandlers() == 1; });
}

bool Loaded() {
  return GetModuleHandleW(L"Carvox.asi") != nullptr;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

int main() {
  // The desktop must be the registered one: the module reaches it only through the system.
  Check(GetModuleHandleW(L"simdesktop.dll") != nullptr, "simdesktop.dll is in the process");

  // 0. Through its own calls into the system, the module finds the desktop's media app,
  //    shows it on its page and carries a Play from the menu to it.
  {
    sim::ResetDesktop();
    int app = sim::AddMediaApp(u"Spotify.exe", {{u"Gr\u00fcne Welle", u"Kai", 200000, {}}});
    Addon addon;
    carvox_test::FakeHost host;
    addon.module = LoadLibraryW(BesideThisProgram(L"Carvox.asi").c_str());
    if (addon.module == nullptr) return 1;
    addon.init = Export<int (*)(HostApi*)>(addon.module, "kerosene_addon_init");
    addon.shutdown = Export<void (*)()>(addon.module, "kerosene_addon_shutdown");
    if (addon.init == nullptr || addon.shutdown == nullptr || addon.init(host.api()) != 0) return 1;
    auto frames_until = [&host](const std::function<bool()>& condition) {
      return Eventually([&] {
        host.Frame(1.0 / 60.0);
        return condition();
      });
    };
    bool shown = frames_until([&host] { return host.InfoText("Playing") == "Paused (Spotify)"; });
    Check(shown, "Now / Playing reads \"" + host.InfoText("Playing") + "\"");
    Check(host.InfoText("Title") == "Kai - Gr\xc3\xbcne Welle",
          "Now / Title reads \"" + host.InfoText("Title") + "\"");
    host.Press("Play / Pause");
    Check(frames_until(
              [app] { return sim::PlaybackStatusOf(app) == carvox::platform::kPlaybackPlaying; }),
          "\"Play / Pause\" reaches the app through TryPlayAsync");
    std::vector<sim::MediaRequest> requests = sim::Requests();
    Check(requests.size() == 1 && requests[0].command == "play" && requests[0].accepted,
          "the app was asked once, to play");
    bool playing =
        frames_until([&host] { return host.InfoText("Playing") == "Playing (Spotify)"; });
    Check(playing, "Now / Playing reads \"" + host.InfoText("Playing") + "\"");
    Check(sim::EventSubscriptionCount() == 5,
          "the worker listens to the manager's 2 and the session's 3 change events (" +
              std::to_string(sim::EventSubscriptionCount()) + ")");
    const int delivered = sim::EventsDelivered();
    sim::SetPlaybackStatus(app, 5);  // paused in the app itself
    Check(frames_until([&host] { return host.InfoText("Playing") == "Paused (Spotify)"; }),
          "a pause made in the app reaches Now / Playing");
    Check(sim::FlushEvents() && sim::EventsDelivered() > delivered,
          "the app's change events reached the module's handlers through the face");
    addon.shutdown();
    Check(sim::EventSubscriptionCount() == 0 && sim::HeldHandlers() == 0,
          "shutdown returned with every event handler removed and released");
    FreeLibrary(addon.module);
    Check(!Loaded() && sim::HeldHandlers() == 0, "shut down and unloaded, no handler held");
    sim::SetPlaybackStatus(app, 4);
    sim::AddMediaApp(u"Vlc", {});
    Check(sim::FlushEvents() && sim::CallsIntoUnloadedModules() == 0,
          "changes after the unload call nothing of the module's");
  }

  // 1. The system ends the cancelled operation at once, as Windows does. Several runs, for
  //    the shutdown time.
  constexpr int kRuns = 5;
  std::vector<double> prompt;
  for (int run = 0; run < kRuns; ++run) {
    Addon addon;
    carvox_test::FakeHost host;
    bool started = StartWithAPendingRequest(addon, host);
    Check(started, "run " + std::to_string(run + 1) + ": the worker awaits a request that hangs");
    if (!started) return 1;
    auto before = std::chrono::steady_clock::now();
    addon.shutdown();
    prompt.push_back(MillisecondsSince(before));
    Check(sim::HeldHandlers() == 0, "  shutdown returned with no handler held by the system");
    FreeLibrary(addon.module);
    Check(!Loaded(), "  the host's FreeLibrary unloads the module");
  }
  Check(sim::CallsIntoUnloadedModules() == 0,
        "no call into the unloaded module after prompt cancels");
  std::printf(
      "shutdown with an operation pending, cancel ended at once: median %s of %d runs"
      " (%s .. %s)\n",
      Ms(Median(prompt)).c_str(), kRuns,
      Ms(*std::min_element(prompt.begin(), prompt.end())).c_str(),
      Ms(*std::max_element(prompt.begin(), prompt.end())).c_str());

  // 2. The system completes the operation only after shutdown has begun: the cancel is held
  //    and delivered only once shutdown has returned, or after a second if it has not. A
  //    shutdown that did not wait for the handler returns first, the host unloads the module,
  //    and the delivery then finds the handler's code gone.
  {
    Addon addon;
    carvox_test::FakeHost host;
    bool started = StartWithAPendingRequest(addon, host);
    Check(started, "late completion: the worker awaits a request that hangs");
    if (!started) return 1;
    sim::HoldCancels(true);
    std::atomic<bool> returned{false};
    auto before = std::chrono::steady_clock::now();
    std::thread host_thread([&addon, &returned] {
      addon.shutdown();
      returned = true;
    });
    Check(Eventually([] { return sim::HeldCancels() == 1; }), "  the worker's cancel is held");
    bool early = Eventually([&returned] { return returned.load(); }, 1);
    Check(!early, "  shutdown waits while the system still holds the handler");
    if (early) FreeLibrary(addon.module);  // what the host does next
    sim::HoldCancels(false);
    host_thread.join();
    double took = MillisecondsSince(before);
    Check(sim::HeldHandlers() == 0, "  shutdown returned after the system released the handler");
    if (!early) FreeLibrary(addon.module);
    Check(!Loaded(), "  the module is unloaded");
    Check(sim::CallsIntoUnloadedModules() == 0,
          "  no call into the unloaded module (shutdown took " + Ms(took) + ")");
  }

  // 3. The system keeps the handler past shutdown's bound: the module stays loaded, so the
  //    late Invoke and Release still find its code. Last, since the module is then pinned.
  {
    Addon addon;
    carvox_test::FakeHost host;
    bool started = StartWithAPendingRequest(addon, host);
    Check(started, "kept handler: the worker awaits a request that hangs");
    if (!started) return 1;
    sim::HoldCancels(true);
    auto before = std::chrono::steady_clock::now();
    addon.shutdown();
    double took = MillisecondsSince(before);
    Check(sim::HeldHandlers() == 1,
          "  shutdown returned at its bound (" + Ms(took) + ") with the handler still held");
    FreeLibrary(addon.module);
    Check(Loaded(), "  the module stays loaded after the host's FreeLibrary");
    sim::HoldCancels(false);
    Check(sim::HeldHandlers() == 0, "  the late completion ran and released the handler");
    Check(sim::CallsIntoUnloadedModules() == 0, "  no call into an unloaded module");
  }

  // 4. Once pinned, a later shutdown does not wait for the system's handlers again: the module
  //    cannot be unmapped under them any more.
  {
    Addon addon;
    carvox_test::FakeHost host;
    bool started = StartWithAPendingRequest(addon, host);
    Check(started, "pinned: the worker awaits a request that hangs");
    if (!started) return 1;
    sim::HoldCancels(true);
    auto before = std::chrono::steady_clock::now();
    addon.shutdown();
    double took = MillisecondsSince(before);
    // Waiting would take the whole 2 s bound.
    Check(took < 2000 && sim::HeldHandlers() == 1,
          "  shutdown returned without waiting for the held handler (" + Ms(took) + ")");
    FreeLibrary(addon.module);
    sim::HoldCancels(false);
    Check(Eventually([] { return sim::HeldHandlers() == 0; }),
          "  the late completion ran and released the handler");
    Check(Loaded() && sim::CallsIntoUnloadedModules() == 0, "  still loaded, no call lost");
  }

  // 5. Every synchronous call of the desktop answers 8 s late, with the worker inside one at
  //    shutdown: the shutdown returns at its bound and leaves the worker to end on its own; an
  //    init meanwhile says it cannot start, and one after the worker ended starts afresh.
  {
    // Past the shutdown's bound and the next init's wait, with as much again to spare.
    constexpr uint32_t kSlowMs = 4 * carvox::kWorkerStopBoundMs;
    sim::ResetDesktop();
    sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {}}});
    for (std::string_view name : sim::kCallNames) {
      if (!name.ends_with("Async"))
        sim::InjectFault(name, {.kind = sim::FaultKind::kSlow, .times = -1, .delay_ms = kSlowMs});
    }
    auto sync_calls = [] {
      int total = 0;
      for (std::string_view name : sim::kCallNames)
        if (!name.ends_with("Async")) total += sim::CallCount(name);
      return total;
    };
    Addon addon;
    carvox_test::FakeHost host;
    addon.module = LoadLibraryW(BesideThisProgram(L"Carvox.asi").c_str());
    if (addon.module == nullptr) return 1;
    addon.init = Export<int (*)(HostApi*)>(addon.module, "kerosene_addon_init");
    addon.shutdown = Export<void (*)()>(addon.module, "kerosene_addon_shutdown");
    if (addon.init == nullptr || addon.shutdown == nullptr || addon.init(host.api()) != 0) return 1;
    Check(Eventually([&] { return sync_calls() > 0; }), "slow calls: the worker is in one");
    auto before = std::chrono::steady_clock::now();
    addon.shutdown();
    double took = MillisecondsSince(before);
    Check(took < kSlowMs,
          "  shutdown returned at its bound, before the slow call (" + Ms(took) + ")");
    sim::ClearFaults();
    carvox_test::FakeHost early;
    Check(addon.init(early.api()) == carvox::kInitFailed &&
              std::count(early.logs.begin(), early.logs.end(),
                         "carvox: the last media worker is still stopping, media control stays "
                         "off") == 1,
          "  an init while the worker still ends says it cannot start");
    // The module keeps the host it was given: each try has one of its own, alive to the end.
    std::vector<std::unique_ptr<carvox_test::FakeHost>> tries;
    Check(Eventually([&] {
            tries.push_back(std::make_unique<carvox_test::FakeHost>());
            return addon.init(tries.back()->api()) == 0;
          }),
          "  an init once the worker has ended starts a fresh one");
    addon.shutdown();
    FreeLibrary(addon.module);
    Check(Loaded() && sim::CallsIntoUnloadedModules() == 0,
          "  no crash, no call into an unloaded module");
  }

  std::printf("%s\n", failures == 0 ? "unload probe passed" : "unload probe FAILED");
  return failures == 0 ? 0 : 1;
}
