// The module against players nobody here wrote: VLC, Chromium and Firefox ESR (support/
// real_desktop/foreign_players) on the real test desktop, driven by kerosene-sim --desktop real
// through the real carvox-bridge. The scenarios check the module's side; at their "echo do ..."
// lines the test acts on the player or checks its side with playerctl, busctl and pactl.
// Test thread.
//
// Not part of ctest (the browsers are heavy): scripts/foreign-players-check runs it for the
// Linux build and, with CARVOX_REAL_PLAYERS_KEROSENE set to scripts/wine-sim, for the Windows
// build under Wine. A player that is not installed skips, or fails under
// CARVOX_REAL_DESKTOP=required.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "real_players_run.h"
#include "support/program_folder.h"
#include "support/real_desktop/foreign_players.h"
#include "support/real_desktop/real_desktop.h"

namespace carvox_test {
namespace {

using std::chrono::milliseconds;

// The bystander's level: a stream of another program that the slider must leave alone.
constexpr int kBystanderPercent = 55;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The "Playing" item's texts that the transcript shows, in order.
std::vector<std::string> PlayingTexts(const std::string& transcript) {
  std::vector<std::string> texts;
  const std::string key = "  now        Playing \"";
  for (size_t at = transcript.find(key); at != std::string::npos;
       at = transcript.find(key, at + 1)) {
    const size_t start = at + key.size();
    const size_t end = transcript.find('"', start);
    if (end != std::string::npos) texts.push_back(transcript.substr(start, end - start));
  }
  return texts;
}

TrackTags Tagged(const std::string& title, const std::string& artist) {
  TrackTags t;
  t.title = title;
  t.artist = artist;
  t.album = "Harbour Nights";
  t.seconds = 180;
  return t;
}

struct ForeignCase {
  const char* name;
  ForeignKind kind;
  // The app's name in "Playing (...)" and "Paused (...)", in any letter case: the MPRIS
  // Identity's or the bus name's, as the module names an app it does not know.
  std::vector<std::string> labels;
  std::vector<std::string> extra;  // on the player's command line
  int bus_names;                   // the MPRIS names it holds
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
  *out << c.name;
}

const ForeignCase kCases[] = {
    {"vlc", ForeignKind::kVlc, {"VLC"}, {}, 1},
    // Its D-Bus control a second time: the same VLC under org.mpris.MediaPlayer2.vlc and
    // .vlc.instance<pid>, which the module must treat as one player.
    {"vlc_two_names", ForeignKind::kVlc, {"VLC"}, {"--control=dbus"}, 2},
    {"chromium", ForeignKind::kChromium, {"chromium"}, {}, 1},
    {"firefox", ForeignKind::kFirefox, {"Firefox"}, {}, 1},
};

// How many MPRIS names the process holds on the desktop's bus.
int BusNames(RealDesktop& desktop, pid_t pid) {
  const RunResult listed = desktop.Run(
      {"busctl", "--address=" + desktop.bus_address(), "list", "--no-legend", "--no-pager"});
  std::istringstream lines(listed.out);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, owner;
    fields >> name >> owner;
    if (name.rfind("org.mpris.MediaPlayer2.", 0) == 0 && owner == std::to_string(pid)) ++count;
  }
  return count;
}

class ForeignPlayersTest : public ::testing::TestWithParam<ForeignCase> {
 protected:
  void SetUp() override {
    // Orphans (a browser's children once it ends) come to the test, which reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string missing = RealDesktop::Missing();
    if (missing.empty()) missing = ForeignPlayers::Missing(GetParam().kind);
    const char* other = std::getenv("CARVOX_REAL_PLAYERS_KEROSENE");
    if (missing.empty() && (other == nullptr || *other == '\0') &&
        access((ProgramFolder() + "carvox-bridge").c_str(), X_OK) != 0)
      missing = "no carvox-bridge beside " + ProgramFolder();
    if (!missing.empty()) {
      if (RealDesktop::Required()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    std::string error;
    desktop = RealDesktop::Start(&error);
    ASSERT_TRUE(desktop) << error;
    foreign = std::make_unique<ForeignPlayers>(desktop.get());
  }
  void TearDown() override {
    foreign.reset();
    desktop.reset();
  }

  std::string PlayerText(const std::string& field) {
    std::string text = desktop->Run({"playerctl", "-p", name_, "metadata", field}).out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // The volumes of the player's streams in the mixer (a browser plays from a child process).
  std::vector<int> StreamVolumes(pid_t pid) {
    const std::vector<pid_t> family = foreign->Family(pid);
    std::vector<int> volumes;
    for (const SinkInput& s : desktop->SinkInputs())
      if (std::find(family.begin(), family.end(), s.pid) != family.end())
        volumes.push_back(s.volume_percent);
    return volumes;
  }

  // The bystander: silence played by pacat, at its own level.
  void StartBystander() {
    bystander_ = desktop->Spawn({"pacat", "--raw", "/dev/zero"}, "bystander.log");
    ASSERT_GT(bystander_, 0) << desktop->last_error();
    ASSERT_TRUE(RealDesktop::WaitFor([&] {
      for (const SinkInput& s : desktop->SinkInputs()) {
        if (s.pid != bystander_) continue;
        if (s.volume_percent == kBystanderPercent) return true;
        desktop->Run({"pactl", "set-sink-input-volume", std::to_string(s.index),
                      std::to_string(kBystanderPercent) + "%"});
      }
      return false;
    })) << "the bystander's stream did not come up";
  }

  void ExpectStatus(const std::string& status) {
    EXPECT_TRUE(RealDesktop::WaitFor([&] { return desktop->Status(name_) == status; }))
        << KindName(GetParam().kind) << " is " << desktop->Status(name_) << ", not " << status;
  }

  // What the test does when the scenario says "echo do ...".
  void Act(const std::vector<std::string>& w) {
    if (w.size() >= 4 && w[1] == "check-status") {
      ExpectStatus(w[3]);
    } else if (w.size() >= 4 && w[1] == "check-title") {
      std::string title = w[3];
      for (size_t i = 4; i < w.size(); ++i) title += " " + w[i];
      EXPECT_TRUE(RealDesktop::WaitFor([&] { return PlayerText("title") == title; }))
          << KindName(GetParam().kind) << " plays " << PlayerText("title") << ", not " << title;
    } else if (w.size() >= 4 && w[1] == "volume") {
      for (const SinkInput& s : desktop->SinkInputs()) {
        const std::vector<pid_t> family = foreign->Family(pid_);
        if (std::find(family.begin(), family.end(), s.pid) != family.end())
          desktop->Run({"pactl", "set-sink-input-volume", std::to_string(s.index), w[3] + "%"});
      }
    } else if (w.size() >= 4 && w[1] == "check-volume") {
      const int percent = std::stoi(w[3]);
      EXPECT_TRUE(RealDesktop::WaitFor([&] {
        const std::vector<int> volumes = StreamVolumes(pid_);
        return !volumes.empty() &&
               std::all_of(volumes.begin(), volumes.end(), [&](int v) { return v == percent; });
      })) << KindName(GetParam().kind)
          << "'s streams are not at " << percent << "%";
    } else if (w.size() >= 2 && w[1] == "check-bystander") {
      bool seen = false;
      for (const SinkInput& s : desktop->SinkInputs()) {
        if (s.pid != bystander_) continue;
        seen = true;
        EXPECT_EQ(s.volume_percent, kBystanderPercent) << "the slider moved the bystander";
      }
      EXPECT_TRUE(seen) << "the bystander's stream is gone";
    } else if (w.size() >= 3 && w[1] == "quit") {
      EXPECT_TRUE(foreign->Quit(pid_)) << KindName(GetParam().kind) << " did not quit on TERM";
    } else {
      ADD_FAILURE() << "unknown action in the scenario: echo do ...";
    }
  }

  // Runs the scenario file (of tests/real_players/); acts on its "echo do" lines as they come.
  // The transcript, and the exit code in `exit_code`.
  std::string RunScenario(const std::string& file, int* exit_code) {
    return RunRealScenario(
        *desktop, file, ++runs_, std::chrono::seconds(180),
        [&](const std::vector<std::string>& words) { Act(words); }, exit_code);
  }

  std::string ExpectScenarioPasses(const std::string& file) {
    int code = -1;
    const std::string transcript = RunScenario(file, &code);
    EXPECT_EQ(code, 0) << file << ":\n" << transcript;
    return transcript;
  }

  // Every "Playing (X)" and "Paused (X)" names the player by one of the case's labels, in any
  // letter case, and both were shown.
  void ExpectLabels(const std::string& transcript) {
    std::set<std::string> accepted;
    for (const std::string& label : GetParam().labels) accepted.insert(Lower(label));
    bool playing = false, paused = false;
    for (const std::string& text : PlayingTexts(transcript)) {
      const size_t open = text.find(" (");
      if (open == std::string::npos || text.back() != ')') continue;
      const std::string state = text.substr(0, open);
      const std::string app = text.substr(open + 2, text.size() - open - 3);
      EXPECT_TRUE(accepted.count(Lower(app))) << "\"" << text << "\" names another app";
      playing = playing || state == "Playing";
      paused = paused || state == "Paused";
    }
    EXPECT_TRUE(playing && paused) << "the Playing item showed no \"Playing (...)\" and "
                                   << "\"Paused (...)\" pair:\n"
                                   << transcript;
  }

  std::unique_ptr<RealDesktop> desktop;
  std::unique_ptr<ForeignPlayers> foreign;
  pid_t pid_ = 0;
  std::string name_;
  pid_t bystander_ = 0;
  int runs_ = 0;
};

// The whole story on one player: the play rules play and pause it (getting out, a station),
// its title, artist and cover reach the card, the pad's next moves it, the slider sets its
// own streams and no other, and once it quits nothing is left to control.
TEST_P(ForeignPlayersTest, RulesCardNextVolumeAndQuit) {
  pid_ =
      foreign->Start(GetParam().kind,
                     {Tagged("Night Ferry", "Glass Harbour"), Tagged("Salt Road", "Tin Lanterns")},
                     GetParam().extra);
  ASSERT_GT(pid_, 0) << foreign->last_error();
  name_ = foreign->Name(pid_);
  EXPECT_TRUE(RealDesktop::WaitFor([&] {
    return BusNames(*desktop, pid_) == GetParam().bus_names;
  })) << GetParam().name
      << " holds " << BusNames(*desktop, pid_) << " MPRIS names";
  const std::string played = ExpectScenarioPasses("foreign_play.scenario");
  ExpectLabels(played);
  EXPECT_EQ(PlayerText("title"), "Salt Road");

  // Back to the first track, for the second run's start.
  desktop->Command(name_, "Previous");
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return PlayerText("title") == "Night Ferry"; }))
      << "Previous left " << PlayerText("title");
  // A page's next and previous play the track once it has loaded: a Pause before that would
  // be undone by its play.
  ExpectStatus("Playing");
  desktop->Command(name_, "Pause");
  ExpectStatus("Paused");
  StartBystander();
  if (HasFatalFailure()) return;
  ExpectScenarioPasses("foreign_volume_quit.scenario");
  EXPECT_TRUE(foreign->Family(pid_).empty()) << "the player or a child of it outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Players, ForeignPlayersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ForeignCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace carvox_test
