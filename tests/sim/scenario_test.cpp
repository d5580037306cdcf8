// Scenario tests: run kerosene-sim on the built-in drive, on the rule scenarios and on bad
// input, and check its exit code, transcript, messages and screenshots. Test thread.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carvox_version.h"

namespace {

namespace fs = std::filesystem;

struct SimRun {
  int exit_code = -1;
  std::string out;  // stdout
  std::string err;  // stderr
  std::string transcript;
  fs::path dir;
};

// Plain files only: a device in the place of a file (/dev/full) would read forever.
std::string ReadAll(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path RunsDir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") /
         ("kerosene-sim-test-" + std::to_string(getpid()));
}

// The runs' folders stay for a look only when something failed.
class RemoveRunsWhenAllPassed : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    if (!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(RunsDir(), ec);
  }
};
const ::testing::Environment* const remove_runs =
    ::testing::AddGlobalTestEnvironment(new RemoveRunsWhenAllPassed);

// A folder of the test's own under the build's temp space, empty at the start.
fs::path FreshDir(const std::string& name) {
  fs::path dir = RunsDir() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

enum class Console {
  kQuiet,   // --quiet, stdout and stderr apart
  kMerged,  // the console as a user sees it: transcript and messages in one stream, in `out`
};

// prepare, when given, sees the output folder before the run starts.
SimRun RunSim(const std::string& name, const std::string& arguments,
              const std::function<void(const fs::path&)>& prepare = nullptr,
              Console console = Console::kQuiet) {
  SimRun run;
  run.dir = FreshDir(name);
  const fs::path out = run.dir / "out";
  if (prepare) {
    fs::create_directories(out);
    prepare(out);
  }
  const std::string streams = console == Console::kQuiet
                                  ? " --quiet >'" + (run.dir / "stdout").string() + "' 2>'" +
                                        (run.dir / "stderr").string() + "'"
                                  : " >'" + (run.dir / "stdout").string() + "' 2>&1";
  const std::string command =
      std::string(KEROSENE_SIM) + " " + arguments + " --out '" + out.string() + "'" + streams;
  int status = std::system(command.c_str());
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadAll(run.dir / "stdout");
  run.err = ReadAll(run.dir / "stderr");
  run.transcript = ReadAll(out / "transcript.txt");
  return run;
}

SimRun RunScenarioText(const std::string& name, const std::string& text,
                       const std::function<void(const fs::path&)>& prepare = nullptr,
                       Console console = Console::kQuiet) {
  fs::path dir = FreshDir(name + "-file");
  std::ofstream(dir / "bad.scenario") << text;
  return RunSim(name, "'" + (dir / "bad.scenario").string() + "'", prepare, console);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Transcript lines are "   TIME  KIND       DETAIL"; this finds a kind and its detail.
int CountLines(const std::string& transcript, const std::string& kind, const std::string& detail) {
  int count = 0;
  std::istringstream lines(transcript);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    at = line.find("  ", at);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + 2);
    if (rest.compare(0, kind.size(), kind) != 0) continue;
    std::string tail = rest.substr(kind.size());
    size_t text = tail.find_first_not_of(' ');
    if (text != std::string::npos && tail.substr(text) == detail) ++count;
  }
  return count;
}

int CountKind(const std::string& transcript, const std::string& kind) {
  int count = 0;
  std::istringstream lines(transcript);
  std::string line;
  while (std::getline(lines, line)) count += line.find("  " + kind + " ") != std::string::npos;
  return count;
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

bool ReadPicture(const fs::path& path, Picture* picture) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  png.format = PNG_FORMAT_RGBA;
  picture->rgba.resize(PNG_IMAGE_SIZE(png));
  picture->width = static_cast<int>(png.width);
  picture->height = static_cast<int>(png.height);
  return png_image_finish_read(&png, nullptr, picture->rgba.data(), 0, nullptr) != 0;
}

// Each screenshot of the drive must say its moment from the picture alone: the car or the
// player on foot, the radio display, the blocked input, and on the desktop's side whether
// the music app plays; never two alike.
void ExpectEachScreenshotShowsTheGameState(const fs::path& out) {
  struct Shot {
    const char* file;
    bool in_car;
    bool blocked;
    bool music_plays;
  } shots[] = {
      {"01-in-the-car.png", true, false, false},
      {"02-playing.png", true, false, true},
      {"03-next-track.png", true, false, true},
      {"04-paused-by-pad.png", true, true, false},
      {"05-tuned-to-a-station.png", true, false, false},
      {"06-on-foot.png", false, false, false},
  };
  // The desktop's panel sits top left: a row per app in the order they opened, each led by
  // its state's sign, a green play triangle or amber pause bars, whose middle is here.
  auto sign = [](const Picture& p, int row) {
    const uint8_t* c = p.At(54, 97 + 60 * row);
    const bool green = c[1] > 200 && c[0] < 160 && c[2] > 160;
    const bool amber = c[0] > 200 && c[1] > 160 && c[2] < 120;
    return green ? "playing" : amber ? "paused" : "neither";
  };
  std::vector<Picture> pictures;
  for (const Shot& shot : shots) {
    Picture picture;
    ASSERT_TRUE(ReadPicture(out / shot.file, &picture)) << shot.file;
    ASSERT_EQ(picture.width, 1920) << shot.file;
    // The car's body, low in the middle of the road: red in a car, road grey on foot.
    const uint8_t* body = picture.At(960, 920);
    EXPECT_EQ(body[0] > body[1] + 60, shot.in_car) << shot.file;
    // The badge of the display in the bottom-left corner.
    const uint8_t* badge = picture.At(60, 1030);
    EXPECT_EQ(badge[0] > 150 && badge[1] < 100, shot.blocked) << shot.file;
    EXPECT_STREQ(sign(picture, 0), shot.music_plays ? "playing" : "paused")
        << shot.file << ": the music app";
    EXPECT_STREQ(sign(picture, 1), "playing") << shot.file << ": the game's own session";
    pictures.push_back(std::move(picture));
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (size_t j = i + 1; j < pictures.size(); ++j) {
      EXPECT_NE(pictures[i].rgba, pictures[j].rgba) << shots[i].file << " and " << shots[j].file;
    }
  }
  // Station 4 and station 7 without a card: only the radio display tells them apart.
  auto display = [](const Picture& p) {
    std::vector<uint8_t> bytes;
    for (int y = 950; y < 1052; ++y) {
      bytes.insert(bytes.end(), p.At(28, y), p.At(358, y));
    }
    return bytes;
  };
  EXPECT_NE(display(pictures[0]), display(pictures[4]));
  EXPECT_EQ(display(pictures[1]), display(pictures[2])) << "both read RADIO OFF";
}

// The built-in drive takes about sixteen seconds of real time, so one run serves all of its
// checks.
TEST(DefaultScenario, TellsTheStoryInItsTranscriptAndScreenshots) {
  const SimRun run = RunSim("default", "");
  const std::string& t = run.transcript;
  {
    SCOPED_TRACE("the run");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(t.find("0 failed expectations, 0 violations"), std::string::npos) << t;
    EXPECT_EQ(t.find("FAILED"), std::string::npos) << t;
    EXPECT_EQ(t.find("VIOLATION"), std::string::npos) << t;
    // Every expect step of the drive reached its "ok".
    EXPECT_GE(CountKind(t, "ok"), 30) << t;
  }
  {
    SCOPED_TRACE("requests and the rules line");
    EXPECT_EQ(CountLines(t, "log", "\"carvox: playing rules met\""), 1) << t;
    // Radio off plays, the pad pauses and plays again, tuning to a station pauses.
    EXPECT_EQ(CountLines(t, "request", "spotify play"), 2) << t;
    EXPECT_EQ(CountLines(t, "request", "spotify pause"), 2) << t;
    EXPECT_EQ(CountLines(t, "request", "spotify next"), 1) << t;
    EXPECT_EQ(CountLines(t, "request", "game play") + CountLines(t, "request", "game pause"), 0);
  }
  struct Line {
    const char* name;
    const char* kind;
    const char* detail;
  } lines[] = {
      {"playing", "now", "Playing \"Playing (Spotify)\""},
      {"paused", "now", "Playing \"Paused (Spotify)\""},
      {"first title", "now", "Title \"Nadia Vel - Blue Hour\""},
      {"app's own track change", "now", "Title \"Nadia Vel - Second Wind\""},
      {"pad next", "now", "Title \"Marten Oly - Low Tide\""},
      {"radio off", "now", "Radio \"Radio off (station 255)\""},
      {"station", "now", "Radio \"Station 7\""},
      {"on foot", "now", "Radio \"On foot\""},
      {"slider follows the mixer", "slider", "Volume 80 (set by the addon)"},
      {"user moves the slider", "slider", "Volume 50 (moved by the user)"},
  };
  for (const Line& line : lines) {
    EXPECT_GE(CountLines(t, line.kind, line.detail), 1)
        << line.name << ": " << line.kind << " " << line.detail;
  }
  // The card at Top right on 1920 x 1080 covers x 1512..1892, y 28..140. The sky is a
  // vertical gradient, so the same row in the middle shows what is there without a card.
  struct Shot {
    const char* file;
    bool card;
  } shots[] = {
      {"01-in-the-car.png", false},   {"02-playing.png", true},
      {"04-paused-by-pad.png", true}, {"05-tuned-to-a-station.png", false},
      {"06-on-foot.png", false},
  };
  for (const Shot& shot : shots) {
    Picture picture;
    ASSERT_TRUE(ReadPicture(run.dir / "out" / shot.file, &picture)) << shot.file;
    ASSERT_EQ(picture.width, 1920) << shot.file;
    ASSERT_EQ(picture.height, 1080) << shot.file;
    const uint8_t* p = picture.At(1880, 130);
    const uint8_t* sky = picture.At(960, 130);
    int difference = std::abs(p[0] - sky[0]) + std::abs(p[1] - sky[1]) + std::abs(p[2] - sky[2]);
    EXPECT_EQ(difference > 60, shot.card) << shot.file << ": difference " << difference;
  }
  {
    SCOPED_TRACE("the game's state in the pictures");
    ExpectEachScreenshotShowsTheGameState(run.dir / "out");
  }
}

// The desktop's panel never covers the card: with the card top left it takes the top right.
TEST(Screenshots, TheDesktopPanelMakesWayForTheCard) {
  SimRun run = RunScenarioText("panel-moves",
                               "track a \"Some Song\" \"Someone\" 100 pattern\n"
                               "app a open \"Tunes.exe\"\n"
                               "menu Position \"Top left\"\n"
                               "wait 0.5\n"
                               "expect within 2 card shown\n"
                               "screenshot card-top-left\n");
  ASSERT_EQ(run.exit_code, 0) << run.err << run.transcript;
  Picture picture;
  ASSERT_TRUE(ReadPicture(run.dir / "out" / "card-top-left.png", &picture));
  auto amber = [&](int x, int y) {
    const uint8_t* c = picture.At(x, y);
    return c[0] > 200 && c[1] > 160 && c[2] < 120;
  };
  // The paused app's sign: top right now (the panel is 440 wide, 28 from the edge).
  EXPECT_TRUE(amber(1920 - 28 - 440 + 26, 97));
  EXPECT_FALSE(amber(54, 97)) << "the panel drew over the card";
}

// An undecodable thumbnail: the addon hands out the raw file, which makes no texture, so the
// card shows its placeholder (a flat light square) where the cover goes, not a hole.
TEST(RuleScenarios, AThumbnailNothingCanDecodeShowsThePlaceholder) {
  SimRun run = RunSim("corrupt", std::string("'") + KEROSENE_SCENARIOS + "corrupt_cover.scenario'");
  EXPECT_EQ(run.exit_code, 0) << run.err << run.transcript;
  int failed_textures = 0;
  for (const std::string& line : Lines(run.transcript)) {
    failed_textures += line.find("  texture    none for ") != std::string::npos &&
                       line.find("/Carvox/art-") != std::string::npos;
  }
  EXPECT_GE(failed_textures, 1) << run.transcript;
  Picture picture;
  ASSERT_TRUE(ReadPicture(run.dir / "out" / "corrupt-cover.png", &picture));
  // The card at Top right on 1920 x 1080 spans x 1512..1892, y 28..140; the cover square
  // x 1524..1612, y 40..128, with plain card below it.
  const uint8_t* cover = picture.At(1568, 84);
  const uint8_t* corner = picture.At(1540, 56);
  const uint8_t* card = picture.At(1568, 134);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(cover[c] - card[c], 8) << "channel " << c << ": no placeholder over the card";
    EXPECT_LE(cover[c] - card[c], 40) << "channel " << c;
    EXPECT_EQ(cover[c], corner[c]) << "channel " << c << ": the placeholder is flat";
  }
}

// Each rule scenario carries its own expectations; the transcript must show the story too.
TEST(RuleScenarios, PlayAndPauseByThePlayOnSetting) {
  struct Case {
    const char* file;
    const char* app;
    int plays;
    int pauses;
    int rules_met;
  } cases[] = {
      {"any_vehicle.scenario", "tunes", 1, 1, 1},   {"on_demand.scenario", "spotify", 1, 1, 1},
      {"button_only.scenario", "spotify", 1, 1, 0}, {"nothing_open.scenario", "fast", 1, 0, 1},
      {"slow_app.scenario", "spotify", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SimRun run = RunSim(c.file, std::string("'") + KEROSENE_SCENARIOS + c.file + "'");
    EXPECT_EQ(run.exit_code, 0) << c.file << "\n" << run.err;
    EXPECT_EQ(CountLines(run.transcript, "request", std::string(c.app) + " play"), c.plays)
        << c.file;
    EXPECT_EQ(CountLines(run.transcript, "request", std::string(c.app) + " pause"), c.pauses)
        << c.file;
    EXPECT_EQ(CountLines(run.transcript, "log", "\"carvox: playing rules met\""), c.rules_met)
        << c.file;
  }
}

// A reply built before the player's or the rules' action never undoes it; each scenario
// carries its own expectations, and the transcript shows the requests that made the story.
TEST(StaleReplyScenarios, NoSnapshotBuiltBeforeAnActionUndoesIt) {
  struct Case {
    const char* file;
    int plays;
    int pauses;
  } cases[] = {
      {"volume_up_after_slider.scenario", 0, 0},
      {"out_while_art_hangs.scenario", 1, 1},
      {"late_pause_answer.scenario", 2, 1},
  };
  for (const Case& c : cases) {
    SimRun run = RunSim(c.file, std::string("'") + KEROSENE_SCENARIOS + c.file + "'");
    EXPECT_EQ(run.exit_code, 0) << c.file << "\n" << run.err;
    EXPECT_EQ(CountLines(run.transcript, "request", "spotify play"), c.plays) << c.file;
    EXPECT_EQ(CountLines(run.transcript, "request", "spotify pause"), c.pauses) << c.file;
  }
}

// Changes made in the app reach the Now texts promptly while it reports them, and through the
// polling once its events have stopped; each scenario carries its own time limits.
TEST(EventScenarios, AppChangesReachTheNowTextsWithAndWithoutEvents) {
  for (const char* file : {"app_change_prompt.scenario", "events_stopped.scenario"}) {
    SimRun run = RunSim(file, std::string("'") + KEROSENE_SCENARIOS + file + "'");
    EXPECT_EQ(run.exit_code, 0) << file << "\n" << run.err;
    EXPECT_GE(CountLines(run.transcript, "now", "Title \"Lio Marsh - Night Drive\""), 1) << file;
    EXPECT_EQ(CountKind(run.transcript, "request"), 0)
        << file << ": the changes were the app's own";
  }
}

// Another session of one app (a second player, a reopened app with a new track), with its
// events and without: the scenario holds the Now texts and the card to the same frame; here,
// no frame shows the new session's status beside an earlier session's title.
TEST(EventScenarios, ANewSessionsStatusAndTextsArriveTogether) {
  SimRun run =
      RunSim("session-change", std::string("'") + KEROSENE_SCENARIOS + "session_change.scenario'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Up to the car, each change of the Playing text to a session is one of session: a Title
  // line is stamped with the same moment.
  std::vector<std::string> playing_at;
  std::set<std::string> title_at;
  for (const std::string& line : Lines(run.transcript)) {
    if (line.find("In the car") != std::string::npos) break;
    std::istringstream words(line);
    std::string time, kind, label;
    words >> time >> kind >> label;
    if (kind != "now") continue;
    if (label == "Playing" && line.find("(NiceTunes)") != std::string::npos)
      playing_at.push_back(time);
    if (label == "Title") title_at.insert(time);
  }
  EXPECT_EQ(playing_at.size(), 6u) << run.transcript;
  for (const std::string& at : playing_at)
    EXPECT_EQ(title_at.count(at), 1u) << "no Title beside the Playing text at " << at;
  EXPECT_EQ(CountLines(run.transcript, "now", "Title \"Lio Marsh - Coast Road\""), 1)
      << "the reopened app shows its new track at once, never its old one again";
}

TEST(RuleScenarios, NothingOpenGivesOneNoticeAnEpisode) {
  SimRun run = RunSim("nothing", std::string("'") + KEROSENE_SCENARIOS + "nothing_open.scenario'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(CountLines(run.transcript, "notice",
                       "\"Carvox: open Spotify, Spotifast or a video and I'll play it.\""),
            1)
      << run.transcript;
  EXPECT_EQ(CountLines(run.transcript, "now", "Playing \"Nothing to control\""), 1);
}

// Once the only app has quit, the Volume items tell the player as Play / Pause does and
// neither move the slider nor leave a request for the app that opens next.
TEST(RuleScenarios, VolumeWithNothingOpenSaysSoAndLeavesTheSlider) {
  SimRun run = RunSim("volume-nothing",
                      std::string("'") + KEROSENE_SCENARIOS + "volume_nothing_open.scenario'");
  EXPECT_EQ(run.exit_code, 0) << run.err << run.transcript;
  EXPECT_EQ(CountLines(run.transcript, "slider", "Volume 50 (set by the addon)"), 1);
  EXPECT_EQ(CountLines(run.transcript, "slider", "Volume 60 (set by the addon)"), 1)
      << "the one Volume Up made while the app was open";
}

TEST(ScenarioExpectations, AFailedExpectationNamesItsLineAndFailsTheRun) {
  SimRun run = RunScenarioText("unmet", "wait 0.5\n\nexpect now Playing \"Playing (Nobody)\"\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("bad.scenario:3: expectation failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Playing shows \"Nothing to control\""), std::string::npos) << run.err;
  EXPECT_EQ(CountLines(run.transcript, "FAILED",
                       "expect now Playing \"Playing (Nobody)\"  (Playing shows \"Nothing to "
                       "control\")"),
            1)
      << run.transcript;
}

// The console as a user sees it: the FAILED line ends before the error message starts.
TEST(ScenarioExpectations, AFailureOnTheConsoleKeepsItsLinesApart) {
  SimRun run =
      RunScenarioText("unmet-console", "wait 0.2\nexpect now Playing \"Nobody\"\necho after\n",
                      nullptr, Console::kMerged);
  EXPECT_EQ(run.exit_code, 1);
  int failed = 0, messages = 0;
  for (const std::string& line : Lines(run.out)) {
    if (line.find("FAILED") != std::string::npos) {
      ++failed;
      // Ends with what the run showed, "(Playing shows "...")", and nothing spliced after.
      EXPECT_EQ(line.substr(line.size() - 2), "\")") << line;
    }
    if (line.find("expectation failed") != std::string::npos) {
      ++messages;
      EXPECT_NE(line.find("bad.scenario:2: expectation failed: expect now Playing Nobody "
                          "(Playing shows \""),
                std::string::npos)
          << line;
      EXPECT_EQ(line.find("FAILED"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(failed, 1) << run.out;
  EXPECT_EQ(messages, 1) << run.out;
  // The addon's description opens the console once, not once more from the transcript.
  int descriptions = 0;
  for (const std::string& line : Lines(run.out)) {
    descriptions += line.find("Addon \"Carvox\" version") != std::string::npos;
  }
  EXPECT_EQ(descriptions, 1) << run.out;
  EXPECT_NE(Lines(run.out).at(0).find("Addon \"Carvox\" version"), std::string::npos) << run.out;
}

// One line per expectation, with its result, and texts as a scenario would write them.
TEST(ScenarioExpectations, TheTranscriptWritesEachExpectationOnceAndQuotesAsTheScenario) {
  SimRun run = RunScenarioText("transcript-form",
                               "process add 7 \"C:\\Tools\\Tune Box.exe\"\n"
                               "echo \"say \\\"hi\\\" \\\\\"\n"
                               "expect within 1 now Radio \"On foot\"\n"
                               "expect now Radio \"On foot\"\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string& t = run.transcript;
  EXPECT_EQ(CountLines(t, "step", "process add 7 \"C:\\Tools\\Tune Box.exe\""), 1) << t;
  EXPECT_EQ(CountLines(t, "step", "echo \"say \\\"hi\\\" \\\\\""), 1) << t;
  EXPECT_EQ(CountLines(t, "echo", "say \"hi\" \\"), 1) << t;
  EXPECT_EQ(CountLines(t, "ok", "expect now Radio \"On foot\""), 1) << t;
  EXPECT_EQ(CountLines(t, "ok", "expect within 1 now Radio \"On foot\""), 1) << t;
  EXPECT_EQ(t.find(" step       expect"), std::string::npos) << t;
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
}

TEST(ScenarioExpectations, AScreenshotThatCannotBeWrittenFailsTheRun) {
  // A folder in the place of the picture's file makes the write fail.
  SimRun run =
      RunScenarioText("unwritable", "wait 0.1\nscreenshot blocked\n",
                      [](const fs::path& out) { fs::create_directory(out / "blocked.png"); });
  EXPECT_EQ(run.exit_code, 1) << run.transcript;
  EXPECT_NE(run.err.find("bad.scenario:2: screenshot blocked.png could not be written"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(CountLines(run.transcript, "FAILED", "screenshot blocked.png could not be written"), 1)
      << run.transcript;
}

// A full disk: /dev/full in the place of the file takes the open and refuses every write.
// The run must not report what it could not write.
TEST(ScenarioExpectations, AFileThatCannotBeWrittenFailsTheRunAndSaysSo) {
  for (const char* file : {"transcript.txt", "page.txt"}) {
    SimRun run = RunScenarioText("full-disk", "wait 0.1\necho done\n", [file](const fs::path& out) {
      fs::create_symlink("/dev/full", out / file);
    });
    EXPECT_EQ(run.exit_code, 1) << file << ": " << run.err;
    EXPECT_NE(run.err.find(std::string("could not write ") + (run.dir / "out" / file).string()),
              std::string::npos)
        << file << ": " << run.err;
    EXPECT_EQ(run.out.find("screenshots and transcript in"), std::string::npos) << run.out;
  }
}

TEST(ScenarioExpectations, NoMustHoldForTheWholeTimeGiven) {
  SimRun run = RunScenarioText("no-within",
                               "track a \"T\" \"A\" 100 none\n"
                               "app a open \"Spotify.exe\"\n"
                               "menu \"Play On\" \"Any Vehicle\"\n"
                               "menu Enabled on\n"
                               "game get-in\n"
                               "expect within 3 no request a play\n");
  EXPECT_EQ(run.exit_code, 1) << run.transcript;
  EXPECT_NE(run.err.find("bad.scenario:6: expectation failed"), std::string::npos) << run.err;
}

// "gone" holds from the moment the thing is absent within the time given, where "no" asks
// for its absence the whole time: the card that is shown goes once the player gets out.
TEST(ScenarioExpectations, GoneHoldsOnceTheThingIsAbsentWithinTheTime) {
  const std::string opening =
      "track a \"T\" \"A\" 100 none\n"
      "app a open \"Spotify.exe\"\n"
      "menu \"Play On\" \"Any Vehicle\"\n"
      "menu \"Show Card\" Always\n"
      "menu Enabled on\n"
      "game get-in\n"
      "expect within 3 text \"T\"\n";
  struct Case {
    const char* name;
    const char* steps;
    int exit_code;
    const char* ok_line;  // the transcript's line for the last expectation, when it held
  } cases[] = {
      {"the card goes after getting out", "game get-out\nexpect within 3 gone text \"T\"\n", 0,
       "ok         expect within 3 gone text T"},
      {"no would not hold: it was there at first", "game get-out\nexpect within 3 no text \"T\"\n",
       1, nullptr},
      {"the card stays in the car", "expect within 1 gone text \"T\"\n", 1, nullptr},
      {"gone at once, without within", "game get-out\nwait 1\nexpect gone card shown\n", 0,
       "ok         expect gone card shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun run = RunScenarioText("gone", opening + c.steps);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err << run.transcript;
    if (c.ok_line != nullptr) {
      EXPECT_NE(run.transcript.find(c.ok_line), std::string::npos) << run.transcript;
    } else {
      EXPECT_NE(run.err.find("expectation failed"), std::string::npos) << run.err;
    }
  }
}

// A misspelt word of an expectation is answered with every word it could have been, "within",
// "no" and "gone" among them; a run-long count cannot be "gone".
TEST(ScenarioInput, AnExpectationsWrongWordIsAnsweredWithEveryWord) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"expect withn 2 now Playing \"x\"\n",
       "bad.scenario:1: expected expect [within SECONDS] [no|gone] "
       "now|notice|log|slider|card|text|image|input|request|mixer|app ... [times N], not "
       "\"withn\""},
      {"expect within 2 nope now Playing \"x\"\n", "[no|gone] now|notice|log"},
      {"expect within 2 gone log \"x\"\n",
       "bad.scenario:1: expected gone before what the frame or the desktop shows now, not "
       "\"log\", which counts the whole run so far: say no log"},
      {"expect gone text \"x\" times 2\n", "and not with no or gone"},
  };
  for (const Case& c : cases) {
    SimRun run = RunScenarioText("expect-words", c.text);
    EXPECT_EQ(run.exit_code, 2) << c.text;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.text << ": " << run.err;
  }
}

// The rules' first refresh after the radio goes off comes at 0.25 s of game time, whatever
// the machine's speed: a positive check of 0.1 s holds only with patience, a "no" check of
// 0.1 s holds with any patience, since its window never grows.
TEST(ScenarioExpectations, PatienceLengthensOnlyPositiveWaits) {
  const std::string opening =
      "menu Enabled on\n"
      "game get-in\n"
      "game radio off\n";
  struct Case {
    const char* name;
    const char* expectation;
    const char* patience;
    int exit_code;
  };
  const Case cases[] = {
      {"positive-plain", "expect within 0.1 log \"carvox: playing rules met\"\n", "1", 1},
      {"positive-patient", "expect within 0.1 log \"carvox: playing rules met\"\n", "4", 0},
      {"no-patient", "expect within 0.1 no log \"carvox: playing rules met\"\n", "4", 0},
  };
  for (const Case& c : cases) {
    fs::path dir = FreshDir(std::string("patience-") + c.name + "-file");
    std::ofstream(dir / "patience.scenario") << opening << c.expectation;
    SimRun run = RunSim(std::string("patience-") + c.name,
                        "'" + (dir / "patience.scenario").string() + "' --patience " + c.patience);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.transcript << run.err;
  }
}

TEST(ScenarioInput, BadInputStopsTheRunNamingTheLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // after "bad.scenario:"
  } cases[] = {
      {"unknown step", "wait 0.1\nfly away\n", "2: expected a step (wait, at, window"},
      {"bad toggle value", "menu Enabled maybe\n",
       "1: expected on or off after the toggle \"Enabled\""},
      {"unknown label", "wait 0\n\nmenu \"Turbo Mode\" on\n",
       "3: expected an item of the addon's page (\"Enabled\", \"Play On\""},
      {"choice not offered", "menu \"Play On\" \"Always\"\n",
       "1: expected one of \"Radio OFF\", \"ON DEMAND\", \"Any Vehicle\", \"Button Only\""},
      {"slider off its steps", "menu Size 105\n",
       "1: expected a value of the slider \"Size\" from 50 to 200 in steps of 10"},
      {"missing thumbnail", "track a \"T\" \"A\" 100 no-such-cover.png\n",
       "1: expected a thumbnail file that exists"},
      {"unterminated quote", "echo \"hello\nwait 1\n", "1: expected a closing double quote"},
      {"bad seconds", "wait soon\n", "1: expected wait SECONDS"},
      {"app never opened", "app radio play\n", "1: expected an app opened on an earlier line"},
      {"track beyond the app's list",
       "track a \"T\" \"A\" 100 none\napp a open \"X.exe\"\napp a track 2\n",
       "3: expected app a track N, with N from 1 to 1, the tracks it opened with"},
      {"bad pad button", "pad press turbo\n", "1: expected a pad button (dpad-up"},
      {"tracks no open takes", "app a open \"X.exe\"\ntrack a \"T\" \"A\" 100 none\n",
       "2: expected a later line app a open \"APP ID\" to take the tracks of a"},
      {"app state unnamed", "app a open \"X.exe\"\nexpect app a\n",
       "2: expected app NAME playing|paused|stopped|closed, not a line that ends after \"a\"\n"},
      {"times without count", "expect now Radio \"x\" times 2\n",
       "1: expected times N only after notice, log, text, image or request"},
      {"unknown fault call", "wait 0\nfault NoSuchCall fail\n",
       "2: expected fault clear or the name of a stand-in call (Manager.RequestAsync, "},
      {"fault call in the wrong case", "fault session.tryplayasync clear\n",
       "1: expected fault clear or the name of a stand-in call"},
      {"slow without its time", "fault Session.TryPlayAsync slow\n",
       "1: expected fault Session.TryPlayAsync slow MS, with MS from 1 to 60000"},
      {"slow beyond a minute", "fault Session.TryPlayAsync slow 60001 times 2\n",
       "1: expected fault Session.TryPlayAsync slow MS"},
      {"thumbnail that is a folder", "track a \"T\" \"A\" 100 .\n",
       "1: expected a thumbnail that is a plain file"},
      {"thumbnail that is a device", "track a \"T\" \"A\" 100 /dev/zero\n",
       "1: expected a thumbnail that is a plain file, not \"/dev/zero\""},
      {"empty thumbnail name", "track a \"T\" \"A\" 100 \"\"\n",
       "1: expected none, pattern or a thumbnail file, not \"\""},
      {"only comments", "# nothing to do\n\n   # at all\n",
       " expected at least one step, such as wait 1"},
      {"empty file", "", " expected at least one step"},
  };
  for (const Case& c : cases) {
    SimRun run = RunScenarioText("bad", c.text);
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_NE(run.err.find(std::string("bad.scenario:") + c.message), std::string::npos)
        << c.name << ": " << run.err;
    // Nothing ran, and nothing is left behind: no output folder at all.
    EXPECT_EQ(run.transcript.find(" step "), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(run.dir / "out")) << c.name;
  }
}

// Steps that could never do what they say, each refused with what was wrong with it.
TEST(ScenarioInput, EveryImpossibleStepIsRefusedWithWhatWasWrong) {
  const std::string app = "track a \"T\" \"A\" 100 none\napp a open \"X.exe\"\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // after "bad.scenario:" when it starts with the line, else a part
  } cases[] = {
      // Time
      {"time going backwards", "wait 1\nat 0.5\n",
       "2: expected at SECONDS from 1 on, where the steps above bring the scenario clock, not "
       "\"0.5\", which is earlier"},
      {"backwards after a pad press", "at 2\npad press a\nat 1\n",
       "3: expected at SECONDS from 2.05 on"},
      {"backwards after a no window", "expect within 1.5 no log \"x\"\nat 1\n",
       "2: expected at SECONDS from 1.5 on"},
      {"negative wait", "wait -1\n",
       "1: expected wait SECONDS, such as wait 1.5, with SECONDS "
       "from 0 to 86400, not \"-1\", which is negative"},
      {"wait one too many", "wait 1 2\n",
       "1: expected wait SECONDS, such as wait 1.5, not also "
       "\"2\" after it"},
      {"wait not a number", "wait 1e3\n", "not \"1e3\", which is not a number"},
      {"wait beyond a day", "wait 86401\n", "not \"86401\", which is above 86400"},
      {"wait without seconds", "wait\n",
       "1: expected wait SECONDS, such as wait 1.5, not a line "
       "that ends after \"wait\""},
      {"within negative", "expect within -2 log \"x\"\n",
       "1: expected within SECONDS, such as expect within 2 log \"TEXT\", with SECONDS from 0 to "
       "3600, not \"-2\", which is negative"},
      {"times not whole", "expect log \"x\" times 1.5\n",
       "1: expected times N at the end, with N from 0 to 1000000, not \"1.5\", which is not a "
       "whole number"},
      // Sliders, in steps and in expectations alike
      {"slider step off its steps", "menu Volume 33\n",
       "1: expected a value of the slider \"Volume\" from 0 to 100 in steps of 5, not \"33\", "
       "which is off its steps"},
      {"slider step out of range", "menu Size 250\n", "not \"250\", which is above 200"},
      {"slider expectation out of range", "expect within 1 slider Volume 150\n",
       "1: expected a value the slider \"Volume\" can show, from 0 to 100, not \"150\", which "
       "is above 100"},
      {"slider expectation not a number", "expect slider Size big\n",
       "not \"big\", which is not a number"},
      {"slider expectation one too many", "expect slider Size 100 110\n",
       "1: expected slider LABEL VALUE, not also \"110\" after it"},
      // The mixer
      {"mixer level in a step", "mixer add m 5 150\n",
       "1: expected mixer add NAME PID PERCENT, with PERCENT from 0 to 100, not \"150\", which "
       "is above 100"},
      {"mixer level in an expectation", "mixer add m 5 50\nexpect mixer m 150\n",
       "2: expected mixer NAME PERCENT, with PERCENT from 0 to 100, not \"150\", which is above "
       "100"},
      {"mixer level negative", "mixer add m 5 50\nmixer level m -5\n",
       "not \"-5\", which is negative"},
      {"mixer pid zero", "mixer add m 0 50\n",
       "with PID from 1 to 2147483647, not \"0\", which is "
       "below 1"},
      {"mixer unknown word", "mixer louder m\n", "mixer device on|off, not \"louder\""},
      // Wrong words, quoted
      {"game word", "game get-inn\n",
       "1: expected game get-in, game get-out, game player "
       "present|absent, game busy on|off, game ready on|off or "
       "game radio off|ondemand|STATION, not \"get-inn\""},
      {"game gate value", "game busy maybe\n", "1: expected game busy on|off, not \"maybe\""},
      {"radio station negative", "game radio -3\n", "not \"-3\", which is negative"},
      {"card word", "expect card visible\n", "1: expected card shown|hidden, not \"visible\""},
      {"input word", "expect input locked\n", "1: expected input blocked|free, not \"locked\""},
      {"pad word", "pad tap a\n",
       "1: expected pad hold|release|press BUTTON... or pad fail "
       "on|off, not \"tap\""},
      {"host word", "host event6\n", "1: expected host event5, not \"event6\""},
      {"app word", app + "app a resume\n",
       "3: expected one of open play pause stop track position refuse events current close after "
       "app a, not \"resume\""},
      {"app switch value", app + "app a refuse yes\n",
       "3: expected app NAME refuse on|off, not "
       "\"yes\""},
      {"request word", app + "expect request a skip\n",
       "3: expected request APP play|pause|next|previous, not \"skip\""},
      {"fault kind", "fault Session.TryPlayAsync explode\n",
       "1: expected fault clear, fault CALL clear, or fault CALL fail|cancel|hang|slow MS [times "
       "N], not \"explode\""},
      {"fault code", "fault Session.TryPlayAsync fail 12\n",
       "1: expected an error code such as 0x80004005, not \"12\""},
      {"window one too many", "window 800 600 60\n", "not also \"60\" after it"},
      {"window width", "window 9000 600\n",
       "with WIDTH from 1 to 7680, not \"9000\", which is "
       "above 7680"},
      // Numbers bounded where they are read
      {"position beyond a day", app + "app a position 1e20\n",
       "3: expected app NAME position SECONDS, with SECONDS from 0 to 86400, not \"1e20\", which "
       "is not a number"},
      {"position too big", app + "app a position 100000000000\n", "which is above 86400"},
      {"length too big", "track a \"T\" \"A\" 99999999999 none\n",
       "1: expected track APP \"Title\" \"Artist\" SECONDS none|pattern|FILE, with SECONDS (0 for "
       "no timeline) from 0 to 86400, not \"99999999999\", which is above 86400"},
      {"track of an app without tracks", "app a open \"X.exe\"\napp a track 1\n",
       "2: expected a track line for a before its open"},
      {"fault times negative", "fault Session.TryPlayAsync cancel times -1\n",
       "1: expected times N at the end, with N from 1 to 1000000, not \"-1\", which is negative"},
      // Faults that could never act
      {"fault at the worker's start", "fault System.TempDirectory fail\n",
       "1: expected a call a fault can reach, not System.TempDirectory: the addon calls "
       "System.TempDirectory only as its worker starts, before the first step runs"},
      {"fault on the folder clean-up", "fault System.DeleteFileAt fail times 2\n",
       "only as its worker starts"},
      {"fault on the apartment", "fault System.EnterWorkerApartment hang\n",
       "only as its worker starts"},
      // Texts
      {"NUL in a text", std::string("echo \"a\0b\"\n", 10),
       "1: expected text, not a NUL byte at column 8"},
      {"byte-order mark inside", "wait 0\necho \xEF\xBB\xBFx\n",
       "2: expected text, not a byte-order mark (U+FEFF) at column 6"},
  };
  for (const Case& c : cases) {
    SimRun run = RunScenarioText("impossible", c.text);
    EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.err;
    const bool whole = c.message[0] >= '0' && c.message[0] <= '9';
    EXPECT_NE(run.err.find(whole ? std::string("bad.scenario:") + c.message : c.message),
              std::string::npos)
        << c.name << ": " << run.err;
    EXPECT_NE(run.err.find("bad.scenario:"), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(run.dir / "out")) << c.name;
  }
}

// Player steps and expectations act on a real desktop's players: refused on the simulated
// desktop, whose apps take app steps, and checked word by word with --desktop real, where the
// simulated apps' steps are refused in turn.
TEST(ScenarioInput, PlayerStepsBelongToARealDesktopAndAreCheckedThere) {
  struct Case {
    const char* name;
    bool real;
    const char* text;
    const char* message;  // after "bad.scenario:" when it starts with the line, else a part
  } cases[] = {
      {"a player step on the simulated desktop", false, "player mpv play\n",
       "1: expected a player step only with --desktop real"},
      {"a player expectation on the simulated desktop", false,
       "expect within 2 player mpv Paused\n",
       "1: expected a player expectation only with --desktop real"},
      {"an app step on a real desktop", true, "app a play\n",
       "1: expected no desktop step with --desktop real"},
      {"an app expectation on a real desktop", true, "expect app a paused\n",
       "1: expected no app expectation with --desktop real"},
      {"a player word", true, "player mpv jump\n",
       "1: expected player NAME play|pause|next|previous|quit, or player NAME volume PERCENT, "
       "not \"jump\""},
      {"a player volume above 100", true, "player mpv volume 150\n",
       "1: expected player NAME play|pause|next|previous|quit, or player NAME volume PERCENT, "
       "with PERCENT from 0 to 100, not \"150\", which is above 100"},
      {"a player step one too many", true, "player mpv pause now\n", "not also \"now\" after it"},
      {"a player state", true, "expect within 2 player mpv Loud\n",
       "1: expected player NAME Playing|Paused|Stopped|closed, or player NAME volume PERCENT, not "
       "\"Loud\""},
      {"a player volume not whole", true, "expect player mpv volume 40.5\n",
       "which is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = FreshDir("player-file");
    std::ofstream(dir / "bad.scenario") << c.text;
    SimRun run = RunSim("player", std::string(c.real ? "--desktop real " : "") + "'" +
                                      (dir / "bad.scenario").string() + "'");
    EXPECT_EQ(run.exit_code, 2) << run.err;
    const bool whole = c.message[0] >= '0' && c.message[0] <= '9';
    EXPECT_NE(run.err.find(whole ? std::string("bad.scenario:") + c.message : c.message),
              std::string::npos)
        << run.err;
  }
}

// What the checks above must not refuse: times that only look backwards, values a slider
// can show off its steps, a byte-order mark that an editor put at the start.
TEST(ScenarioInput, PossibleStepsNearTheBoundsAreAccepted) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"at the time reached", "wait 1\nat 1\nat 1.5\nwait 0.5\nat 2\n"},
      {"a positive window may hold at once",
       "expect within 5 log \"carvox: never\" times 0\nat 1\n"},
      {"a mark at the start", "\xEF\xBB\xBFwait 0\n"},
      {"the bounds themselves",
       "window 7680 4320\nmixer add m 5 100\nmixer level m 0\n"
       "expect mixer m 0\ntrack a \"T\" \"A\" 86400 none\n"
       "app a open \"X.exe\"\napp a position 86400\n"},
  };
  for (const Case& c : cases) {
    SimRun run = RunScenarioText("possible", c.text);
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
  }
}

// Thumbnails are held in memory for the whole run: one file is bounded, and so are all the
// track lines together, however many name the same file. Bad input, with nothing left.
TEST(ScenarioInput, ThumbnailsPastTheirBoundsAreBadInput) {
  const fs::path dir = FreshDir("big-thumbnails");
  // Sparse files of zeros: bytes to hold, whatever they are.
  for (const auto& [name, size] :
       {std::pair{"full.png", 64u << 20}, {"over.png", (64u << 20) + 1}}) {
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, size);
  }
  std::string five_lines;
  for (int i = 0; i < 5; ++i) {
    five_lines += "track a \"T" + std::to_string(i) + "\" \"A\" 100 \"" +
                  (dir / "full.png").string() + "\"\n";
  }
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"one file too big", "track a \"T\" \"A\" 100 \"" + (dir / "over.png").string() + "\"\n",
       "bad.scenario:1: expected a thumbnail file of at most 64 MiB"},
      {"the lines together", five_lines,
       "bad.scenario:5: expected thumbnails of at most 256 MiB in all the track lines together, "
       "not 320 MiB up to this one"},
  };
  for (const Case& c : cases) {
    SimRun run = RunScenarioText("big-thumbnail", c.text);
    EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(run.dir / "out")) << c.name;
  }
}

TEST(ScenarioInput, AScenarioThatIsNoPlainFileIsBadInput) {
  const fs::path folder = FreshDir("a-folder");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {folder.string(), folder.string() + ": expected a scenario file, not a folder"},
      {"/dev/zero", "/dev/zero: expected a scenario file, not a device or a pipe"},
  };
  for (const Case& c : cases) {
    SimRun run = RunSim("not-a-file", "'" + c.path + "'");
    EXPECT_EQ(run.exit_code, 2) << c.path;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(run.dir / "out")) << c.path;
  }
}

// A --out folder that already existed stays as it was, with every file of its own, its
// own tmp/ and whatever that holds: a failed run takes back only what it made.
TEST(ScenarioInput, BadInputLeavesANamedFolderAsItWas) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"at compile", "menu Enabled maybe\n"},
      {"at parse", "echo \"unterminated\n"},
  };
  for (const Case& c : cases) {
    SimRun run = RunScenarioText("bad-into-existing", c.text, [](const fs::path& out) {
      std::ofstream(out / "mine.txt") << "keep";
      std::ofstream(out / "transcript.txt") << "an older run's";
      std::ofstream(out / "page.txt") << "an older page";
      fs::create_directories(out / "tmp" / "nested");
      std::ofstream(out / "tmp" / "mine.txt") << "keep too";
      std::ofstream(out / "tmp" / "nested" / "deep.txt") << "and this";
    });
    const fs::path out = run.dir / "out";
    EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.err;
    EXPECT_EQ(ReadAll(out / "mine.txt"), "keep") << c.name;
    EXPECT_EQ(ReadAll(out / "transcript.txt"), "an older run's") << c.name;
    EXPECT_EQ(ReadAll(out / "page.txt"), "an older page") << c.name;
    EXPECT_EQ(ReadAll(out / "tmp" / "mine.txt"), "keep too") << c.name;
    EXPECT_EQ(ReadAll(out / "tmp" / "nested" / "deep.txt"), "and this") << c.name;
    // The addon's art folder was this run's, so it went again.
    EXPECT_FALSE(fs::exists(out / "tmp" / "Carvox")) << c.name;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 4u) << c.name;
  }
}

// A nested --out path: the run makes each missing folder and takes back exactly those,
// leaving the folder where the path started to be new.
TEST(ScenarioInput, BadInputTakesBackTheFoldersItMadeAndNoneAbove) {
  const fs::path dir = FreshDir("nested-out");
  std::ofstream(dir / "bad.scenario") << "menu Enabled maybe\n";
  fs::create_directories(dir / "a");
  std::ofstream(dir / "a" / "mine.txt") << "keep";
  for (const char* wanted : {"a/b/c", "a/b/c/", "x/y"}) {
    const std::string command = std::string(KEROSENE_SIM) + " --quiet '" +
                                (dir / "bad.scenario").string() + "' --out '" +
                                (dir / wanted).string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << wanted;
    EXPECT_EQ(WEXITSTATUS(status), 2) << wanted;
    EXPECT_TRUE(fs::is_directory(dir / "a")) << wanted;
    EXPECT_EQ(ReadAll(dir / "a" / "mine.txt"), "keep") << wanted;
    EXPECT_FALSE(fs::exists(dir / "a" / "b")) << wanted;
    EXPECT_FALSE(fs::exists(dir / "x")) << wanted;
    EXPECT_TRUE(fs::exists(dir / "bad.scenario")) << wanted;
  }
}

TEST(ScenarioInput, AMissingScenarioFileIsBadInput) {
  SimRun run = RunSim("missing", "/no/such/file.scenario");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("/no/such/file.scenario: cannot open the scenario file"),
            std::string::npos)
      << run.err;
}

TEST(PrintPage, ListsTheSectionsAndItemsInOrderWithDefaults) {
  SimRun run = RunSim("page", "--print-page");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const char* in_order[] = {"Addon \"Carvox\" version \"" CARVOX_VERSION
                            "\", id \"local.orlet.carvox\"",
                            "Page \"Carvox\"",
                            "[Car Radio]",
                            "Enabled",
                            "toggle  default off  (marked)",
                            "[Player Card]",
                            "Size",
                            "slider  50% .. 200% step 10  default 100%",
                            "[Controls]",
                            "Volume",
                            "[Now]",
                            "Radio"};
  size_t at = 0;
  for (const char* text : in_order) {
    size_t found = run.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << " after offset " << at << "\n" << run.out;
    at = found;
  }
  EXPECT_NE(run.out.find("[Radio OFF] | ON DEMAND | Any Vehicle | Button Only"), std::string::npos);
}

// The simulated desktop starts a thread of its own on its first delayed operation, which the
// addon's worker may make while init still runs; that thread is the desktop's, not one the
// addon left behind. The race is narrow, so it takes many short runs to meet it.
TEST(ThreadCheck, TheDesktopsOwnThreadIsNeverTakenForOneTheAddonLeft) {
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) {
    SimRun run = RunScenarioText("short", "wait 0\n");
    ASSERT_EQ(run.exit_code, 0) << "run " << i << ": " << run.err;
  }
}

TEST(Soak, AShortSoakKeepsEveryInvariantAndReportsProgress) {
  SimRun run = RunSim("soak", "--soak 4 --seed 11", nullptr, Console::kMerged);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("soak seed 11: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" 0 violations"), std::string::npos) << run.out;
  EXPECT_EQ(run.transcript.find("VIOLATION"), std::string::npos) << run.transcript;
  // Every two seconds while it runs; frames and events count up from one line to the next.
  int progress = 0;
  for (const std::string& line : Lines(run.out)) {
    int done = 0, total = 0, frames = 0, events = 0, violations = -1;
    if (std::sscanf(line.c_str(), "soak: %d of %d s, %d frames, %d events, %d violations so far",
                    &done, &total, &frames, &events, &violations) == 5) {
      ++progress;
      EXPECT_EQ(total, 4) << line;
      EXPECT_GT(frames, 0) << line;
      EXPECT_EQ(violations, 0) << line;
    }
  }
  EXPECT_GE(progress, 1) << run.out;
}

// Titles in Japanese, Korean and Chinese with emoji: with --boxes each screenshot has its
// draw calls' boxes beside it, and each title's ink is as wide as its characters drawn from
// the CJK and emoji fonts (the main font's missing-glyph boxes would be far narrower).
TEST(RuleScenarios, TitlesInAnyScriptDrawEveryCharacterWithItsBoxesBeside) {
  SimRun run = RunSim(
      "titles", std::string("'") + KEROSENE_SCENARIOS + "titles_in_any_script.scenario' --boxes");
  ASSERT_EQ(run.exit_code, 0) << run.err << run.transcript;
  const std::string boxes = ReadAll(run.dir / "out" / "titles-in-any-script.boxes.txt");
  ASSERT_EQ(boxes.rfind("card ", 0), 0u) << boxes;
  Picture picture;
  ASSERT_TRUE(ReadPicture(run.dir / "out" / "titles-in-any-script.png", &picture));
  struct Title {
    const char* text;
    int characters;  // each about an em wide
  } titles[] = {{"\"\u591c\u660e\u3051\u306e\u30c9\u30e9\u30a4\u30d6 \U0001f697\U0001f3b6\"", 10},
                {"\"\uc11c\uc6b8\uc758 \ubc24 \u00b7 \u57ce\u5e02\u4e4b\u5149 \u2728\"", 9}};
  for (const Title& title : titles) {
    const size_t at = boxes.find(std::string(" ") + title.text + "\n");
    ASSERT_NE(at, std::string::npos) << title.text << " not in\n" << boxes;
    const size_t start = boxes.rfind("text ", at);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_EQ(std::sscanf(boxes.c_str() + start, "text %d %d %d %d", &x0, &y0, &x1, &y1), 4);
    ASSERT_GT(y1 - y0, 4) << title.text << ": no ink";
    EXPECT_GE(x1 - x0, (y1 - y0) * (title.characters - 2)) << title.text << ": too narrow";
    // The box is where the picture has the text: its ink stands out from the card just above.
    ASSERT_LT(x1, picture.width);
    ASSERT_GE(y0, 2);
    int bright = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = picture.At(x, y);
        const uint8_t* above = picture.At(x, y0 - 2);
        bright += p[0] + p[1] + p[2] > above[0] + above[1] + above[2] + 90;
      }
    }
    EXPECT_GT(bright, (x1 - x0) * (y1 - y0) / 12) << title.text;
  }
}

}  // namespace
