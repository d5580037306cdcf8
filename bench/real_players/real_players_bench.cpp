// The worker against a real player through carvox-bridge, on the real test desktop: from a
// change in the player (play, pause, next, made by a D-Bus call to it) to the published
// snapshot showing it, and from a Play posted by the game to the player's own report that it
// plays (its PropertiesChanged signal, read on the bus here). Benchmark thread, the worker
// thread it starts, and the bridge.
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/session_choice.h"
#include "media/worker.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_real_desktop.h"
#include "shared/media_state.h"
#include "support/real_desktop/real_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}

// A private connection to the bus, registered; null when the bus refused it.
DBusConnection* OpenBus(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (connection && !dbus_bus_register(connection, &error)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
  }
  dbus_error_free(&error);
  return connection;
}

void CloseBus(DBusConnection* connection) {
  if (!connection) return;
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// The player's side of the bus: method calls to it and its PropertiesChanged signals, each on a
// connection of its own. A call sent on the connection the watcher thread is blocked reading
// waits inside libdbus for that read to end, which would time libdbus, not the product.
class PlayerBus {
 public:
  PlayerBus(const std::string& address, const std::string& name)
      : name_("org.mpris.MediaPlayer2." + name),
        calls_(OpenBus(address)),
        connection_(OpenBus(address)) {
    if (!connection_) return;
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(connection_,
                       "type='signal',interface='org.freedesktop.DBus.Properties',"
                       "member='PropertiesChanged',path='/org/mpris/MediaPlayer2'",
                       &error);
    dbus_error_free(&error);
  }
  ~PlayerBus() {
    Unwatch();
    CloseBus(connection_);
    CloseBus(calls_);
  }
  bool ok() const { return calls_ != nullptr && connection_ != nullptr; }

  void Call(const char* method) {
    DBusMessage* m = dbus_message_new_method_call(name_.c_str(), "/org/mpris/MediaPlayer2",
                                                  "org.mpris.MediaPlayer2.Player", method);
    dbus_message_set_no_reply(m, TRUE);
    dbus_connection_send(calls_, m, nullptr);
    dbus_connection_flush(calls_);
    dbus_message_unref(m);
  }

  // Reads the bus on a thread of its own from now on, noting when each PropertiesChanged
  // arrives, so the player's own report of a change is timed apart from the snapshot.
  void Watch() {
    stop_.store(false);
    watcher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bench bus");
      while (!stop_.load()) {
        dbus_connection_read_write(connection_, 1);
        while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
          if (dbus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
            std::lock_guard guard(lock_);
            signals_.push_back(Clock::now());
          }
          dbus_message_unref(m);
        }
      }
    });
  }
  // The first signal at or after `from`, waited for (bounded); nullopt when none came.
  std::optional<Clock::time_point> FirstSignalAfter(Clock::time_point from, milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      {
        std::lock_guard guard(lock_);
        for (Clock::time_point t : signals_)
          if (t >= from) return t;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }
  void Unwatch() {
    stop_.store(true);
    if (watcher_.joinable()) watcher_.join();
  }

  // Drops every signal read so far.
  void Drain() {
    while (dbus_connection_read_write(connection_, 0)) {
      DBusMessage* m = dbus_connection_pop_message(connection_);
      if (!m) break;
      dbus_message_unref(m);
    }
  }

  // Waits (bounded) for a PropertiesChanged that sets PlaybackStatus to `status`.
  bool AwaitStatus(const char* status, milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      dbus_connection_read_write(connection_, 5);
      while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
        const bool hit = SetsStatus(m, status);
        dbus_message_unref(m);
        if (hit) return true;
      }
    }
    return false;
  }

 private:
  static bool SetsStatus(DBusMessage* m, const char* status) {
    if (!dbus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged"))
      return false;
    DBusMessageIter args, dict;
    if (!dbus_message_iter_init(m, &args)) return false;
    dbus_message_iter_next(&args);  // the interface name
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) return false;
    dbus_message_iter_recurse(&args, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
      DBusMessageIter entry, variant;
      dbus_message_iter_recurse(&dict, &entry);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &variant);
      if (std::strcmp(key, "PlaybackStatus") != 0 ||
          dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING)
        continue;
      const char* value = nullptr;
      dbus_message_iter_get_basic(&variant, &value);
      return std::strcmp(value, status) == 0;
    }
    return false;
  }

  std::string name_;
  DBusConnection* calls_ = nullptr;       // the method calls to the player
  DBusConnection* connection_ = nullptr;  // its signals, read by the watcher or the caller
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Clock::time_point> signals_;
};

// A monitor of the bus (BecomeMonitor): notes when a Play method call to a player passes, the
// moment the bus hands the request to the player.
class PlayCallMonitor {
 public:
  explicit PlayCallMonitor(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ && dbus_bus_register(connection_, &error)) {
      DBusMessage* m =
          dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
      const char* rule =
          "type='method_call',interface='org.mpris.MediaPlayer2.Player',member='Play'";
      DBusMessageIter args, rules;
      dbus_message_iter_init_append(m, &args);
      dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &rules);
      dbus_message_iter_append_basic(&rules, DBUS_TYPE_STRING, &rule);
      dbus_message_iter_close_container(&args, &rules);
      const dbus_uint32_t flags = 0;
      dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &flags);
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, m, 2000, &error);
      ok_ = reply != nullptr;
      if (reply) dbus_message_unref(reply);
      dbus_message_unref(m);
    }
    dbus_error_free(&error);
    if (ok_) {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "bench monitor");
        while (!stop_.load()) {
          dbus_connection_read_write(connection_, 1);
          while (DBusMessage* m = dbus_connection_pop_message(connection_)) {
            if (dbus_message_is_method_call(m, "org.mpris.MediaPlayer2.Player", "Play")) {
              std::lock_guard guard(lock_);
              calls_.push_back(Clock::now());
            }
            dbus_message_unref(m);
          }
        }
      });
    }
  }
  ~PlayCallMonitor() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (connection_) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool ok() const { return ok_; }
  std::optional<Clock::time_point> FirstCallAfter(Clock::time_point from, milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      {
        std::lock_guard guard(lock_);
        for (Clock::time_point t : calls_)
          if (t >= from) return t;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::nullopt;
  }

 private:
  DBusConnection* connection_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Clock::time_point> calls_;
};

// A real desktop with one mpv on two tracks, and a worker that serves itself from the bridge.
class Scene {
 public:
  Scene() {
    std::string error;
    if (!carvox_test::RealDesktop::Missing().empty()) return;
    desktop_ = carvox_test::RealDesktop::Start(&error);
    if (!desktop_) return;
    const std::string one = desktop_->MakeTrack({.title = "One", .artist = "Band"});
    const std::string two = desktop_->MakeTrack({.title = "Two", .artist = "Band"});
    const pid_t mpv = desktop_->StartPlayer({one, two});
    if (mpv <= 0) return;
    name_ = desktop_->PlayerName(mpv);
    desktop_->ApplyToThisProcess();  // the bridge the worker starts inherits the desktop
    bus_ = std::make_unique<PlayerBus>(desktop_->bus_address(), name_);
    setenv("TMPDIR", desktop_->dir().c_str(), 1);
    carvox::sim::ResetDesktop();
    carvox::sim::UseRealDesktop(true);
    carvox::ResetStopAndCommands();
    carvox::PublishFailure("");
    thread_ = std::thread(carvox::RunMediaWorker);
    ready_ = AwaitSnapshot(
        [](const carvox::MediaSnapshot& s) { return s.status != carvox::SnapshotStatus::kNone; });
  }
  ~Scene() {
    if (thread_.joinable()) {
      carvox::RequestStop();
      thread_.join();
    }
    carvox::sim::UseRealDesktop(false);
    carvox::ResetStopAndCommands();
  }
  bool ready() const { return ready_ && bus_ && bus_->ok(); }
  PlayerBus& bus() { return *bus_; }
  std::string bus_address() const { return desktop_->bus_address(); }

  template <class Check>
  static bool AwaitSnapshot(Check check) {
    const auto end = Clock::now() + milliseconds(5000);
    while (Clock::now() < end) {
      if (check(carvox::ReadSnapshot())) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  std::unique_ptr<carvox_test::RealDesktop> desktop_;
  std::string name_;
  std::unique_ptr<PlayerBus> bus_;
  std::thread thread_;
  bool ready_ = false;
};

// One scene for the whole program: a second desktop after the first one's environment went
// away would start from its leftovers.
Scene& TheScene() {
  static Scene scene;
  return scene;
}

// A change made in the player (play, pause, next track) until the snapshot shows it: timed
// from the player's own signal of the change (what any client of the bus sees first), and,
// as call_*, from the call that asked the player for it.
void BM_PlayerChangeToSnapshot(benchmark::State& state) {
  Scene& scene = TheScene();
  if (!scene.ready()) return state.SkipWithError("no real desktop with a player and the bridge");
  scene.bus().Watch();
  struct Unwatch {
    PlayerBus& bus;
    ~Unwatch() { bus.Unwatch(); }
  } unwatch{scene.bus()};
  std::vector<double> from_call;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pause_ms(100, 600);
  std::vector<double> latencies;
  int step = 0;
  for (auto _ : state) {
    // Somewhere in the worker's 400 ms pace, not in step with it.
    std::this_thread::sleep_for(milliseconds(pause_ms(random)));
    const std::string title = carvox::ReadSnapshot().title;
    const auto start = Clock::now();
    bool seen = false;
    // Play, next, pause, play, previous, pause: the two tracks in turn.
    const int kind = step++ % 6;
    if (kind == 0 || kind == 3) {
      scene.bus().Call("Play");
      seen = Scene::AwaitSnapshot([](const carvox::MediaSnapshot& s) {
        return s.status == carvox::SnapshotStatus::kPlaying;
      });
    } else if (kind == 1 || kind == 4) {
      scene.bus().Call(kind == 1 ? "Next" : "Previous");
      seen = Scene::AwaitSnapshot(
          [&](const carvox::MediaSnapshot& s) { return title != s.title && s.title[0] != 0; });
    } else {
      scene.bus().Call("Pause");
      seen = Scene::AwaitSnapshot([](const carvox::MediaSnapshot& s) {
        return s.status == carvox::SnapshotStatus::kPaused;
      });
    }
    if (!seen) {
      const carvox::MediaSnapshot now = carvox::ReadSnapshot();
      std::fprintf(stderr, "step %d: status %d title %s\n", step - 1, static_cast<int>(now.status),
                   now.title);
      return state.SkipWithError("the snapshot never showed the change");
    }
    const auto shown = Clock::now();
    const std::optional<Clock::time_point> signal =
        scene.bus().FirstSignalAfter(start, milliseconds(2000));
    if (!signal) return state.SkipWithError("the player sent no signal of its change");
    latencies.push_back(
        std::max(0.0, std::chrono::duration<double, std::milli>(shown - *signal).count()));
    from_call.push_back(std::chrono::duration<double, std::milli>(shown - start).count());
  }
  Report(state, latencies);
  state.counters["call_median_ms"] = Percentile(from_call, 0.5);
  state.counters["call_p99_ms"] = Percentile(from_call, 0.99);
}
BENCHMARK(BM_PlayerChangeToSnapshot)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// A Play posted by the game until the bus hands the player its Play call, and, as played_*,
// until the player itself reports that it plays (which adds the player's own time).
void BM_PlayToPlayer(benchmark::State& state) {
  Scene& scene = TheScene();
  if (!scene.ready()) return state.SkipWithError("no real desktop with a player and the bridge");
  PlayCallMonitor monitor(scene.bus_address());
  if (!monitor.ok()) return state.SkipWithError("the bus refused a monitor");
  std::vector<double> played;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> pause_ms(50, 450);
  std::vector<double> latencies;
  for (auto _ : state) {
    scene.bus().Call("Pause");
    if (!Scene::AwaitSnapshot([](const carvox::MediaSnapshot& s) {
          return s.status == carvox::SnapshotStatus::kPaused;
        }))
      return state.SkipWithError("the player did not pause");
    std::this_thread::sleep_for(milliseconds(pause_ms(random)));
    scene.bus().Drain();
    const auto start = Clock::now();
    carvox::PostPlay();
    if (!scene.bus().AwaitStatus("Playing", milliseconds(5000)))
      return state.SkipWithError("the player never played");
    played.push_back(MsSince(start));
    const std::optional<Clock::time_point> call = monitor.FirstCallAfter(start, milliseconds(2000));
    if (!call) return state.SkipWithError("no Play call passed the bus");
    latencies.push_back(std::chrono::duration<double, std::milli>(*call - start).count());
  }
  Report(state, latencies);
  state.counters["played_median_ms"] = Percentile(played, 0.5);
  state.counters["played_p99_ms"] = Percentile(played, 0.99);
}
BENCHMARK(BM_PlayToPlayer)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
