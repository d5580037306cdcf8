// The scenario runner: turns the steps into actions and checks, then plays them frame by
// frame against the loaded addon, in real time so that the addon's worker keeps pace.
// Main thread, which is the game thread.
#include "kerosene/runner.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "hook/vicehook_control.h"
#include "platform/game_natives.h"
#if CARVOX_SIM_DESKTOP
#include "kerosene/desktop_script.h"
#endif
#include "kerosene/frame_renderer.h"
#include "kerosene/game_window.h"
#include "kerosene/kerosene_host.h"
#include "kerosene/real_players.h"
#include "kerosene/transcript.h"

namespace kerosene {
namespace {

// CompilePad scans this table from top to bottom for each button word and takes a zero bit as "no
// such name", so each row needs a bit other than zero.
struct PadButton {
  const char* name;
  uint16_t bit;
};

// XInput's button bits.
constexpr PadButton kPadButtons[] = {
    {"dpad-up", carvox::platform::kPadUp},
    {"dpad-down", carvox::platform::kPadDown},
    {"dpad-left", carvox::platform::kPadLeft},
    {"dpad-right", carvox::platform::kPadRight},
    {"start", carvox::platform::kPadStart},
    {"back", carvox::platform::kPadBack},
    {"lstick", carvox::platform::kPadLeftStick},
    {"rstick", carvox::platform::kPadRightStick},
    {"lb", carvox::platform::kPadLeftShoulder},
    {"rb", carvox::platform::kPadRightShoulder},
    {"a", carvox::platform::kPadA},
    {"b", carvox::platform::kPadB},
    {"x", carvox::platform::kPadX},
    {"y", carvox::platform::kPadY},
};

using carvox::platform::kRadioOff;
using carvox::platform::kRadioOnDemand;

// The name is later put straight after the output directory, so slashes are refused, as is a
// leading dot. The limit of 64 applies before any ".png" is added, so the finished file name can
// reach 68 characters.
bool PlainName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// What is wrong with a slider value: out of its range, or off its steps when those count.
std::string SliderProblem(const MenuItem& item, const std::string& word, bool on_steps, int* v) {
  double number = 0;
  // On a problem, *v keeps what the caller put there, so callers look at the returned text before
  // they use the value.
  std::string problem = NumberProblem(word, item.min, item.max, true, &number);
  if (!problem.empty()) return problem;
  *v = static_cast<int>(number);
  // Steps are counted from the minimum, not from zero: with a minimum of 10 and steps of 25, 35
  // passes since (35 - 10) % 25 is 0, while 50 leaves 15 and is refused. A step of zero skips the
  // test, which would otherwise divide by zero.
  if (on_steps && item.step > 0 && (*v - item.min) % item.step != 0) return "is off its steps";
  return {};
}

// The steady clock never jumps when the system time is set, so Pace can rely on differences
// between two readings. A single reading means nothing by itself.
long long SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The window size is read from options_ and not from the parameter, which has been moved from by
// then. That needs options_ to be declared ahead of width_ and height_, as members are initialised
// in the order of their declaration.
Runner::Runner(KeroseneHost& host, Transcript& transcript, FrameRenderer& renderer,
               DesktopScript* desktop, RunnerOptions options)
    : host_(host),
      transcript_(transcript),
      renderer_(renderer),
      desktop_(desktop),
      options_(std::move(options)),
      width_(options_.window_width),
      height_(options_.window_height) {
  // From here on, a null players_ is how the player steps and checks know that the run has no real
  // desktop.
  if (options_.real_desktop) {
    players_ = std::make_unique<RealPlayers>(options_.players_helper, options_.out_dir);
  }
}

// Defined here, where RealPlayers is a complete type, because the unique_ptr has to delete it.
Runner::~Runner() = default;

// Compiles the whole scenario before anything is played, so a mistake in the last step shows
// before the first one runs. The first bad step ends it with the error set. The actions capture
// this Runner by pointer, so it has to stay where it is until Run is over. Each step needs at
// least one word.
bool Runner::Compile(const Scenario& scenario, std::string* error) {
  steps_.clear();
  // clock_ is the compile-time forecast of now_: steps whose length is known push it forward, and
  // "at" steps are checked against it.
  clock_ = 0.0;
  for (const Step& step : scenario.steps) {
    Action action;
    if (!CompileStep({scenario, step, error}, &action)) return false;
    // An expectation writes one line with its result instead of announcing itself.
    steps_.push_back({step, std::move(action), step.words[0] != "expect"});
  }
#if CARVOX_SIM_DESKTOP
  // Comes after the loop, so the desktop script has been offered its steps by the time it
  // finishes.
  if (desktop_ != nullptr && !desktop_->FinishCompile(scenario, error)) return false;
#endif
  return true;
}

void Runner::AdvanceClock(double seconds) {
  // As RunFor counts its frames: whole frames while the end is more than half a frame away.
  const double frame = options_.frame_seconds;
  // With frames of 0.02 s, 0.05 s gives (0.05 - 0.01) / 0.02 = 2 frames, so the clock moves by
  // 0.04, just as RunFor would stop after two. The 1e-9 keeps a quotient that rounding left a hair
  // above a whole number from costing one more frame.
  const double frames = std::ceil((seconds - frame / 2) / frame - 1e-9);
  // A length of half a frame or less gives zero or a negative count; the clock must not move back
  // for it.
  if (frames > 0) clock_ += frames * frame;
}

// The runner's own verbs are tried first, then the desktop script's. A step that nobody takes ends
// in an error listing the verbs, and each refusal returns false with the text in the step's error.
bool Runner::CompileStep(const StepInput& in, Action* action) {
  struct Verb {
    const char* name;
    StepCompiler compile;
  };
  static constexpr Verb kVerbs[] = {
      {"wait", &Runner::CompileWait},     {"at", &Runner::CompileWait},
      {"window", &Runner::CompileWindow}, {"screenshot", &Runner::CompileScreenshot},
      {"echo", &Runner::CompileEcho},     {"host", &Runner::CompileHost},
      {"game", &Runner::CompileGame},     {"menu", &Runner::CompileMenu},
      {"pad", &Runner::CompilePad},       {"expect", &Runner::CompileExpect},
      {"player", &Runner::CompilePlayer},
  };
  const std::string& verb = in.words()[0];
  for (const Verb& v : kVerbs) {
    if (verb == v.name) return (this->*v.compile)(in, action);
  }
  static constexpr const char* kDesktopVerbs[] = {"app", "track", "process", "mixer", "fault"};
  for (const char* d : kDesktopVerbs) {
    // Asked before the script gets its turn, so that a desktop verb in a real-desktop run is
    // answered with the reason and not with the general list of verbs.
    if (options_.real_desktop && verb == d) {
      return in.Expected("no desktop step with --desktop real: the players are the desktop's own");
    }
  }
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) {
    const DesktopScript::Claim claim = desktop_->Compile(in.scenario, in.step, action, in.error);
    // Only kNotMine lets the search go on. A step the script took but could not compile returns
    // false here, so the general message below does not replace the script's own.
    if (claim != DesktopScript::Claim::kNotMine) return claim == DesktopScript::Claim::kCompiled;
  }
#endif
  std::string names;
  for (const Verb& v : kVerbs) names += (names.empty() ? "" : ", ") + std::string(v.name);
  for (const char* d : kDesktopVerbs) {
    if (desktop_ == nullptr && verb == d) {
      return in.Expected("no desktop step: this kerosene-sim runs on a real desktop");
    }
    names += ", " + std::string(d);
  }
  return in.Expected("a step (" + names + "), not " + Quoted(verb));
}

bool Runner::CompilePlayer(const StepInput& in, Action* action) {
  if (players_ == nullptr) {
    return in.Expected(
        "a player step only with --desktop real, where the players are the "
        "desktop's own; the simulated apps take app steps");
  }
  std::string what;
  int percent = -1;
  if (!players_->CompileStep(in, &what, &percent)) return false;
  // The second word is read only after players_ has accepted the step. The strings below are
  // copied for the action, since it runs long after this StepInput is gone.
  const std::string name = in.words()[1];
  const std::string where = At(in.scenario, in.step, "");
  const std::string text = StepText(in.step);
  // Straight to the player, over the bus or in the sound server, never through the addon; one
  // the desktop cannot carry out fails the run as an expectation does.
  *action = [this, name, what, percent, where, text] {
    std::string error;
    if (!players_->Act(name, what, percent, &error)) {
      Failed(text + "  (" + error + ")", where + "player step failed: " + error);
    }
  };
  return true;
}

// Serves both verbs: "wait" is a length and "at" a point on the scenario clock. Both move clock_
// now, at compile time, so that a later "at" which the steps have already passed is refused before
// the run starts.
bool Runner::CompileWait(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string form = w[0] + " SECONDS, such as " + w[0] + " 1.5";
  double seconds = 0;
  if (!in.Count(2, form) || !in.Number(1, form, "SECONDS", 0, 86400, &seconds)) return false;
  if (w[0] == "wait") {
    AdvanceClock(seconds);
    *action = [this, seconds] { RunFor(seconds); };
    return true;
  }
  // The steps above bring the clock at least this far; an earlier time could never come.
  if (seconds < clock_ - options_.frame_seconds / 2) {
    // Rounded down to whole milliseconds for the message, so a clock at 1.2349 is named as 1.234.
    return in.Expected("at SECONDS from " + NumberText(std::floor(clock_ * 1000) / 1000) +
                       " on, where the steps above bring the scenario clock, not " + Quoted(w[1]) +
                       ", which is earlier");
  }
  // The forecast takes the difference from clock_, but the action works out its own from now_.
  // Frames spent in an expectation that waited, which the forecast leaves out, thus shorten this
  // wait: after 1.5 s in such an expectation, "at 10" runs 8.5 s more. If now_ is already past the
  // time, no frame runs.
  AdvanceClock(seconds - clock_);
  *action = [this, seconds] { RunFor(seconds - now_); };
  return true;
}

bool Runner::CompileWindow(const StepInput& in, Action* action) {
  const std::string form = "window WIDTH HEIGHT in pixels";
  int width = 0, height = 0;
  if (!in.Count(3, form) || !in.Whole(1, form, "WIDTH", 1, 7680, &width) ||
      !in.Whole(2, form, "HEIGHT", 1, 4320, &height)) {
    return false;
  }
  *action = [this, width, height] { SetWindow(width, height); };
  return true;
}

bool Runner::CompileScreenshot(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string form = "screenshot NAME, a file name of letters, digits, '-', '_' and '.'";
  if (!in.Count(2, form)) return false;
  if (!PlainName(w[1])) return in.Expected(form + ", not " + Quoted(w[1]));
  std::string name = w[1];
  // "card" becomes "card.png", and "card.png" stays as it is. The comparison minds case, so
  // "card.PNG" becomes "card.PNG.png". The size test comes first because size() - 4 would wrap
  // around for a shorter name. SaveScreenshot counts on this ending when it names the boxes file.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) name += ".png";
  const std::string where = At(in.scenario, in.step, "");
  *action = [this, name, where] {
    // The run promised its pictures; one that is missing fails it like an expectation.
    if (!SaveScreenshot(name)) {
      const std::string what = "screenshot " + name + " could not be written";
      Failed(what, where + what);
    }
  };
  return true;
}

bool Runner::CompileEcho(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  std::string text;
  // The words are joined with single spaces, and a bare "echo" writes an empty text.
  for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
  // Out at once: something watching the run (a test beside a real desktop) may act on it.
  *action = [this, text] {
    transcript_.Line(now_, "echo", text);
    transcript_.Flush();
  };
  return true;
}

bool Runner::CompileHost(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(2, "host event5")) return false;
  if (w[1] != "event5") return in.Expected("host event5, not " + Quoted(w[1]));
  *action = [this] { host_.Event5(); };
  return true;
}

// These steps only set fields of the simulated game and run no frame, so the addon's frame
// callback first meets the new state in the next frame. A setting lasts until another step changes
// it.
bool Runner::CompileGame(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string what = w.size() > 1 ? w[1] : std::string();
  if (what == "get-in" || what == "get-out") {
    if (!in.Count(2, "game " + what)) return false;
    bool in_vehicle = what == "get-in";
    *action = [in_vehicle] { vicehook::Game().in_vehicle = in_vehicle; };
    return true;
  }
  if (what == "player") {
    const std::string form = "game player present|absent";
    if (!in.Count(3, form)) return false;
    if (w[2] != "present" && w[2] != "absent") return in.Expected(form + ", not " + Quoted(w[2]));
    bool present = w[2] == "present";
    *action = [present] {
      // SaveScreenshot takes the player as present when either half is nonzero, so "absent" has to
      // clear both.
      vicehook::Game().player_low = present ? 1 : 0;
      vicehook::Game().player_high = 0;
    };
    return true;
  }
  if (what == "busy" || what == "ready") {
    const std::string form = "game " + what + " on|off";
    bool on = false;
    if (!in.Count(3, form)) return false;
    if (!ReadOnOff(w[2], &on)) return in.Expected(form + ", not " + Quoted(w[2]));
    if (what == "busy") {
      *action = [on] { vicehook::Game().busy_gate = on ? 1 : 0; };
    } else {
      *action = [on] { vicehook::Game().ready_gate = on ? 1 : 0; };
    }
    return true;
  }
  if (what == "radio") {
    const std::string form = "game radio off|ondemand|STATION";
    if (!in.Count(3, form)) return false;
    uint32_t value = 0;
    if (w[2] == "off") {
      value = kRadioOff;
    } else if (w[2] == "ondemand") {
      value = kRadioOnDemand;
    } else {
      int station = 0;
      // The upper limit is the largest int, so the cast to unsigned below keeps the number as it
      // is.
      if (!in.Whole(2, form, "STATION", 0, 0x7fffffff, &station)) return false;
      value = static_cast<uint32_t>(station);
    }
    *action = [value] { vicehook::Game().radio = value; };
    return true;
  }
  return in.Expected(
      "game get-in, game get-out, game player present|absent, game busy on|off, game ready "
      "on|off or game radio off|ondemand|STATION" +
      (what.empty() ? std::string() : ", not " + Quoted(what)));
}

bool Runner::CompileMenu(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  // Count is called here for its message alone, as the number of words is already known to be
  // wrong.
  if (w.size() < 2) return in.Count(2, "menu \"LABEL\" [VALUE]");
  if (w.size() > 3) return in.Count(3, "menu \"LABEL\" [VALUE]");
  const std::string label = w[1];
  // The item must be on the page at compile time, so the addon has to register its items before
  // Compile. The actions keep the label and look it up again when they run, so they hold no
  // pointer into a page that may have changed, and do nothing if the label is gone.
  const MenuItem* item = host_.Find(label);
  if (item == nullptr) {
    std::string labels;
    for (const MenuItem& i : host_.items) labels += (labels.empty() ? "" : ", ") + Quoted(i.label);
    if (labels.empty()) labels = "none: the addon registered no items";
    return in.Expected("an item of the addon's page (" + labels + "), not " + Quoted(label));
  }
  const bool has_value = w.size() == 3;
  const std::string value = has_value ? w[2] : std::string();
  switch (item->kind) {
    case ItemKind::kButton:
      if (has_value) {
        return in.Expected("no value after the button " + Quoted(label) + ", not " + Quoted(value));
      }
      *action = [this, label] {
        if (MenuItem* i = host_.Find(label)) host_.Press(*i);
      };
      return true;
    case ItemKind::kToggle: {
      bool on = false;
      const std::string form = "on or off after the toggle " + Quoted(label);
      if (!has_value) return in.Count(3, form);
      if (!ReadOnOff(value, &on)) return in.Expected(form + ", not " + Quoted(value));
      *action = [this, label, on] {
        if (MenuItem* i = host_.Find(label)) host_.Toggle(*i, on);
      };
      return true;
    }
    case ItemKind::kSlider: {
      const std::string form = "a value of the slider " + Quoted(label) + " from " +
                               std::to_string(item->min) + " to " + std::to_string(item->max) +
                               " in steps of " + std::to_string(item->step);
      if (!has_value) return in.Count(3, form);
      int v = 0;
      // A menu step has to land on one of the slider's steps, unlike the expectation in
      // CheckSlider, which accepts values between them.
      const std::string problem = SliderProblem(*item, value, true, &v);
      if (!problem.empty())
        return in.Expected(form + ", not " + Quoted(value) + ", which " + problem);
      *action = [this, label, v] {
        if (MenuItem* i = host_.Find(label)) host_.Slide(*i, v);
      };
      return true;
    }
    case ItemKind::kChoice: {
      int index = -1;
      // Texts come before indices: with the choices "10", "20" and "1", the value "1" picks the
      // third by its text and not the second by its index. Without a break, the last of several
      // equal texts wins. With no value given, the loop does not run and index stays at -1.
      for (size_t i = 0; i < item->choices.size() && has_value; ++i) {
        if (item->choices[i] == value) index = static_cast<int>(i);
      }
      int number = 0;
      if (index < 0 && has_value && ReadInt(value, &number) && number >= 0 &&
          number < static_cast<int>(item->choices.size())) {
        index = number;
      }
      if (index < 0) {
        std::string texts;
        for (const std::string& c : item->choices) texts += (texts.empty() ? "" : ", ") + Quoted(c);
        const std::string form =
            "one of " + texts + " (or its index) after the choice " + Quoted(label);
        return has_value ? in.Expected(form + ", not " + Quoted(value)) : in.Count(3, form);
      }
      auto chosen = static_cast<uint32_t>(index);
      *action = [this, label, chosen] {
        if (MenuItem* i = host_.Find(label)) host_.Choose(*i, chosen);
      };
      return true;
    }
    case ItemKind::kInfo:
      return in.Expected("an item the user can change; " + Quoted(label) + " only shows a text");
  }
  // Reached only if kind holds something outside the cases above; each of those returns by itself.
  return in.Expected("an item of the addon's page");
}

bool Runner::CompilePad(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  const std::string what = w.size() > 1 ? w[1] : std::string();
  bool on = false;
  if (what == "fail") {
    if (!in.Count(3, "pad fail on|off")) return false;
    if (!ReadOnOff(w[2], &on)) return in.Expected("pad fail on|off, not " + Quoted(w[2]));
    *action = [on] { vicehook::SetPadFails(on); };
    return true;
  }
  const std::string form = "pad hold|release|press BUTTON... or pad fail on|off";
  if (what != "hold" && what != "release" && what != "press") {
    return in.Expected(form + (what.empty() ? std::string() : ", not " + Quoted(what)));
  }
  if (w.size() < 3) return in.Count(3, form);
  // The buttons of one step are gathered into a single mask, so they go down or up together. One
  // unknown name refuses the whole step.
  uint16_t bits = 0;
  for (size_t i = 2; i < w.size(); ++i) {
    uint16_t bit = 0;
    for (const PadButton& b : kPadButtons) {
      if (w[i] == b.name) bit = b.bit;
    }
    if (bit == 0) {
      std::string names;
      for (const PadButton& b : kPadButtons)
        names += (names.empty() ? "" : ", ") + std::string(b.name);
      return in.Expected("a pad button (" + names + "), not " + Quoted(w[i]));
    }
    bits |= bit;
  }
  // pad_held_ carries over from step to step: after "hold a" and "hold lb" both are down, and
  // "release a" leaves lb held.
  if (what == "hold") {
    *action = [this, bits] { vicehook::SetPadButtons(pad_held_ |= bits); };
  } else if (what == "release") {
    *action = [this, bits] { vicehook::SetPadButtons(pad_held_ &= static_cast<uint16_t>(~bits)); };
  } else {
    // Down for two frames, so the addon's per-frame poll sees it, then up again.
    clock_ += 3 * options_.frame_seconds;
    *action = [this, bits] {
      // The pressed bits go to the pad but not into pad_held_, so putting pad_held_ back
      // afterwards restores what the hold steps left. A button that is both held and pressed
      // therefore stays down.
      vicehook::SetPadButtons(static_cast<uint16_t>(pad_held_ | bits));
      RunFrame();
      RunFrame();
      vicehook::SetPadButtons(pad_held_);
      // A frame with the buttons up again, so that two presses in a row do not run into one long
      // one. It is the third of the three frames added to clock_ above.
      RunFrame();
    };
  }
  return true;
}

// The optional parts are peeled off both ends: "within" and then "no" or "gone" from the front,
// "times N" from the back. What is left between them, from the word at first, goes to
// CompileCheck.
bool Runner::CompileExpect(const StepInput& in, Action* action) {
  const std::vector<std::string>& w = in.words();
  size_t first = 1;
  double within = 0.0;
  if (first < w.size() && w[first] == "within") {
    const std::string form = "within SECONDS, such as expect within 2 log \"TEXT\"";
    if (first + 1 >= w.size()) return in.Count(first + 2, form);
    if (!in.Number(first + 1, form, "SECONDS", 0, 3600, &within)) return false;
    first += 2;
  }
  bool none = false, gone = false;
  if (first < w.size() && (w[first] == "no" || w[first] == "gone")) {
    none = w[first] == "no";
    gone = w[first] == "gone";
    ++first;
  }
  // A copy, so that "times N" can be cut off for the checkers, which want an exact number of
  // words, while the transcript still shows the step as written.
  Step body = in.step;
  // -1 means that no number was given, since 0 is a valid one. "times 0" passes as soon as nothing
  // matches, while "no" keeps watching to the end of its window.
  int times = -1;
  // At least a kind must stand before "times" and its number: in "expect log X times 2", first is
  // 1 and the five words exceed the four needed.
  if (body.words.size() >= first + 3 && body.words[body.words.size() - 2] == "times") {
    if (!in.Whole(body.words.size() - 1, "times N at the end", "N", 0, 1000000, &times)) {
      return false;
    }
    body.words.resize(body.words.size() - 2);
  }
  if (first >= body.words.size()) return in.Expected(ExpectForm());
  Check check;
  if (!CompileCheck({in.scenario, body, in.error}, first, &check)) return false;
  if (times >= 0 && (!check.countable || none || gone)) {
    return in.Expected(
        "times N only after notice, log, text, image or request, and not with no or gone");
  }
  const std::string& kind = body.words[first];
  if (gone && (kind == "notice" || kind == "log" || kind == "request")) {
    return in.Expected("gone before what the frame or the desktop shows now, not " + Quoted(kind) +
                       ", which counts the whole run so far: say no " + kind);
  }
  // A "no" window always runs its whole length; a positive one may hold at once.
  if (none) AdvanceClock(within + options_.frame_seconds / 2);
  const std::string where = At(in.scenario, in.step, "");
  const std::string text = StepText(in.step);
  *action = [this, check, within, none, gone, times, where, text] {
    // "gone" waits, as a positive check does, for the moment the thing is absent.
    auto holds = [&] {
      int count = check.count();
      return none || gone ? count == 0 : times >= 0 ? count == times : count >= 1;
    };
    // Only a positive check gets the patience: a "no" window means what the scenario says.
    const double deadline = now_ + (none ? within : within * options_.patience);
    // Looked at before any frame runs, so an expectation without "within" judges things as they
    // stand. The loop below goes on while ok equals none: a positive check leaves it on the first
    // match, a "no" check on the first sight of what should be absent.
    bool ok = holds();
    // "no" must hold for the whole time given; anything else until it holds.
    while (ok == none && now_ + 1e-9 < deadline) {
      // With frames of 0.02 s, a "no" window of 0.05 s runs three frames, as 0.04 is still short
      // of the deadline. The forecast made at compile time agrees: (0.05 + 0.01 - 0.01) / 0.02 =
      // 2.5, rounded up to 3. The 1e-9 in the condition stops rounding from adding a frame.
      RunFrame();
      ok = holds();
    }
    if (ok) {
      transcript_.Line(now_, "ok", text);
    } else {
      // Asked only after the wait, so it tells what was there when the check gave up.
      const std::string got = check.got();
      Failed(text + "  (" + got + ")", where + "expectation failed: " + text + " (" + got + ")");
    }
  };
  return true;
}

// A failure is counted and the run goes on with the next step; Run returns the total.
void Runner::Failed(const std::string& line, const std::string& message) {
  ++failures_;
  transcript_.Line(now_, "FAILED", line);
  // The console's copy of the transcript goes out first, so the two never interleave.
  transcript_.Flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// A checker fills in count, which the expectation may call again after each frame, and got, which
// words the failure. It sets countable only where a number above one makes sense, and that is what
// allows "times N". First is the position of the kind among the words, and its arguments follow.
bool Runner::CompileCheck(const StepInput& in, size_t first, Check* check) {
  struct Verb {
    const char* name;
    CheckCompiler compile;
  };
  static constexpr Verb kVerbs[] = {
      {"now", &Runner::CheckNow},     {"notice", &Runner::CheckMessage},
      {"log", &Runner::CheckMessage}, {"slider", &Runner::CheckSlider},
      {"card", &Runner::CheckCard},   {"text", &Runner::CheckDrawn},
      {"image", &Runner::CheckDrawn}, {"input", &Runner::CheckInput},
  };
  const std::string& kind = in.words()[first];
  for (const Verb& v : kVerbs) {
    if (kind == v.name) return (this->*v.compile)(in, first, check);
  }
  if (kind == "player") {
    if (players_ != nullptr) return players_->CompileCheck(in, first, check);
    return in.Expected(
        "a player expectation only with --desktop real, where the players are "
        "the desktop's own; the simulated apps take app expectations");
  }
  if (options_.real_desktop && (kind == "request" || kind == "mixer" || kind == "app")) {
    return in.Expected("no " + kind + " expectation with --desktop real: those are the " +
                       "simulated apps' own; check the player itself (now, card, slider)");
  }
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) {
    const DesktopScript::Claim claim =
        desktop_->CompileCheck(in.scenario, in.step, first, check, in.error);
    if (claim != DesktopScript::Claim::kNotMine) return claim == DesktopScript::Claim::kCompiled;
  }
#endif
  return in.Expected(ExpectForm() + ", not " + Quoted(kind));
}

std::string Runner::ExpectForm() const {
  // Every word an expectation may take, so a misspelt one is answered with the right list.
  std::string kinds = "now|notice|log|slider|card|text|image|input";
  if (options_.real_desktop) {
    kinds += "|player";
  } else if (desktop_ != nullptr) {
    kinds += "|request|mixer|app";
  }
  return "expect [within SECONDS] [no|gone] " + kinds + " ... [times N]";
}

bool Runner::CheckNow(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(first + 3, "now LABEL \"TEXT\", such as now Playing \"Playing (Spotify)\"")) {
    return false;
  }
  const std::string label = w[first + 1];
  const MenuItem* item = host_.Find(label);
  if (item == nullptr || item->kind != ItemKind::kInfo) {
    std::string labels;
    for (const MenuItem& i : host_.items) {
      if (i.kind == ItemKind::kInfo) labels += (labels.empty() ? "" : ", ") + Quoted(i.label);
    }
    return in.Expected("an info item of the page (" + (labels.empty() ? "none" : labels) +
                       "), not " + Quoted(label));
  }
  const std::string want = w[first + 2];
  // The item is looked up and its text fetched at each call, so the check follows the page as it
  // changes from frame to frame.
  auto text = [this, label] {
    const MenuItem* i = host_.Find(label);
    return i != nullptr ? host_.Info(*i) : std::string();
  };
  check->count = [text, want] { return text() == want ? 1 : 0; };
  check->got = [text, label] { return label + " shows " + Quoted(text()); };
  return true;
}

bool Runner::CheckMessage(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  const std::string kind = w[first];
  if (!in.Count(first + 2, kind + " \"TEXT\"")) return false;
  // Points at the host's own list and not at a copy, so messages that arrive while the expectation
  // waits are counted too.
  const MessageLog* list = kind == "notice" ? &host_.notices : &host_.logs;
  const std::string want = w[first + 1];
  check->countable = true;
  check->count = [list, want] { return list->Count(want); };
  check->got = [list, kind] {
    std::string got = list->Summary();
    return got.empty() ? "no " + kind + " so far" : kind + "s: " + got;
  };
  return true;
}

bool Runner::CheckSlider(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(first + 3, "slider LABEL VALUE")) return false;
  const std::string label = w[first + 1];
  const MenuItem* item = host_.Find(label);
  if (item == nullptr || item->kind != ItemKind::kSlider) {
    return in.Expected("a slider of the page, not " + Quoted(label));
  }
  // Off its steps is fine here: the addon may set its slider to any value in range, as
  // the Volume slider follows a mixer level of 33%.
  int value = 0;
  const std::string problem = SliderProblem(*item, w[first + 2], false, &value);
  if (!problem.empty()) {
    return in.Expected("a value the slider " + Quoted(label) + " can show, from " +
                       std::to_string(item->min) + " to " + std::to_string(item->max) + ", not " +
                       Quoted(w[first + 2]) + ", which " + problem);
  }
  auto shown = [this, label] {
    const MenuItem* i = host_.Find(label);
    // -1 stands for a slider that is no longer on the page.
    return i != nullptr ? i->value : -1;
  };
  check->count = [shown, value] { return shown() == value ? 1 : 0; };
  check->got = [shown, label] { return label + " shows " + std::to_string(shown()); };
  return true;
}

bool Runner::CheckCard(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(first + 2, "card shown|hidden")) return false;
  if (w[first + 1] != "shown" && w[first + 1] != "hidden") {
    return in.Expected("card shown|hidden, not " + Quoted(w[first + 1]));
  }
  bool shown = w[first + 1] == "shown";
  // A draw call of whatever kind makes the card count as shown. The number is that of the last
  // frame, so a game step just before this one has no effect here until a frame has run.
  check->count = [this, shown] { return (last_frame_draws_ > 0) == shown ? 1 : 0; };
  check->got = [this] {
    return "the last frame drew " + std::to_string(last_frame_draws_) + " calls";
  };
  return true;
}

bool Runner::CheckDrawn(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  const bool text = w[first] == "text";
  if (!in.Count(first + 2, w[first] + (text ? " \"TEXT\"" : " \"PATH FRAGMENT\""))) return false;
  const std::string want = w[first + 1];
  check->countable = true;
  // RunFrame clears the draw list before each frame, so this counts within the latest frame only:
  // "times 2" means twice in one frame. A text has to match in full, while an image needs just a
  // part of its path.
  check->count = [want, text] {
    int count = 0;
    for (const vicehook::DrawCall& call : vicehook::Draws()) {
      if (text && call.kind == vicehook::DrawKind::kText) count += want == call.text;
      if (!text && call.kind == vicehook::DrawKind::kImage) {
        const std::string* path = vicehook::TexturePath(call.texture);
        count += path != nullptr && path->find(want) != std::string::npos;
      }
    }
    return count;
  };
  check->got = [text] {
    std::string got;
    for (const vicehook::DrawCall& call : vicehook::Draws()) {
      if (text && call.kind == vicehook::DrawKind::kText) {
        got += (got.empty() ? "" : ", ") + Quoted(call.text);
      }
      if (!text && call.kind == vicehook::DrawKind::kImage) {
        // A texture without a path cannot match in count, but it is listed here as "?" so that the
        // failure still shows that an image was drawn.
        const std::string* path = vicehook::TexturePath(call.texture);
        got += (got.empty() ? "" : ", ") + (path != nullptr ? Quoted(*path) : std::string("?"));
      }
    }
    return (text ? "texts drawn: " : "images drawn: ") + (got.empty() ? "none" : got);
  };
  return true;
}

bool Runner::CheckInput(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  if (!in.Count(first + 2, "input blocked|free")) return false;
  if (w[first + 1] != "blocked" && w[first + 1] != "free") {
    return in.Expected("input blocked|free, not " + Quoted(w[first + 1]));
  }
  bool blocked = w[first + 1] == "blocked";
  check->count = [this, blocked] { return (last_frame_blocks_ > 0) == blocked ? 1 : 0; };
  check->got = [this] {
    return last_frame_blocks_ > 0 ? "the last frame blocked the game's input"
                                  : "the last frame left the game's input alone";
  };
  return true;
}

int Runner::Run() {
  failures_ = 0;
  // The pace starts here, so the time spent on compiling does not count as being behind.
  pace_base_ns_ = SteadyNs();
  pace_frames_ = 0;
  // Writes the info texts as they stand before the first step, so later lines show only changes.
  PollInfo();
  for (const Compiled& compiled : steps_) {
    // Written before the action, so that whatever the step causes comes below it in the
    // transcript.
    if (compiled.announce) transcript_.Line(now_, "step", StepText(compiled.step));
    compiled.action();
  }
  transcript_.Flush();
  return failures_;
}

// The order matters. The addon's callback and new textures carry the time at which the frame
// starts; then now_ moves on, and the desktop and the info texts are polled at the time at which
// it ends.
void Runner::RunFrame() {
  if (host_.frame_callback == nullptr && !warned_no_frame_) {
    warned_no_frame_ = true;
    transcript_.Line(now_, "host", "the addon registered no frame callback");
  }
  host_.now = now_;
  vicehook::ClearDraws();
  // BlockCalls is a running total, so the calls of this frame are the difference: 7 before and 9
  // after make 2.
  const int blocks = vicehook::BlockCalls();
  host_.Frame(options_.frame_seconds);
  last_frame_draws_ = static_cast<int>(vicehook::Draws().size());
  last_frame_blocks_ = vicehook::BlockCalls() - blocks;
  NoteTextures();
  now_ += options_.frame_seconds;
  ++frames_;
  host_.now = now_;
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) desktop_->Poll(now_);
#endif
  PollInfo();
  if (options_.real_time) Pace();
}

void Runner::NoteTextures() {
  const std::vector<vicehook::TextureRecord>& textures = vicehook::Textures();
  // textures_seen_ is kept between frames, so each record is written once. This relies on new
  // records being added at the end of the list.
  for (; textures_seen_ < textures.size(); ++textures_seen_) {
    const vicehook::TextureRecord& t = textures[textures_seen_];
    transcript_.Line(
        now_, "texture",
        (t.id >= 0 ? std::to_string(t.id) : std::string("none")) + " for " + Quoted(t.path));
  }
}

void Runner::RunFor(double seconds) {
  // The end is met to within half a frame, so several waits in a row can drift from the sum of
  // their seconds, while an "at" step measures from now_ afresh. Zero or negative seconds run no
  // frame.
  const double end = now_ + seconds;
  while (now_ + options_.frame_seconds / 2 < end) RunFrame();
}

void Runner::Pace() {
  ++pace_frames_;
  // Each frame is due at a time counted from the base and not from the frame before, so a sleep
  // that runs long does not push back the ones after it. With frames of 0.02 s, the 50th is due
  // one second after the base.
  const long long target =
      pace_base_ns_ + static_cast<long long>(pace_frames_ * options_.frame_seconds * 1e9);
  const long long now = SteadyNs();
  if (now < target) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
  } else if (now - target > 100'000'000) {
    // Fell behind (a screenshot, a slow machine): start the pace afresh rather than rush
    // frames to catch up, so the worker still gets its real time per frame time.
    pace_base_ns_ = now;
    // After 150 ms of delay, say, the next frame is due one frame time from now. A delay of up to
    // 100 ms leaves the base alone, and the following frames make it up by sleeping less or not at
    // all.
    pace_frames_ = 0;
  }
}

// Runs no frame, so a screenshot taken straight after shows the last frame's draw calls at the new
// size.
void Runner::SetWindow(int width, int height) {
  width_ = width;
  height_ = height;
#if defined(_WIN32)
  ResizeGameWindow(width, height);
#endif
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) desktop_->SetGameWindow(width, height);
#endif
}

void Runner::PollInfo() {
  size_t index = 0;
  for (const MenuItem& item : host_.items) {
    if (item.kind != ItemKind::kInfo) continue;
    std::string text = host_.Info(item);
    // The placeholder differs from an empty text, so an item that starts out empty still gets its
    // first line.
    if (index >= info_texts_.size()) info_texts_.emplace_back("\x01");
    if (text != info_texts_[index]) {
      info_texts_[index] = text;
      transcript_.Line(now_, "now", item.label + " " + Quoted(text));
    }
    // Counts info items alone, as info_texts_ is matched to them by position. Were their order to
    // change, texts would be compared with those of another item and written again.
    ++index;
  }
}

bool Runner::SaveScreenshot(const std::string& name) {
  const vicehook::GameState& game = vicehook::Game();
  GameView view;
  view.player_present = game.player_low != 0 || game.player_high != 0;
  view.in_vehicle = game.in_vehicle;
  view.radio = game.radio;
  view.input_blocked = last_frame_blocks_ > 0;
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr && !options_.real_desktop) {
    view.desktop = true;
    view.media = desktop_->ShownApps();
  }
#endif
  if (players_ != nullptr) {
    // The real desktop's players as the bus shows them, in the order they came.
    view.desktop = true;
    for (const RealPlayer& p : players_->View().players) {
      MediaAppView app;
      // A lone "-" marks a player without an app id; its bus name is shown instead.
      app.app = p.app_id != "-" ? p.app_id : p.bus_name;
      app.title = p.title;
      app.state = p.status == "Playing"  ? MediaAppView::State::kPlaying
                  : p.status == "Paused" ? MediaAppView::State::kPaused
                                         : MediaAppView::State::kStopped;
      // The picture's rows in the transcript too, for whoever checks a run on a real desktop.
      static constexpr const char* kSigns[] = {"PLAYING", "PAUSED", "STOPPED"};
      // The sign is picked by the state's numeric value, so kSigns has to keep the order of the
      // State enumerators. A status other than Playing or Paused counts as stopped.
      transcript_.Line(now_, "desktop",
                       std::string(kSigns[static_cast<int>(app.state)]) + " " + app.app + " " +
                           Quoted(app.title));
      view.media.push_back(std::move(app));
    }
  }
  // Draws what the last frame left in the list; no new frame is run for the picture.
  renderer_.Render(width_, height_, vicehook::Draws(), view);
  // No separator is added, so out_dir has to end with its own.
  const std::string path = options_.out_dir + name;
  bool ok = WritePng(path, renderer_.Picture());
  if (ok && options_.boxes) {
    // Beside the picture, where each draw call landed in it, for comparing builds.
    const std::string boxes = renderer_.BoxesText();
    // Cuts the four characters of ".png", so "card.png" gets "card.boxes.txt" beside it.
    const std::string box_path = path.substr(0, path.size() - 4) + ".boxes.txt";
    std::FILE* f = std::fopen(box_path.c_str(), "wb");
    ok = f != nullptr && std::fwrite(boxes.data(), 1, boxes.size(), f) == boxes.size();
    // The file is closed even after a short write, because ok is tested last. The result of fclose
    // counts as well, since buffered data may fail to reach the disk only then. A missing boxes
    // file thus fails the screenshot too.
    ok = f != nullptr && std::fclose(f) == 0 && ok;
  }
  transcript_.Line(now_, "screenshot",
                   name + (ok ? "" : " (could not be written)") + ", " +
                       std::to_string(vicehook::Draws().size()) + " draw calls");
  return ok;
}

}  // namespace kerosene
