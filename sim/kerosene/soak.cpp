// The soak run: random game, desktop, menu and pad events at full speed, with what the addon
// shows from outside checked against its invariants all along. Main thread.
#include "kerosene/soak.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <set>

#include "card/card.h"
#include "hook/vicehook_control.h"
#include "kerosene/kerosene_host.h"
#include "kerosene/runner.h"
#include "kerosene/transcript.h"
#include "platform/game_natives.h"
#if CARVOX_SIM_DESKTOP
#include "kerosene/desktop_script.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "platform/system.h"
#endif

namespace kerosene {
namespace {

// Plays random events against the addon for a stretch of wall-clock time and collects the rules it
// breaks. After SetUp, each turn of Run's loop fires at most one game, menu, pad or desktop event,
// plays one frame through the Runner and then checks what that frame left behind. Events note when
// the game or the window last changed, and the checks that depend on this hold off until the addon
// has had time to follow. One seeded generator feeds every choice, so an added or removed draw
// changes all the events after it.
constexpr size_t kMaxViolations = 50;
// 128 cached pictures and the four icons, which bypass the cache.
constexpr size_t kMaxTextures = 128 + 4;
// Four icons, at most three files for each of 64 tracks, and room for failed writes.
constexpr size_t kMaxArtFiles = 4 + 3 * 64 + 64;
// Seconds on the runner's clock after a window change during which CardBox gives no answer, as the
// addon may still be drawing for the old size.
constexpr double kWindowProbeLag = 2.5;

struct SoakApp {
  const char* name;
  const char* app_id;
  uint32_t pid;
  const char* image;
};

// The game's own session and audio are part of the desktop, so the soak can see that they
// are never touched.
constexpr SoakApp kApps[] = {
    {"spotify", "Spotify.exe", 4242, "C:\\Users\\P\\AppData\\Roaming\\Spotify\\Spotify.exe"},
    {"spotifast", "SpotifastClient.exe", 4343, "C:\\Apps\\Spotifast\\SpotifastClient.exe"},
    {"firefox", "308046B0AF4A39CB", 4444, "C:\\Program Files\\Mozilla Firefox\\firefox.exe"},
    {"tunes", "C:\\Tools\\NiceTunes.EXE", 4545, "C:\\Tools\\NiceTunes.EXE"},
    {"game", "VictoryGame.exe", 1000, "D:\\Games\\Victory\\VictoryGame.exe"},
};
// The game's index in kApps and therefore also the number of apps before it: loops and picks that
// stop below it leave the game out. Keep the game last, and raise this when adding an app.
constexpr int kGameApp = 4;
constexpr float kGameLevel = 0.9f;

// A rectangle in fractions of the window, the same units as the draw calls it is compared with.
struct Box {
  double x, y, w, h;
};

class Soak {
 public:
  Soak(Runner& runner, KeroseneHost& host, DesktopScript* desktop, Transcript& transcript,
       uint32_t seed, std::string art_folder)
      : runner_(runner),
        host_(host),
        desktop_(desktop),
        transcript_(transcript),
        random_(seed),
        art_folder_(std::move(art_folder)) {}

  SoakReport Run(double seconds, bool progress);

 private:
  void Progress(double elapsed, double seconds) const;  // a line on the console
  // From 0 to n - 1, so n must be at least 1; callers guard against empty lists first.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  void Violation(const std::string& what);

  void SetUp();
  void GameEvent();
  void MenuEvent();
  void PadEvent();
  void DesktopEvent();

  void CheckFrame();
  void CheckDraws();
  void CheckTexts();
  void CheckRequests();
  void CheckSlowly();
  bool CardBox(Box* box) const;
  int ItemValue(const char* label, int fallback) const;

  Runner& runner_;
  KeroseneHost& host_;
  DesktopScript* desktop_;
  Transcript& transcript_;
  std::mt19937 random_;
  std::string art_folder_;
  SoakReport report_;
  // The buttons held at the moment. PadEvent flips them and CheckDraws reads them to judge blocked
  // input.
  uint16_t pad_ = 0;
  // Far enough in the past that the card's place is checked from the first frame, with no wait.
  double window_changed_at_ = -100.0;
  double game_changed_at_ = 0.0;
  // The desktop's running total of requests as of the last check; the difference from the current
  // total is what is new.
  long long requests_checked_ = 0;
  // The id of the game's audio session, or -1 when there is no level to watch.
  int game_audio_ = -1;
  double next_slow_check_ = 0.0;
};

void Soak::Violation(const std::string& what) {
  // Past the limit, violations are dropped from both the report and the transcript, so a rule
  // broken in every frame cannot flood them. A count of 50 therefore means 50 or more.
  if (report_.violations.size() >= kMaxViolations) return;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "at %.3f: ", runner_.now());
  report_.violations.push_back(stamp + what);
  transcript_.Line(runner_.now(), "VIOLATION", what);
}

void Soak::SetUp() {
  if (MenuItem* enabled = host_.Find("Enabled")) host_.Toggle(*enabled, true);
#if CARVOX_SIM_DESKTOP
  if (desktop_ == nullptr) return;
  for (const SoakApp& app : kApps) {
    desktop_->AddProcess(app.pid, carvox::platform::FromUtf8(app.image));
  }
  // Stops before the game, whose session is added separately below because its id and its exact
  // level are needed by CheckRequests.
  for (int i = 0; i < kGameApp; ++i) {
    carvox::sim::AddAudioSession(desktop_->MixerProcessId(kApps[i].pid), 0.6f);
  }
  // The game's one audio session, so that the level check sees every session it has.
  game_audio_ =
      carvox::sim::AddAudioSession(desktop_->MixerProcessId(kApps[kGameApp].pid), kGameLevel);
  desktop_->OpenApp(kApps[kGameApp].name, kApps[kGameApp].app_id, 2, 99);
  carvox::sim::SetPlaybackStatus(desktop_->SimId(kApps[kGameApp].name), 4);
#endif
}

void Soak::GameEvent() {
  vicehook::GameState& g = vicehook::Game();
  ++report_.game_events;
  // Set even when the pick below changes nothing; that only makes the radio check in CheckTexts
  // wait longer.
  game_changed_at_ = runner_.now();
  // Two picks in ten flip the vehicle and three set the radio. The player and gate flags lean four
  // to one towards the values that CheckTexts counts as probed, or the radio text would rarely be
  // compared.
  switch (Pick(10)) {
    case 0:
    case 1:
      g.in_vehicle = !g.in_vehicle;
      break;
    case 2:
    case 3:
    case 4: {
      // Read as signed, 0xffffffff is -1, which is why the station patterns in CheckTexts allow a
      // minus sign.
      static const uint32_t kRadios[] = {255, 140, 3, 7, 0, 300, 254, 0xffffffff};
      g.radio = kRadios[Pick(8)];
      break;
    }
    case 5:
      g.player_low = Chance(0.8) ? 1 : 0;
      break;
    case 6:
      g.busy_gate = Chance(0.8) ? 0 : 1;
      break;
    case 7:
      g.ready_gate = Chance(0.8) ? 1 : 0;
      break;
    case 8:
      if (Chance(0.3)) {
        static const int kSizes[][2] = {{1920, 1080}, {1280, 720}, {2560, 1440}, {800, 600}};
        const int* size = kSizes[Pick(4)];
        runner_.SetWindow(size[0], size[1]);
        // Starts the pause in which CardBox gives no answer.
        window_changed_at_ = runner_.now();
      }
      break;
    default:
      // Rare on purpose of the numbers: one pick in ten times 0.05 makes about one game event in
      // 200.
      if (Chance(0.05)) host_.Event5();
      break;
  }
}

void Soak::MenuEvent() {
  if (host_.items.empty()) return;
  MenuItem& item = host_.items[static_cast<size_t>(Pick(static_cast<int>(host_.items.size())))];
  ++report_.menu_events;
  switch (item.kind) {
    case ItemKind::kButton:
      host_.Press(item);
      break;
    case ItemKind::kToggle:
      // Enabled stays on most of the time, or the soak would mostly watch an idle addon.
      host_.Toggle(item, item.label == "Enabled" ? Chance(0.85) : Chance(0.5));
      break;
    case ItemKind::kSlider: {
      // From 0 to 100 by 5 there are 20 steps, and Pick(21) reaches both ends. A step of 0 gives
      // no steps, so there is no division by zero and the slider goes to its minimum.
      int steps = item.step > 0 ? (item.max - item.min) / item.step : 0;
      host_.Slide(item, item.min + item.step * Pick(steps + 1));
      break;
    }
    case ItemKind::kChoice:
      if (!item.choices.empty()) {
        host_.Choose(item, static_cast<uint32_t>(Pick(static_cast<int>(item.choices.size()))));
      }
      break;
    case ItemKind::kInfo:
      // The text is ignored here; CheckTexts judges it after the frame.
      host_.Info(item);
      break;
  }
}

void Soak::PadEvent() {
  using namespace carvox::platform;
  static const uint16_t kButtons[] = {kPadUp, kPadLeft, kPadRight, kPadRightStick,
                                      kPadA,  kPadX,    kPadDown};
  ++report_.pad_events;
  // About one pad event in twenty changes whether the pad fails and leaves the held buttons as
  // they were.
  if (Chance(0.05)) {
    vicehook::SetPadFails(Chance(0.5));
  } else {
    // Flips one button, so a button stays held over many frames until the same one is picked
    // again, and several can be down together.
    pad_ ^= kButtons[Pick(7)];
  }
  vicehook::SetPadButtons(pad_);
}

void Soak::DesktopEvent() {
#if CARVOX_SIM_DESKTOP
  if (desktop_ == nullptr) return;
  namespace sim = carvox::sim;
  ++report_.desktop_events;
  const int which = Pick(kGameApp);  // the game's own session stays as it is
  const SoakApp& app = kApps[which];
  const int id = desktop_->SimId(app.name);
  // A negative id is taken to mean that the app is not open. The event then opens it six times in
  // ten and otherwise does nothing, so apps closed below come back after a while.
  if (id < 0) {
    if (Chance(0.6)) desktop_->OpenApp(app.name, app.app_id, 1 + Pick(8), Pick(1000));
    return;
  }
  switch (Pick(9)) {
    case 0:
      desktop_->CloseApp(app.name);
      break;
    case 1:
    case 2:
      sim::SetPlaybackStatus(id, Chance(0.6) ? 4 : 5);
      break;
    case 3:
      sim::SetTrack(id, Pick(8));
      break;
    case 4:
      sim::SetRefusesRequests(id, Chance(0.3));
      break;
    case 5:
      sim::SetCurrentSession(Chance(0.8) ? id : -1);
      break;
    case 6: {
      static const char* const kCalls[] = {"Session.TryPlayAsync", "Session.TryPauseAsync",
                                           "System.WriteNewFile",
                                           "Session.TryGetMediaPropertiesAsync"};
      sim::Fault fault;
      fault.kind = Chance(0.7) ? sim::FaultKind::kFail : sim::FaultKind::kCancel;
      // Each injected fault is set to strike once, so the addon is also watched afterwards.
      fault.times = 1;
      sim::InjectFault(kCalls[Pick(4)], fault);
      break;
    }
    case 7:
      sim::SetAudioDevicePresent(Chance(0.9));
      break;
    default:
      // Any status from 0 to 5, where the more frequent case above uses only 4 and 5.
      sim::SetPlaybackStatus(id, Pick(6));
      break;
  }
#endif
}

int Soak::ItemValue(const char* label, int fallback) const {
  const MenuItem* item = host_.Find(label);
  return item != nullptr ? item->value : fallback;
}

// Where the card must lie, as fractions of the window, from the settings the menu holds.
bool Soak::CardBox(Box* box) const {
  // False means that the place is not known yet, not that the card is missing; CheckDraws then
  // skips only the position test.
  if (runner_.now() - window_changed_at_ < kWindowProbeLag) return false;
  const double W = runner_.window_width(), H = runner_.window_height();
  // The scale follows the window's height alone. With Size at 50 and a window twice the reference
  // height, s is 0.5 * 2 = 1.
  const double s = ItemValue("Size", 100) / 100.0 * (H / carvox::kCardReferenceHeight);
  const double w = carvox::kCardWidthUnits * s, h = carvox::kCardHeightUnits * s,
               m = carvox::kCardMarginUnits * s;
  double x = 0, y = 0;
  switch (ItemValue("Position", 0)) {
    case 1:
      x = m, y = m;
      break;
    case 2:
      x = (W - w) / 2, y = m;
      break;
    case 3:
      x = W - m - w, y = H - m - h;
      break;
    case 4:
      x = m, y = H - m - h;
      break;
    case 5:
      x = (W - w) / 2, y = H - m - h;
      break;
    // Position 0, which is also the fallback when the menu has no such item, is the top right
    // corner, one margin in from both edges.
    default:
      x = W - m - w, y = m;
      break;
  }
  // The offsets are percentages of the whole window, not of the card: Move Right at 10 in a window
  // 1920 wide adds 192 pixels.
  x += ItemValue("Move Right", 0) * W / 100.0;
  y += ItemValue("Move Down", 0) * H / 100.0;
  // Two pixels of slack for the snapping to whole pixels.
  *box = {(x - 2) / W, (y - 2) / H, (w + 4) / W, (h + 4) / H};
  return true;
}

void Soak::CheckDraws() {
  const std::vector<vicehook::DrawCall>& draws = vicehook::Draws();
  if (vicehook::DroppedDraws() > 0 || draws.size() > 4000) {
    Violation("a frame made " + std::to_string(draws.size() + vicehook::DroppedDraws()) +
              " draw calls");
  }
  Box box{};
  const bool boxed = CardBox(&box);
  if (!draws.empty()) ++report_.card_frames;
  for (const vicehook::DrawCall& d : draws) {
    // Must come first: comparisons with a NaN are false, so such a draw would pass the size and
    // position tests below.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.w) || !std::isfinite(d.h)) {
      Violation("a draw call with a position that is no number");
      return;
    }
    if (d.kind == vicehook::DrawKind::kImage) {
      if (vicehook::TexturePath(d.texture) == nullptr) {
        Violation("drawImage with texture " + std::to_string(d.texture) + ", which was never made");
      }
      // Written as a negated range so that a NaN alpha is reported too; testing for below 0 or
      // above 1 would let it through.
      if (!(d.alpha >= 0.0f && d.alpha <= 1.0f)) Violation("drawImage with alpha outside 0..1");
    }
    if (d.kind != vicehook::DrawKind::kText && (d.w <= 0 || d.h <= 0)) {
      Violation("an empty or negative rectangle was drawn");
    }
    if (d.kind == vicehook::DrawKind::kText && d.h <= 0) Violation("text of no height was drawn");
    if (!boxed) continue;
    // For text only the anchor point is tested, not its extent, so a text that starts inside the
    // card and runs past its edge is not reported.
    const double right = d.kind == vicehook::DrawKind::kText ? d.x : d.x + d.w;
    const double bottom = d.kind == vicehook::DrawKind::kText ? d.y : d.y + d.h;
    // The tiny allowance absorbs rounding in the sums; the real slack of two pixels a side is
    // already in the box.
    if (d.x < box.x || d.y < box.y || right > box.x + box.w + 1e-6 ||
        bottom > box.y + box.h + 1e-6) {
      char where[160];
      std::snprintf(where, sizeof where,
                    "a draw call at (%.4f, %.4f, %.4f, %.4f) outside the card"
                    " (%.4f, %.4f, %.4f, %.4f)",
                    d.x, d.y, d.w, d.h, box.x, box.y, box.w, box.h);
      Violation(where);
      return;
    }
  }
  // Judged by the buttons the soak itself set before this frame, so PadEvent has to run before
  // RunFrame and not between it and the checks.
  if (runner_.last_frame_blocks() > 0 && (pad_ & 0x0080) == 0) {
    Violation("blockGameInput while the right stick was not held");
  }
  const std::vector<vicehook::TextureRecord>& textures = vicehook::Textures();
  if (textures.size() > kMaxTextures) {
    Violation(std::to_string(textures.size()) + " textures were made, more than " +
              std::to_string(kMaxTextures));
  }
}

void Soak::CheckTexts() {
  // regex_match needs the whole text to fit, so stray text before or after is a violation. The dot
  // does not match a line break, so a break inside the brackets fails as well.
  static const std::regex kPlaying("-|Nothing to control|(Stopped|Paused|Playing) \\(.*\\)");
  static const std::regex kRadio(
      "-|On foot|Station -?[0-9]+|Radio off \\(station -?[0-9]+\\)|ON DEMAND \\(station " +
      std::to_string(carvox::platform::kRadioOnDemand) + "\\)");
  for (const MenuItem& item : host_.items) {
    if (item.kind != ItemKind::kInfo) continue;
    std::string text = host_.Info(item);
    if (item.label == "Playing" && !std::regex_match(text, kPlaying)) {
      Violation("Playing shows " + Quoted(text));
    }
    if (item.label == "Title" && text.empty()) Violation("Title shows nothing");
    if (item.label == "Radio") {
      if (!std::regex_match(text, kRadio)) Violation("Radio shows " + Quoted(text));
      // Once the game has held still for two refreshes and lets itself be probed, the text
      // says what the game says.
      const vicehook::GameState& g = vicehook::Game();
      // Without a player, or with either gate against it, the addon cannot be expected to know the
      // current state; only the pattern above is then checked.
      bool probed =
          (g.player_low != 0 || g.player_high != 0) && g.busy_gate == 0 && g.ready_gate != 0;
      if (probed && runner_.now() - game_changed_at_ > 0.6) {
        auto signed_radio = static_cast<int32_t>(g.radio);
        // Being on foot wins over any station. In a vehicle the on-demand station is tested before
        // RadioIsOff, so it gets its own text whatever RadioIsOff says of it.
        std::string want = !g.in_vehicle ? "On foot"
                           : g.radio == carvox::platform::kRadioOnDemand
                               ? "ON DEMAND (station " + std::to_string(signed_radio) + ")"
                           : carvox::platform::RadioIsOff(g.radio)
                               ? "Radio off (station " + std::to_string(signed_radio) + ")"
                               : "Station " + std::to_string(signed_radio);
        if (text != want) Violation("Radio shows " + Quoted(text) + " for " + Quoted(want));
      }
    }
  }
  for (const MenuItem& item : host_.items) {
    if (item.label == "Volume" && (item.value < 0 || item.value > 100)) {
      Violation("the Volume slider shows " + std::to_string(item.value));
    }
  }
  if (!host_.misuses.empty()) {
    for (const std::string& misuse : host_.misuses) Violation("host: " + misuse);
    // Cleared once reported, so that the next frame does not report the same misuse again.
    host_.misuses.clear();
  }
}

void Soak::CheckRequests() {
#if CARVOX_SIM_DESKTOP
  if (desktop_ == nullptr) return;
  const Recent<AppRequest>& requests = desktop_->requests();
  const auto& latest = requests.latest();
  // The desktop keeps only its latest requests but counts them all, so a gap wider than the kept
  // list means that some can no longer be looked at.
  const long long unseen = requests.total() - requests_checked_;
  if (unseen > static_cast<long long>(latest.size())) {
    Violation(std::to_string(unseen) + " requests in one frame, too many to check");
  }
  // Starts at the first new entry: with 12 in total, 10 checked and 5 kept, two are new and i
  // starts at 3. The min keeps the subtraction from wrapping below zero when more are new than are
  // kept.
  for (size_t i = latest.size() - std::min<size_t>(latest.size(), unseen); i < latest.size(); ++i) {
    const AppRequest& r = latest[i];
    ++report_.requests;
    if (r.app == kApps[kGameApp].name)
      Violation("the game's own session was asked to " + r.command);
    if (r.command != "play" && r.command != "pause" && r.command != "next" &&
        r.command != "previous") {
      Violation("an app was asked to " + Quoted(r.command));
    }
  }
  requests_checked_ = requests.total();
  // A float level may not come back bit for bit, hence a tolerance instead of an exact comparison.
  if (game_audio_ >= 0 && std::fabs(carvox::sim::AudioLevel(game_audio_) - kGameLevel) > 1e-4f) {
    Violation("the game's own mixer level was changed");
    // Ends the watch, so one changed level is reported once and not in every later frame.
    game_audio_ = -1;
  }
#endif
}

void Soak::CheckSlowly() {
  if (art_folder_.empty()) return;
  std::error_code error;
  size_t files = 0;
  // The error_code forms end the loop instead of throwing, for example when the folder does not
  // exist yet; the files counted so far still stand.
  for (auto it = std::filesystem::directory_iterator(art_folder_, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++files;
  }
  if (files > kMaxArtFiles) {
    Violation("the art folder holds " + std::to_string(files) + " files");
    // An empty name makes later calls return at the top, so an overfull folder is reported once
    // and not every second.
    art_folder_.clear();
  }
  std::set<std::string> paths;
  for (const vicehook::TextureRecord& t : vicehook::Textures()) {
    // insert reports false in second when the path is already in the set, which means that an
    // earlier texture came from the same file.
    if (!paths.insert(t.path).second) {
      Violation("a texture was made twice for " + t.path);
      break;
    }
  }
}

void Soak::CheckFrame() {
  CheckDraws();
  CheckTexts();
  CheckRequests();
  // Listing a folder is too slow for every frame, so this runs on the first frame and then once
  // per second of the runner's clock.
  if (runner_.now() >= next_slow_check_) {
    next_slow_check_ = runner_.now() + 1.0;
    CheckSlowly();
  }
}

void Soak::Progress(double elapsed, double seconds) const {
  const int events =
      report_.game_events + report_.menu_events + report_.pad_events + report_.desktop_events;
  std::printf("soak: %.0f of %.0f s, %d frames, %d events, %zu violations so far\n", elapsed,
              seconds, report_.frames, events, report_.violations.size());
  // Output to a pipe or a file is buffered, so without the flush the progress would appear late
  // and in bursts.
  std::fflush(stdout);
}

SoakReport Soak::Run(double seconds, bool progress) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kProgressEvery = std::chrono::seconds(2);
  SetUp();
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  auto next_progress = start + kProgressEvery;
  // The length is measured in wall-clock time, while the checks use the runner's clock. The seed
  // fixes the draws, but how many frames a run gets through depends on the machine's speed.
  for (auto now = start; now < end; now = Clock::now()) {
    if (progress && now >= next_progress) {
      // Moves on from the planned time and not from now, so the lines keep to a two-second grid
      // even when a frame runs late.
      next_progress += kProgressEvery;
      Progress(std::chrono::duration<double>(now - start).count(), seconds);
    }
    // Out of 100 rolls, 4 are game, 3 menu, 4 pad and 4 desktop events; the other 85 play a frame
    // with nothing new, which gives the addon time to settle.
    const int roll = Pick(100);
    if (roll < 4) {
      GameEvent();
    } else if (roll < 7) {
      MenuEvent();
    } else if (roll < 11) {
      PadEvent();
    } else if (roll < 15) {
      DesktopEvent();
    }
    runner_.RunFrame();
    ++report_.frames;
    // Has to follow each frame directly, since the draw calls and block counts it reads belong to
    // the last frame.
    CheckFrame();
  }
  return report_;
}

}  // namespace

SoakReport RunSoak(Runner& runner, KeroseneHost& host, DesktopScript* desktop,
                   Transcript& transcript, double seconds, uint32_t seed,
                   const std::string& art_folder, bool progress) {
  // A new Soak for each call, so the report, the held buttons and the generator start afresh.
  Soak soak(runner, host, desktop, transcript, seed, art_folder);
  return soak.Run(seconds, progress);
}

}  // namespace kerosene
