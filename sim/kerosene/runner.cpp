// The scenario runner: turns the steps into actions and checks, then plays them frame by
// frame against the loaded addon, in real time so that the addon's worker keeps pace.
// Main thread, which is the game thread.
#include "kerosene/runner.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "hook/vicehook_control.h"
#if CARVOX_SIM_DESKTOP
#include "kerosene/desktop_script.h"
#endif
#include "kerosene/frame_renderer.h"
#include "kerosene/game_window.h"
#include "kerosene/kerosene_host.h"
#include "kerosene/transcript.h"

namespace kerosene {
namespace {

struct PadButton {
  const char* name;
  uint16_t bit;
};

// XInput's button bits.
constexpr PadButton kPadButtons[] = {
    {"dpad-up", 0x0001}, {"dpad-down", 0x0002}, {"dpad-left", 0x0004}, {"dpad-right", 0x0008},
    {"start", 0x0010},   {"back", 0x0020},      {"lstick", 0x0040},    {"rstick", 0x0080},
    {"lb", 0x0100},      {"rb", 0x0200},        {"a", 0x1000},         {"b", 0x2000},
    {"x", 0x4000},       {"y", 0x8000},
};

constexpr uint32_t kRadioOff = 255;
constexpr uint32_t kRadioOnDemand = 140;

bool PlainName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

long long SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Runner::Runner(KeroseneHost& host, Transcript& transcript, FrameRenderer& renderer,
               DesktopScript* desktop, RunnerOptions options)
    : host_(host),
      transcript_(transcript),
      renderer_(renderer),
      desktop_(desktop),
      options_(std::move(options)),
      width_(options_.window_width),
      height_(options_.window_height) {}

bool Runner::Compile(const Scenario& scenario, std::string* error) {
  steps_.clear();
  for (const Step& step : scenario.steps) {
    Action action;
    if (!CompileStep(scenario, step, &action, error)) return false;
    steps_.push_back({step, std::move(action)});
  }
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr && !desktop_->FinishCompile(scenario, error)) return false;
#endif
  return true;
}

bool Runner::CompileStep(const Scenario& scenario, const Step& step, Action* action,
                         std::string* error) {
  const std::vector<std::string>& w = step.words;
  const std::string& verb = w[0];
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return false;
  };

  if (verb == "wait" || verb == "at") {
    double seconds = 0;
    if (w.size() != 2 || !ReadSeconds(w[1], &seconds) || seconds > 86400) {
      return fail(verb + " SECONDS, such as " + verb + " 1.5");
    }
    if (verb == "wait") {
      *action = [this, seconds] { RunFor(seconds); };
    } else {
      *action = [this, seconds] { RunFor(seconds - now_); };
    }
    return true;
  }
  if (verb == "window") {
    int width = 0, height = 0;
    if (w.size() != 3 || !ReadInt(w[1], &width) || !ReadInt(w[2], &height) || width < 1 ||
        height < 1 || width > 7680 || height > 4320) {
      return fail("window WIDTH HEIGHT in pixels, up to 7680 4320");
    }
    *action = [this, width, height] { SetWindow(width, height); };
    return true;
  }
  if (verb == "screenshot") {
    if (w.size() != 2 || !PlainName(w[1])) {
      return fail("screenshot NAME, a file name of letters, digits, '-', '_' and '.'");
    }
    std::string name = w[1];
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) name += ".png";
    const std::string where = At(scenario, step, "");
    *action = [this, name, where] {
#if CARVOX_SIM_RENDERER
      if (!SaveScreenshot(name)) {
        // The run promised its pictures; one that is missing fails it like an expectation.
        ++failures_;
        const std::string what = "screenshot " + name + " could not be written";
        transcript_.Line(now_, "FAILED", what);
        std::fprintf(stderr, "%s%s\n", where.c_str(), what.c_str());
      }
#else
      (void)where;
      SaveScreenshot(name);
#endif
    };
    return true;
  }
  if (verb == "echo") {
    std::string text;
    for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
    *action = [this, text] { transcript_.Line(now_, "echo", text); };
    return true;
  }
  if (verb == "host") {
    if (w.size() != 2 || w[1] != "event5") return fail("host event5");
    *action = [this] { host_.Event5(); };
    return true;
  }
  if (verb == "game") return CompileGame(scenario, step, action, error);
  if (verb == "menu") return CompileMenu(scenario, step, action, error);
  if (verb == "pad") return CompilePad(scenario, step, action, error);
  if (verb == "expect") return CompileExpect(scenario, step, action, error);
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) {
    const DesktopScript::Claim claim = desktop_->Compile(scenario, step, action, error);
    if (claim != DesktopScript::Claim::kNotMine) return claim == DesktopScript::Claim::kCompiled;
  }
#endif
  if (desktop_ == nullptr && (verb == "app" || verb == "track" || verb == "process" ||
                              verb == "mixer" || verb == "fault")) {
    return fail("no desktop step: this kerosene-sim runs on a real desktop");
  }
  return fail(
      "a step (wait, at, window, game, menu, pad, screenshot, expect, echo, host, app, track, "
      "process, mixer, fault), not " +
      Quoted(verb));
}

bool Runner::CompileGame(const Scenario& scenario, const Step& step, Action* action,
                         std::string* error) {
  const std::vector<std::string>& w = step.words;
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return false;
  };
  const std::string what = w.size() > 1 ? w[1] : std::string();
  if ((what == "get-in" || what == "get-out") && w.size() == 2) {
    bool in = what == "get-in";
    *action = [in] { vicehook::Game().in_vehicle = in; };
    return true;
  }
  if (what == "player" && w.size() == 3 && (w[2] == "present" || w[2] == "absent")) {
    bool present = w[2] == "present";
    *action = [present] {
      vicehook::Game().player_low = present ? 1 : 0;
      vicehook::Game().player_high = 0;
    };
    return true;
  }
  bool on = false;
  if (what == "busy" && w.size() == 3 && ReadOnOff(w[2], &on)) {
    *action = [on] { vicehook::Game().busy_gate = on ? 1 : 0; };
    return true;
  }
  if (what == "ready" && w.size() == 3 && ReadOnOff(w[2], &on)) {
    *action = [on] { vicehook::Game().ready_gate = on ? 1 : 0; };
    return true;
  }
  if (what == "radio" && w.size() == 3) {
    int station = 0;
    uint32_t value = 0;
    if (w[2] == "off") {
      value = kRadioOff;
    } else if (w[2] == "ondemand") {
      value = kRadioOnDemand;
    } else if (ReadInt(w[2], &station) && station >= 0) {
      value = static_cast<uint32_t>(station);
    } else {
      return fail("game radio off|ondemand|STATION, with STATION a number from 0");
    }
    *action = [value] { vicehook::Game().radio = value; };
    return true;
  }
  return fail(
      "game get-in, game get-out, game player present|absent, game busy on|off, game ready "
      "on|off or game radio off|ondemand|STATION");
}

bool Runner::CompileMenu(const Scenario& scenario, const Step& step, Action* action,
                         std::string* error) {
  const std::vector<std::string>& w = step.words;
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return false;
  };
  if (w.size() < 2 || w.size() > 3) return fail("menu \"LABEL\" [VALUE]");
  const std::string label = w[1];
  const MenuItem* item = host_.Find(label);
  if (item == nullptr) {
    std::string labels;
    for (const MenuItem& i : host_.items) labels += (labels.empty() ? "" : ", ") + Quoted(i.label);
    if (labels.empty()) labels = "none: the addon registered no items";
    return fail("an item of the addon's page (" + labels + "), not " + Quoted(label));
  }
  const bool has_value = w.size() == 3;
  const std::string value = has_value ? w[2] : std::string();
  switch (item->kind) {
    case ItemKind::kButton:
      if (has_value) return fail("no value after the button " + Quoted(label));
      *action = [this, label] {
        if (MenuItem* i = host_.Find(label)) host_.Press(*i);
      };
      return true;
    case ItemKind::kToggle: {
      bool on = false;
      if (!has_value || !ReadOnOff(value, &on)) {
        return fail("on or off after the toggle " + Quoted(label));
      }
      *action = [this, label, on] {
        if (MenuItem* i = host_.Find(label)) host_.Toggle(*i, on);
      };
      return true;
    }
    case ItemKind::kSlider: {
      int v = 0;
      bool in_range = has_value && ReadInt(value, &v) && v >= item->min && v <= item->max &&
                      (item->step <= 0 || (v - item->min) % item->step == 0);
      if (!in_range) {
        return fail("a value of the slider " + Quoted(label) + " from " +
                    std::to_string(item->min) + " to " + std::to_string(item->max) +
                    " in steps of " + std::to_string(item->step));
      }
      *action = [this, label, v] {
        if (MenuItem* i = host_.Find(label)) host_.Slide(*i, v);
      };
      return true;
    }
    case ItemKind::kChoice: {
      int index = -1;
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
        return fail("one of " + texts + " (or its index) after the choice " + Quoted(label));
      }
      auto chosen = static_cast<uint32_t>(index);
      *action = [this, label, chosen] {
        if (MenuItem* i = host_.Find(label)) host_.Choose(*i, chosen);
      };
      return true;
    }
    case ItemKind::kInfo:
      return fail("an item the user can change; " + Quoted(label) + " only shows a text");
  }
  return fail("an item of the addon's page");
}

bool Runner::CompilePad(const Scenario& scenario, const Step& step, Action* action,
                        std::string* error) {
  const std::vector<std::string>& w = step.words;
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return false;
  };
  const std::string what = w.size() > 1 ? w[1] : std::string();
  bool on = false;
  if (what == "fail" && w.size() == 3 && ReadOnOff(w[2], &on)) {
    *action = [on] { vicehook::SetPadFails(on); };
    return true;
  }
  if ((what != "hold" && what != "release" && what != "press") || w.size() < 3) {
    return fail("pad hold|release|press BUTTON... or pad fail on|off");
  }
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
      return fail("a pad button (" + names + "), not " + Quoted(w[i]));
    }
    bits |= bit;
  }
  if (what == "hold") {
    *action = [this, bits] { vicehook::SetPadButtons(pad_held_ |= bits); };
  } else if (what == "release") {
    *action = [this, bits] { vicehook::SetPadButtons(pad_held_ &= static_cast<uint16_t>(~bits)); };
  } else {
    // Down for two frames, so the addon's per-frame poll sees it, then up again.
    *action = [this, bits] {
      vicehook::SetPadButtons(static_cast<uint16_t>(pad_held_ | bits));
      RunFrame();
      RunFrame();
      vicehook::SetPadButtons(pad_held_);
      RunFrame();
    };
  }
  return true;
}

bool Runner::CompileExpect(const Scenario& scenario, const Step& step, Action* action,
                           std::string* error) {
  const std::vector<std::string>& w = step.words;
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return false;
  };
  size_t first = 1;
  double within = 0.0;
  if (first < w.size() && w[first] == "within") {
    if (first + 1 >= w.size() || !ReadSeconds(w[first + 1], &within) || within > 3600) {
      return fail("within SECONDS, such as expect within 2 log \"TEXT\"");
    }
    first += 2;
  }
  bool none = false;
  if (first < w.size() && w[first] == "no") {
    none = true;
    ++first;
  }
  Step body = step;
  int times = -1;
  if (body.words.size() >= first + 3 && body.words[body.words.size() - 2] == "times") {
    if (!ReadInt(body.words.back(), &times) || times < 0) {
      return fail("times N at the end, with N from 0");
    }
    body.words.resize(body.words.size() - 2);
  }
  if (first >= body.words.size()) {
    return fail(
        "expect [within SECONDS] [no] now|notice|log|slider|card|text|image|input|"
        "request|mixer|app ...");
  }
  Check check;
  if (!CompileCheck(scenario, body, first, &check, error)) return false;
  if (times >= 0 && (!check.countable || none)) {
    return fail("times N only after notice, log, text, image or request, and not with no");
  }
  const std::string where = At(scenario, step, "");
  const std::string text = StepText(step);
  *action = [this, check, within, none, times, where, text] {
    auto holds = [&] {
      int count = check.count();
      return none ? count == 0 : times >= 0 ? count == times : count >= 1;
    };
    const double deadline = now_ + within;
    bool ok = holds();
    if (none) {
      // "no" must hold for the whole time given.
      while (ok && now_ + 1e-9 < deadline) {
        RunFrame();
        ok = holds();
      }
    } else {
      while (!ok && now_ + 1e-9 < deadline) {
        RunFrame();
        ok = holds();
      }
    }
    if (ok) {
      transcript_.Line(now_, "ok", text);
      return;
    }
    ++failures_;
    std::string got = check.got();
    transcript_.Line(now_, "FAILED", text + "  (" + got + ")");
    std::fprintf(stderr, "%sexpectation failed: %s (%s)\n", where.c_str(), text.c_str(),
                 got.c_str());
  };
  return true;
}

bool Runner::CompileCheck(const Scenario& scenario, const Step& step, size_t first, Check* check,
                          std::string* error) {
  const std::vector<std::string>& w = step.words;
  const size_t n = w.size() - first;
  const std::string& kind = w[first];
  auto fail = [&](const std::string& expected) {
    *error = At(scenario, step, "expected " + expected);
    return false;
  };
  if (kind == "now") {
    if (n != 3) return fail("now LABEL \"TEXT\", such as now Playing \"Playing (Spotify)\"");
    const std::string label = w[first + 1];
    const MenuItem* item = host_.Find(label);
    if (item == nullptr || item->kind != ItemKind::kInfo) {
      std::string labels;
      for (const MenuItem& i : host_.items) {
        if (i.kind == ItemKind::kInfo) labels += (labels.empty() ? "" : ", ") + Quoted(i.label);
      }
      return fail("an info item of the page (" + (labels.empty() ? "none" : labels) + "), not " +
                  Quoted(label));
    }
    const std::string want = w[first + 2];
    auto text = [this, label] {
      const MenuItem* i = host_.Find(label);
      return i != nullptr ? host_.Info(*i) : std::string();
    };
    check->count = [text, want] { return text() == want ? 1 : 0; };
    check->got = [text, label] { return label + " shows " + Quoted(text()); };
    return true;
  }
  if (kind == "notice" || kind == "log") {
    if (n != 2) return fail(kind + " \"TEXT\"");
    const std::vector<HostMessage>* list = kind == "notice" ? &host_.notices : &host_.logs;
    const std::string want = w[first + 1];
    check->countable = true;
    check->count = [list, want] {
      int count = 0;
      for (const HostMessage& m : *list) count += m.text == want;
      return count;
    };
    check->got = [list, kind] {
      std::string got;
      for (const HostMessage& m : *list) got += (got.empty() ? "" : ", ") + Quoted(m.text);
      return got.empty() ? "no " + kind + " so far" : kind + "s: " + got;
    };
    return true;
  }
  if (kind == "slider") {
    int value = 0;
    if (n != 3 || !ReadInt(w[first + 2], &value)) return fail("slider LABEL VALUE");
    const std::string label = w[first + 1];
    const MenuItem* item = host_.Find(label);
    if (item == nullptr || item->kind != ItemKind::kSlider) {
      return fail("a slider of the page, not " + Quoted(label));
    }
    auto shown = [this, label] {
      const MenuItem* i = host_.Find(label);
      return i != nullptr ? i->value : -1;
    };
    check->count = [shown, value] { return shown() == value ? 1 : 0; };
    check->got = [shown, label] { return label + " shows " + std::to_string(shown()); };
    return true;
  }
  if (kind == "card") {
    if (n != 2 || (w[first + 1] != "shown" && w[first + 1] != "hidden")) {
      return fail("card shown|hidden");
    }
    bool shown = w[first + 1] == "shown";
    check->count = [this, shown] { return (last_frame_draws_ > 0) == shown ? 1 : 0; };
    check->got = [this] {
      return "the last frame drew " + std::to_string(last_frame_draws_) + " calls";
    };
    return true;
  }
  if (kind == "text" || kind == "image") {
    if (n != 2) return fail(kind + (kind == "text" ? " \"TEXT\"" : " \"PATH FRAGMENT\""));
    const std::string want = w[first + 1];
    const bool text = kind == "text";
    check->countable = true;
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
          const std::string* path = vicehook::TexturePath(call.texture);
          got += (got.empty() ? "" : ", ") + (path != nullptr ? *path : std::string("?"));
        }
      }
      return (text ? "texts drawn: " : "images drawn: ") + (got.empty() ? "none" : got);
    };
    return true;
  }
  if (kind == "input") {
    if (n != 2 || (w[first + 1] != "blocked" && w[first + 1] != "free")) {
      return fail("input blocked|free");
    }
    bool blocked = w[first + 1] == "blocked";
    check->count = [this, blocked] { return (last_frame_blocks_ > 0) == blocked ? 1 : 0; };
    check->got = [this] {
      return last_frame_blocks_ > 0 ? "the last frame blocked the game's input"
                                    : "the last frame left the game's input alone";
    };
    return true;
  }
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) {
    const DesktopScript::Claim claim = desktop_->CompileCheck(scenario, step, first, check, error);
    if (claim != DesktopScript::Claim::kNotMine) return claim == DesktopScript::Claim::kCompiled;
  }
#endif
  return fail("now, notice, log, slider, card, text, image, input" +
              std::string(desktop_ != nullptr ? ", request, mixer or app" : "") + ", not " +
              Quoted(kind));
}

int Runner::Run() {
  failures_ = 0;
  pace_base_ns_ = SteadyNs();
  pace_frames_ = 0;
  PollInfo();
  for (const Compiled& compiled : steps_) {
    transcript_.Line(now_, "step", StepText(compiled.step));
    compiled.action();
  }
  transcript_.Flush();
  return failures_;
}

void Runner::RunFrame() {
  if (host_.frame_callback == nullptr && !warned_no_frame_) {
    warned_no_frame_ = true;
    transcript_.Line(now_, "host", "the addon registered no frame callback");
  }
  host_.now = now_;
  vicehook::ClearDraws();
  const int blocks = vicehook::BlockCalls();
  host_.Frame(options_.frame_seconds);
  last_frame_draws_ = static_cast<int>(vicehook::Draws().size());
  last_frame_blocks_ = vicehook::BlockCalls() - blocks;
  now_ += options_.frame_seconds;
  ++frames_;
  host_.now = now_;
#if CARVOX_SIM_DESKTOP
  if (desktop_ != nullptr) desktop_->Poll(now_);
#endif
  PollInfo();
  if (options_.real_time) Pace();
}

void Runner::RunFor(double seconds) {
  const double end = now_ + seconds;
  while (now_ + options_.frame_seconds / 2 < end) RunFrame();
}

void Runner::Pace() {
  ++pace_frames_;
  const long long target =
      pace_base_ns_ + static_cast<long long>(pace_frames_ * options_.frame_seconds * 1e9);
  const long long now = SteadyNs();
  if (now < target) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
  } else if (now - target > 100'000'000) {
    // Fell behind (a screenshot, a slow machine): start the pace afresh rather than rush
    // frames to catch up, so the worker still gets its real time per frame time.
    pace_base_ns_ = now;
    pace_frames_ = 0;
  }
}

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
    if (index >= info_texts_.size()) info_texts_.emplace_back("\x01");
    if (text != info_texts_[index]) {
      info_texts_[index] = text;
      transcript_.Line(now_, "now", item.label + " " + Quoted(text));
    }
    ++index;
  }
}

bool Runner::SaveScreenshot(const std::string& name) {
  renderer_.Render(width_, height_, vicehook::Draws());
  const std::string path = options_.out_dir + name;
  bool ok = WritePng(path, renderer_.Picture());
  transcript_.Line(now_, "screenshot",
                   name + (ok ? "" : " (could not be written)") + ", " +
                       std::to_string(vicehook::Draws().size()) + " draw calls");
  return ok;
}

}  // namespace kerosene
