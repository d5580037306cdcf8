// The kerosene host stand-in: a full function table whose slots record everything the addon
// registers and says, the menu as a host keeps it, and the user's actions on it.
// Main thread, which is the game thread (every slot and callback runs on it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kerosene/records.h"
#include "platform/host_api.h"

namespace kerosene {

class Transcript;

enum class ItemKind { kButton, kToggle, kSlider, kChoice, kInfo };

struct MenuItem {
  ItemKind kind = ItemKind::kButton;
  uint32_t id = 0;
  std::string section;
  std::string label;
  std::string help;
  int default_value = 0;  // toggle 0/1, slider value, choice index
  int value = 0;          // what the host shows now
  int min = 0, max = 0, step = 0;
  std::string format;
  std::vector<std::string> choices;
  bool marked = false;
  void* callback = nullptr;
  void* context = nullptr;
};

struct HostMessage {
  double at;
  std::string text;
};

// The notices or the log lines: counted by text, the latest kept in full.
class MessageLog {
 public:
  void Add(double at, std::string text) {
    counts_.Add(text);
    recent_.Add({at, std::move(text)});
  }
  int Count(const std::string& text) const { return counts_.Count(text); }
  long long total() const { return recent_.total(); }
  const std::deque<HostMessage>& latest() const { return recent_.latest(); }
  // The latest texts, quoted, for a failure message; empty when there were none.
  std::string Summary() const;

 private:
  Counts counts_;
  Recent<HostMessage> recent_;
};

struct SliderSet {
  double at;
  uint32_t item;
  int value;
};

class KeroseneHost {
 public:
  KeroseneHost();
  KeroseneHost(const KeroseneHost&) = delete;
  KeroseneHost& operator=(const KeroseneHost&) = delete;

  carvox::platform::HostApi* api() { return &api_; }
  void SetTranscript(Transcript* transcript) { transcript_ = transcript; }
  // Scenario time, stamped on everything recorded.
  double now = 0.0;

  std::string page_title;  // empty until add_page
  std::vector<std::string> sections;
  std::vector<MenuItem> items;
  MessageLog notices;
  MessageLog logs;
  Recent<SliderSet> slider_sets;
  std::vector<int> subscribed_events;
  // Calls a real host would reject or ignore (an unknown item, a second page, a bad
  // level): each is a fault of the addon, listed by what happened.
  std::vector<std::string> misuses;

  carvox::platform::HostFrameCallback frame_callback = nullptr;
  void* frame_context = nullptr;
  int frame_registrations = 0;
  carvox::platform::HostEventCallback event5_callback = nullptr;
  void* event5_context = nullptr;

  const MenuItem* Find(const std::string& label) const;
  MenuItem* Find(const std::string& label);
  const MenuItem* FindId(uint32_t id) const;

  // The user's actions, as the host hands them to the addon.
  void Press(MenuItem& item);
  void Toggle(MenuItem& item, bool on);
  void Slide(MenuItem& item, int value);
  void Choose(MenuItem& item, uint32_t index);
  // Asks an info item for its text, the way a host draws it.
  std::string Info(const MenuItem& item);

  void Frame(double seconds);
  void Event5();

  // The page as a host would list it: sections, items, help texts, defaults, marks.
  std::string PageText() const;

  // Forgets everything the addon registered, for a second init.
  void ForgetAddon();

 private:
  friend struct HostSlots;
  MenuItem& Add(ItemKind kind, uint32_t page, const char* label, const char* help, void* callback,
                void* context);
  void Note(const std::string& what, const std::string& detail);

  carvox::platform::HostApi api_{};
  Transcript* transcript_ = nullptr;
  uint32_t page_id_ = 0;
  uint32_t next_id_ = 100;
  std::string current_section_;
};

std::string KindName(ItemKind kind);

}  // namespace kerosene
