// The module against real players: kerosene-sim --desktop real plays a scenario of
// tests/real_players/ on a real test desktop (a private session bus, PulseAudio with a null
// sink, mpv with mpv-mpris), the module reaching the players through the real carvox-bridge.
// The scenario checks the module's side (Now texts, card, slider); the test acts on the
// players when the scenario says so ("echo do ...") and checks the players' side itself
// with playerctl and pactl. Test thread.
//
// CARVOX_REAL_PLAYERS_KEROSENE, when set, is the command that runs kerosene-sim (words
// separated by spaces; the scenario and the output folder follow), so the same scenarios run
// the Windows build under Wine; by default the kerosene-sim beside this program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat.h"
#include "real_players_run.h"
#include "support/program_folder.h"
#include "support/real_desktop/real_desktop.h"
#include "support/real_desktop/sound_setups.h"
#include "support/tcp_table.h"

namespace carvox_test {
namespace {

using std::chrono::milliseconds;

// Live processes whose environment names this bus (everything started on the test desktop:
// kerosene-sim, under Wine the Wine processes too, the bridge, the players), and their names.
std::vector<std::pair<pid_t, std::string>> DesktopProcesses(const std::string& bus_address) {
  std::vector<std::pair<pid_t, std::string>> found;
  const std::string wanted = "DBUS_SESSION_BUS_ADDRESS=" + bus_address;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::optional<carvox::bridge::ProcStat> stat = carvox::bridge::ReadProcStat(pid);
    if (!stat || stat->state == 'Z') continue;
    const std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    bool ours = false;
    for (size_t at = 0; at < environ.size() && !ours;) {
      const size_t end = environ.find('\0', at);
      ours =
          environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, wanted) == 0;
      at = end == std::string::npos ? environ.size() : end + 1;
    }
    if (ours) found.emplace_back(pid, stat->comm);
  }
  closedir(proc);
  return found;
}

// Ended: gone, or a zombie that the test (the subreaper of orphans) reaps now.
bool Ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid || kill(pid, 0) != 0;
}

// Local addresses of the TCP sockets the process listens on, as /proc/net/tcp{,6} write them.
std::vector<std::string> ListeningAddresses(pid_t pid) {
  std::vector<std::string> listening;
  for (const auto& [inode, socket] : TcpSocketsOf(pid))
    if (socket.state == "0A") listening.push_back(socket.local);
  return listening;
}

// One test's desktop, its numbered players, and the runs of kerosene-sim on it.
class RealPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of a killed kerosene-sim (its bridge) come to us, so the test can see them end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The module finds the bridge beside itself; a build without it has nothing to test.
    const char* other = std::getenv("CARVOX_REAL_PLAYERS_KEROSENE");
    if ((other == nullptr || *other == '\0') &&
        access((ProgramFolder() + "carvox-bridge").c_str(), X_OK) != 0) {
      if (RealDesktop::Required()) FAIL() << "no carvox-bridge beside " << ProgramFolder();
      GTEST_SKIP() << "no carvox-bridge beside " << ProgramFolder();
    }
  }

  // Starts player `number` (from 1) on these tracks, paused.
  void StartPlayer(int number, const std::vector<TrackTags>& tracks,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> files;
    if (tracks_[number].empty()) {
      for (const TrackTags& t : tracks) {
        files.push_back(desktop->MakeTrack(t));
        ASSERT_FALSE(files.back().empty()) << desktop->last_error();
      }
      tracks_[number] = files;
      extra_[number] = extra;
    }
    const pid_t pid = desktop->StartPlayer(tracks_[number], extra_[number]);
    ASSERT_GT(pid, 0) << desktop->last_error();
    pids_[number] = pid;
    names_[number] = desktop->PlayerName(pid);
    ASSERT_FALSE(names_[number].empty());
  }
  // Player `number` on tracks that are already made (and kept) elsewhere.
  void StartPlayerOn(int number, const std::vector<std::string>& files) {
    tracks_[number] = files;
    StartPlayer(number, {});
  }
  std::string Name(int number) { return names_[number]; }
  pid_t Pid(int number) { return pids_[number]; }

  std::string PlayerText(int number, const std::string& field) {
    RunResult r = desktop->Run({"playerctl", "-p", Name(number), "metadata", field});
    std::string text = r.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // The sink inputs of the player's process; their volumes.
  std::vector<int> StreamVolumes(int number) {
    std::vector<int> volumes;
    for (const SinkInput& s : desktop->SinkInputs())
      if (s.pid == Pid(number)) volumes.push_back(s.volume_percent);
    return volumes;
  }

  // What the test does when the scenario says "echo do ...".
  void Act(const std::vector<std::string>& w) {
    if (w.size() >= 3 && (w[1] == "play" || w[1] == "pause" || w[1] == "next")) {
      desktop->Run({"playerctl", "-p", Name(std::stoi(w[2])), w[1]});
    } else if (w.size() >= 3 && w[1] == "quit") {
      desktop->Stop(Pid(std::stoi(w[2])));
    } else if (w.size() >= 3 && w[1] == "start") {
      StartPlayer(std::stoi(w[2]), {});
    } else if (w.size() >= 4 && w[1] == "volume") {
      for (const SinkInput& s : desktop->SinkInputs())
        if (s.pid == Pid(std::stoi(w[2])))
          desktop->Run({"pactl", "set-sink-input-volume", std::to_string(s.index), w[3] + "%"});
    } else if (w.size() >= 4 && w[1] == "check-title") {
      // The echo gives the title's words without their quotes.
      const int n = std::stoi(w[2]);
      std::string title = w[3];
      for (size_t i = 4; i < w.size(); ++i) title += " " + w[i];
      EXPECT_TRUE(RealDesktop::WaitFor([&] { return PlayerText(n, "title") == title; }))
          << "player " << n << " plays " << PlayerText(n, "title") << ", not " << title;
    } else if (w.size() >= 4 && w[1] == "check-volume") {
      const int n = std::stoi(w[2]), percent = std::stoi(w[3]);
      EXPECT_TRUE(RealDesktop::WaitFor([&] {
        const std::vector<int> volumes = StreamVolumes(n);
        return !volumes.empty() &&
               std::all_of(volumes.begin(), volumes.end(), [&](int v) { return v == percent; });
      })) << "player "
          << n << "'s sink input is not at " << percent << "%";
    } else if (w.size() >= 2 && w[1] == "look") {
      Look();
    } else {
      ADD_FAILURE() << "unknown action in the scenario: echo do ...";
    }
  }

  // A look at the running game mid-run: it started one bridge, and nothing on the desktop
  // listens on TCP but on 127.0.0.1 (after the one connection: on nothing at all).
  void Look() {
    bridge_ = 0;
    int bridges = 0;
    for (const auto& [pid, name] : DesktopProcesses(desktop->bus_address())) {
      if (name == "carvox-bridge") bridge_ = pid, ++bridges;
      if (name.rfind("kerosene-sim", 0) == 0) game_ = pid;
      for (const std::string& address : ListeningAddresses(pid))
        EXPECT_EQ(address.substr(0, 8), "0100007F") << name << " listens on " << address;
    }
    EXPECT_EQ(bridges, 1) << "the module starts one bridge";
  }

  // Runs the scenario file (of tests/real_players/) on the desktop; acts on its "echo do"
  // lines as they come. The transcript, and the exit code in `exit_code`.
  std::string RunScenario(const std::string& file, int* exit_code,
                          const std::function<void()>& midway = nullptr) {
    return RunRealScenario(
        *desktop, file, ++runs_, std::chrono::seconds(120),
        [&](const std::vector<std::string>& words) {
          Act(words);
          if (midway) midway();
        },
        exit_code, &kerosene_);
  }

  void ExpectScenarioPasses(const std::string& file) {
    int code = -1;
    const std::string transcript = RunScenario(file, &code);
    EXPECT_EQ(code, 0) << file << ":\n" << transcript;
  }

  std::unique_ptr<RealDesktop> desktop;
  pid_t kerosene_ = 0;
  pid_t bridge_ = 0;
  pid_t game_ = 0;  // kerosene-sim's process (under Wine, kerosene-sim.exe's)

 private:
  std::map<int, pid_t> pids_;
  std::map<int, std::string> names_;
  std::map<int, std::vector<std::string>> tracks_;
  std::map<int, std::vector<std::string>> extra_;
  int runs_ = 0;
};

TrackTags Tagged(const std::string& title, const std::string& artist, int seconds = 240) {
  TrackTags t;
  t.title = title;
  t.artist = artist;
  t.album = "Night Drive";
  t.seconds = seconds;
  return t;
}

// Title, artist and length reach the Now texts and the card, the cover reaches it as a
// texture, and the play rules play and pause the player itself.
TEST_F(RealPlayersTest, PlayRulesPlayAndPauseThePlayerAndItsTrackReachesTheCard) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  StartPlayer(1, {Tagged("Coast Road", "Lio Marsh", 200)});
  ExpectScenarioPasses("play_rules.scenario");
  EXPECT_EQ(desktop->Status(Name(1)), "Paused");  // the scenario's last word: out of the car

  // The same start once more, ending inside the car: the player is left playing.
  ExpectScenarioPasses("play_rules_stay.scenario");
  EXPECT_EQ(desktop->Status(Name(1)), "Playing");
}

// The pad's next and previous move the player's own playlist.
TEST_F(RealPlayersTest, PadNextAndPreviousChangeThePlayersTrack) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  StartPlayer(1, {Tagged("First Light", "Band A"), Tagged("Second Wind", "Band B")});
  ExpectScenarioPasses("pad_tracks.scenario");
  EXPECT_EQ(PlayerText(1, "title"), "Second Wind");  // ends after one more next
}

// The Volume slider sets the player's sink input, and a level set in the sound server reads
// back into the slider; the game's own streams are none of the bridge's business.
TEST_F(RealPlayersTest, VolumeSliderSetsThePlayersSinkInputAndReadsItBack) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  StartPlayer(1, {Tagged("Low Tide", "Band")});
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return !StreamVolumes(1).empty(); }));
  ExpectScenarioPasses("volume.scenario");
  const std::vector<int> volumes = StreamVolumes(1);
  ASSERT_FALSE(volumes.empty());
  for (int v : volumes) EXPECT_EQ(v, 40);  // the slider's last word
}

class RealPlayersOn : public RealPlayersTest, public ::testing::WithParamInterface<SoundSetup> {};
INSTANTIATE_TEST_SUITE_P(SoundServers, RealPlayersOn, ::testing::ValuesIn(kSoundSetups),
                         [](const auto& info) { return std::string(info.param.name); });

// The slider on every sound server: it sets the player's stream, reads a level set in the
// mixer back, and holds a level the user set, under load too: neither a read that predates the
// set nor an echo of the level before it moves the slider back.
TEST_P(RealPlayersOn, VolumeSliderSetsTheStreamAndHoldsTheUsersLevel) {
  CARVOX_START_REAL_DESKTOP_WITH(d, {.sound_server = GetParam().server});
  desktop = std::move(d);
  StartPlayer(1, {Tagged("Low Tide", "Band")}, {GetParam().AoArgument()});
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return !StreamVolumes(1).empty(); }));
  // A native PipeWire stream shows no level until it has played: set one, as the desktop's
  // mixer would, so the run starts from a level the stream really has.
  Act({"do", "volume", "1", "100"});
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return StreamVolumes(1) == std::vector<int>{100}; }));
  ExpectScenarioPasses("volume.scenario");
  EXPECT_EQ(StreamVolumes(1), std::vector<int>{40});

  BusyLoops load;
  for (int round = 0; round < 2; ++round) {
    Act({"do", "volume", "1", "80"});
    ASSERT_TRUE(RealDesktop::WaitFor([&] { return StreamVolumes(1) == std::vector<int>{80}; }));
    ExpectScenarioPasses("volume_hold.scenario");
    EXPECT_EQ(StreamVolumes(1), std::vector<int>{35}) << "round " << round;
  }
}

// A second player that starts playing is followed once the first pauses; a player that quits
// leaves nothing to control, and is found again when it returns.
TEST_F(RealPlayersTest, TheModuleFollowsThePlayerThatPlaysAndOneThatReturns) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  StartPlayer(1, {Tagged("One", "First Band")});
  StartPlayer(2, {Tagged("Two", "Second Band")});
  ExpectScenarioPasses("second_player.scenario");
  EXPECT_EQ(desktop->Status(Name(2)), "Playing");
  EXPECT_EQ(desktop->Status(Name(1)), "Paused");

  ExpectScenarioPasses("quit_return.scenario");
  EXPECT_EQ(desktop->Status(Name(1)), "Paused");
}

// The example scenario of sim/scenarios/real/: the scenario itself acts on two mpv players
// over MPRIS and in the sound server and checks their side; the second player is named with
// its own track from the first moment Carvox follows it. The test checks the end state.
TEST_F(RealPlayersTest, AScenarioActsOnTwoPlayersItselfAndChecksTheirSide) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  StartPlayer(1, {Tagged("One", "First Band")});
  StartPlayer(2, {Tagged("Two", "Second Band")});
  int code = -1;
  const std::string transcript =
      RunScenario("../../sim/scenarios/real/two_players.scenario", &code);
  EXPECT_EQ(code, 0) << transcript;
  // The screenshot's desktop panel: both players as the bus shows them, in their start order.
  const size_t first = transcript.find("desktop    PAUSED mpv \"One\"");
  const size_t second = transcript.find("desktop    PLAYING mpv \"Two\"");
  EXPECT_NE(first, std::string::npos) << transcript;
  EXPECT_NE(second, std::string::npos) << transcript;
  EXPECT_LT(first, second);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return Ended(Pid(2)); })) << "mpv #2 was told to quit";
  EXPECT_EQ(desktop->Status(Name(1)), "Paused");
}

// A player without a cover and without a stream in the mixer: the card has no cover and the
// slider no level, and the rest works.
TEST_F(RealPlayersTest, APlayerWithoutArtOrMixerStream) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  TrackTags bare = Tagged("Bare", "Nobody");
  bare.cover = CoverKind::kNone;
  StartPlayer(1, {bare}, {"--ao=null"});
  ExpectScenarioPasses("bare_player.scenario");
  EXPECT_TRUE(StreamVolumes(1).empty());
}

// A cover kept in /tmp, outside the desktop's folder, as Chromium and Audacious keep theirs:
// it reaches the card. Under Wine 10 the bridge runs in a root that shares /tmp, as Steam's
// container does; without that the cover is "No such file or directory" to it.
TEST_F(RealPlayersTest, ACoverKeptInTmpReachesTheCard) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  const std::string made = desktop->MakeTrack(Tagged("Tmp Lane", "Cover Band", 200));
  ASSERT_FALSE(made.empty()) << desktop->last_error();
  std::string folder = "/tmp/carvox-cover.XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove{folder};
  namespace fs = std::filesystem;
  const fs::path from(made);
  const std::string track = folder + "/" + from.filename().string();
  ASSERT_TRUE(fs::copy_file(from, track));
  ASSERT_TRUE(fs::copy_file(from.parent_path() / "cover.png", folder + "/cover.png"));
  StartPlayerOn(1, {track});
  ASSERT_NE(PlayerText(1, "mpris:artUrl").find(folder + "/cover.png"), std::string::npos)
      << PlayerText(1, "mpris:artUrl");
  ExpectScenarioPasses("cover_in_tmp.scenario");
}

// The bridge is the module's: it listens on nothing, ends with the module's shutdown, and ends
// when the game dies without one.
TEST_F(RealPlayersTest, TheBridgeEndsWithTheModuleOrTheGame) {
  CARVOX_START_REAL_DESKTOP(d);
  desktop = std::move(d);
  StartPlayer(1, {Tagged("Short", "Band")});
  ExpectScenarioPasses("look.scenario");
  ASSERT_GT(bridge_, 0);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return Ended(bridge_); }))
      << "carvox-bridge still runs after the module shut down";

  // The game dies mid-run, with no shutdown: its bridge ends by itself.
  int code = -1;
  pid_t bridge = 0;
  RunScenario("look_long.scenario", &code, [&] {
    bridge = bridge_;
    ASSERT_GT(game_, 0);
    kill(game_, SIGKILL);
  });
  ASSERT_GT(bridge, 0);
  EXPECT_TRUE(RealDesktop::WaitFor([&] { return Ended(bridge); }, milliseconds(10000)))
      << "carvox-bridge still runs after the game died";
}

}  // namespace
}  // namespace carvox_test
