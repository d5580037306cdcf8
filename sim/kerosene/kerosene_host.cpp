// The kerosene host stand-in: a full function table whose slots record everything the addon
// registers and says, the menu as a host keeps it, and the user's actions on it.
// Main thread, which is the game thread (every slot and callback runs on it).
#include "kerosene/kerosene_host.h"

#include <cstring>

#include "kerosene/transcript.h"

namespace kerosene {

using carvox::platform::HostApi;

namespace {

// Gives null the same meaning as an empty string, so the slots can record a text the addon left
// out. The returned copy also means no record depends on the addon's pointer after the call.
std::string Text(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// Formats a slider value the way the addon's format asks, understanding only %d and %%: the
// format comes from the addon and is never handed to printf.
std::string FormatValue(const std::string& format, int value) {
  // A null format arrives here as empty too, having passed through Text, and falls back to the
  // plain number.
  if (format.empty()) return std::to_string(value);
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // With format "%d%%" and value 50, the first pair appends "50" and the second "%", giving
    // "50%". The extra ++i steps over the pair's second character. Any other sequence, such as
    // "%s" or a lone trailing '%', is copied as it stands.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
      out += std::to_string(value);
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

}  // namespace

// The slots: plain functions with C linkage in spirit, never letting an exception out.
struct HostSlots {
  // The table holds plain function pointers, so user is the only way back to the host. It must be
  // the user_data the constructor stored.
  static KeroseneHost& Of(void* user) { return *static_cast<KeroseneHost*>(user); }

  static void RegisterFrame(void* user, carvox::platform::HostFrameCallback callback,
                            void* context) {
    try {
      KeroseneHost& h = Of(user);
      h.frame_callback = callback;
      h.frame_context = context;
      ++h.frame_registrations;
      // Counted after the store, so a second registration both replaces the first callback and is
      // listed.
      if (h.frame_registrations > 1) h.misuses.push_back("register_frame called again");
      h.Note("host", "frame callback registered");
    } catch (...) {
    }
  }

  static uint32_t AddPage(void* user, const char* title) {
    try {
      KeroseneHost& h = Of(user);
      // A non-empty title is the sign that a page exists. The later title still replaces the
      // earlier one and the id stays 1.
      if (!h.page_title.empty()) h.misuses.push_back("add_page called again");
      h.page_title = Text(title);
      h.page_id_ = 1;
      return h.page_id_;
    } catch (...) {
      // Zero can't be mistaken for a real id: the page is 1 and item ids start at 100.
      return 0;
    }
  }

  static void AddSection(void* user, uint32_t page, const char* title) {
    try {
      KeroseneHost& h = Of(user);
      // The test for 0 is needed on its own: before add_page, page_id_ is 0 as well, so page 0
      // would otherwise match. The section is recorded even when the page is wrong.
      if (page != h.page_id_ || page == 0) h.misuses.push_back("add_section on an unknown page");
      // Add copies this into each later item, so an item's section depends on the order of the
      // addon's calls.
      h.current_section_ = Text(title);
      h.sections.push_back(h.current_section_);
    } catch (...) {
    }
  }

  static uint32_t AddButton(void* user, uint32_t page, const char* label, const char* help,
                            carvox::platform::HostButtonCallback callback, void* context) {
    try {
      return Of(user)
          .Add(ItemKind::kButton, page, label, help, reinterpret_cast<void*>(callback), context)
          .id;
    } catch (...) {
      return 0;
    }
  }

  static uint32_t AddToggle(void* user, uint32_t page, const char* label, const char* help,
                            int default_on, carvox::platform::HostToggleCallback callback,
                            void* context) {
    try {
      MenuItem& item = Of(user).Add(ItemKind::kToggle, page, label, help,
                                    reinterpret_cast<void*>(callback), context);
      // Any non-zero default becomes 1, which keeps toggle values to 0 and 1.
      item.default_value = default_on != 0 ? 1 : 0;
      item.value = item.default_value;
      return item.id;
    } catch (...) {
      return 0;
    }
  }

  static uint32_t AddSlider(void* user, uint32_t page, const char* label, const char* help,
                            int default_value, int min, int max, int step, const char* format,
                            carvox::platform::HostSliderCallback callback, void* context) {
    try {
      KeroseneHost& h = Of(user);
      // The reference points into the items vector and holds only until another item is added.
      // Pushing to misuses below doesn't disturb it.
      MenuItem& item =
          h.Add(ItemKind::kSlider, page, label, help, reinterpret_cast<void*>(callback), context);
      item.default_value = default_value;
      item.value = default_value;
      item.min = min;
      item.max = max;
      item.step = step;
      item.format = Text(format);
      // A bad range is listed but the slider stays in the menu with the numbers it was given, so
      // the item's later readers can't assume min <= max or a positive step.
      if (min > max || step <= 0 || default_value < min || default_value > max) {
        h.misuses.push_back("add_slider " + item.label + " with a bad range");
      }
      return item.id;
    } catch (...) {
      return 0;
    }
  }

  static uint32_t AddChoice(void* user, uint32_t page, const char* label, const char* help,
                            const char* const* texts, int count, int default_index,
                            carvox::platform::HostChoiceCallback callback, void* context) {
    try {
      KeroseneHost& h = Of(user);
      MenuItem& item =
          h.Add(ItemKind::kChoice, page, label, help, reinterpret_cast<void*>(callback), context);
      if (texts == nullptr || count <= 0 || count > 64) {
        h.misuses.push_back("add_choice " + item.label + " without texts");
        // Keeps the loop below from reading texts at all, also when the array is there but the
        // count is over 64.
        count = 0;
      }
      for (int i = 0; i < count; ++i) item.choices.push_back(Text(texts[i]));
      // With three texts the valid defaults are 0 to 2, so 3 is listed and becomes 0. When count
      // was set to 0 above, every index fails, so a choice without texts is listed twice.
      if (default_index < 0 || default_index >= count) {
        h.misuses.push_back("add_choice " + item.label + " with a default out of range");
        default_index = 0;
      }
      item.default_value = default_index;
      item.value = default_index;
      return item.id;
    } catch (...) {
      return 0;
    }
  }

  static uint32_t AddInfo(void* user, uint32_t page, const char* label, const char* help,
                          carvox::platform::HostInfoCallback callback, void* context) {
    try {
      return Of(user)
          .Add(ItemKind::kInfo, page, label, help, reinterpret_cast<void*>(callback), context)
          .id;
    } catch (...) {
      return 0;
    }
  }

  static void SetSlider(void* user, uint32_t item_id, int value) {
    try {
      KeroseneHost& h = Of(user);
      for (MenuItem& item : h.items) {
        // An id that belongs to another kind of item is passed over and ends in the misuse after
        // the loop, just as an unknown id does.
        if (item.id != item_id || item.kind != ItemKind::kSlider) continue;
        if (value < item.min || value > item.max) {
          h.misuses.push_back("set_slider " + item.label + " to " + std::to_string(value) +
                              ", outside its range");
        }
        // The value is stored as given, not clamped: 12 on a slider from 0 to 10 is listed and
        // then kept as 12. The slider's callback isn't called here, unlike in Slide.
        item.value = value;
        h.slider_sets.Add({h.now, item_id, value});
        h.Note("slider", item.label + " " + std::to_string(value) + " (set by the addon)");
        return;
      }
      h.misuses.push_back("set_slider on item " + std::to_string(item_id) + ", which is no slider");
    } catch (...) {
    }
  }

  static void ShowNotice(void* user, const char* text) {
    try {
      KeroseneHost& h = Of(user);
      h.notices.Add(h.now, Text(text));
      h.Note("notice", Quoted(Text(text)));
    } catch (...) {
    }
  }

  static void Log(void* user, int level, const char* text) {
    try {
      KeroseneHost& h = Of(user);
      // Only level 0 is accepted without a misuse; the text is recorded at any level.
      if (level != 0) h.misuses.push_back("log at level " + std::to_string(level));
      h.logs.Add(h.now, Text(text));
      h.Note("log", Quoted(Text(text)));
    } catch (...) {
    }
  }

  static void Subscribe(void* user, int event, carvox::platform::HostEventCallback callback,
                        void* context) {
    try {
      KeroseneHost& h = Of(user);
      h.subscribed_events.push_back(event);
      // Every subscription is listed by number, but only event 5 keeps its callback, since Event5
      // is what fires it. A later subscription to 5 replaces the earlier one.
      if (event == 5) {
        h.event5_callback = callback;
        h.event5_context = context;
      }
    } catch (...) {
    }
  }

  static void MarkItem(void* user, uint32_t item_id, int value) {
    try {
      KeroseneHost& h = Of(user);
      for (MenuItem& item : h.items) {
        // Any kind of item can be marked, so only the id is compared.
        if (item.id != item_id) continue;
        item.marked = value != 0;
        return;
      }
      h.misuses.push_back("mark_item on unknown item " + std::to_string(item_id));
    } catch (...) {
    }
  }
};

KeroseneHost::KeroseneHost() {
  api_.size = sizeof(HostApi);
  // The table points back at this very object, which is why the class can't be copied: a copy's
  // slots would still write to the original.
  api_.user_data = this;
  api_.register_frame = &HostSlots::RegisterFrame;
  api_.add_page = &HostSlots::AddPage;
  api_.add_button = &HostSlots::AddButton;
  api_.add_toggle = &HostSlots::AddToggle;
  api_.add_slider = &HostSlots::AddSlider;
  api_.add_choice = &HostSlots::AddChoice;
  api_.add_info = &HostSlots::AddInfo;
  api_.set_slider = &HostSlots::SetSlider;
  api_.show_notice = &HostSlots::ShowNotice;
  api_.log = &HostSlots::Log;
  api_.subscribe = &HostSlots::Subscribe;
  api_.add_section = &HostSlots::AddSection;
  api_.mark_item = &HostSlots::MarkItem;
}

// The common part of the five item slots. A wrong page or missing callback is listed, yet the item
// is still added and gets an id, so the addon's later calls on that id find it.
MenuItem& KeroseneHost::Add(ItemKind kind, uint32_t page, const char* label, const char* help,
                            void* callback, void* context) {
  if (page != page_id_ || page == 0) misuses.push_back("item " + Text(label) + " on unknown page");
  if (callback == nullptr) misuses.push_back("item " + Text(label) + " without a callback");
  MenuItem item;
  item.kind = kind;
  // ForgetAddon doesn't reset the counter, so an id kept from before a second init doesn't match
  // one of the new items.
  item.id = next_id_++;
  item.section = current_section_;
  item.label = Text(label);
  item.help = Text(help);
  item.callback = callback;
  item.context = context;
  items.push_back(std::move(item));
  return items.back();
}

void KeroseneHost::Note(const std::string& what, const std::string& detail) {
  // The transcript is optional; without one, the records in the host's own members are still made.
  if (transcript_ != nullptr) transcript_->Line(now, what, detail);
}

// When labels repeat, the item registered first is found. The pointer goes stale once items grows
// or is cleared.
const MenuItem* KeroseneHost::Find(const std::string& label) const {
  for (const MenuItem& item : items) {
    if (item.label == label) return &item;
  }
  return nullptr;
}

MenuItem* KeroseneHost::Find(const std::string& label) {
  for (MenuItem& item : items) {
    if (item.label == label) return &item;
  }
  return nullptr;
}

const MenuItem* KeroseneHost::FindId(uint32_t id) const {
  for (const MenuItem& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

void KeroseneHost::Press(MenuItem& item) {
  // The kind check is what makes the cast below valid: the callback is stored as void*, and only
  // the kind tells its real signature. The other actions rely on the same check.
  if (item.kind != ItemKind::kButton || item.callback == nullptr) return;
  reinterpret_cast<carvox::platform::HostButtonCallback>(item.callback)(item.context);
}

void KeroseneHost::Toggle(MenuItem& item, bool on) {
  if (item.kind != ItemKind::kToggle || item.callback == nullptr) return;
  item.value = on ? 1 : 0;
  reinterpret_cast<carvox::platform::HostToggleCallback>(item.callback)(item.context, item.value);
}

void KeroseneHost::Slide(MenuItem& item, int value) {
  if (item.kind != ItemKind::kSlider || item.callback == nullptr) return;
  // Stored before the callback runs, because the addon may answer with set_slider from inside it.
  // If the user moves to 7 and the addon sets 5, the slider ends at 5; storing afterwards would
  // bring back 7.
  item.value = value;
  Note("slider", item.label + " " + std::to_string(value) + " (moved by the user)");
  reinterpret_cast<carvox::platform::HostSliderCallback>(item.callback)(item.context, value);
}

void KeroseneHost::Choose(MenuItem& item, uint32_t index) {
  if (item.kind != ItemKind::kChoice || item.callback == nullptr) return;
  item.value = static_cast<int>(index);
  reinterpret_cast<carvox::platform::HostChoiceCallback>(item.callback)(item.context, index);
}

std::string KeroseneHost::Info(const MenuItem& item) {
  if (item.kind != ItemKind::kInfo || item.callback == nullptr) return std::string();
  auto callback = reinterpret_cast<carvox::platform::HostInfoCallback>(item.callback);
  // A guard byte after the capacity catches a callback that writes past what it was given.
  char buffer[257];
  // Filled with a non-zero byte so that a terminator found later must have been written by the
  // callback.
  std::memset(buffer, 0x5a, sizeof buffer);
  constexpr uint32_t kCapacity = 256;
  int full = callback(item.context, buffer, kCapacity);
  if (buffer[kCapacity] != 0x5a) misuses.push_back("info " + item.label + " wrote past its buffer");
  // Must come before the string is built, since that constructor reads on until it meets a zero.
  if (std::memchr(buffer, 0, kCapacity) == nullptr) {
    misuses.push_back("info " + item.label + " left its text unterminated");
    return std::string();
  }
  std::string text(buffer);
  // The callback returns the full length, which may exceed what fitted: 300 with 255 bytes of text
  // is accepted. Below 256 it must match exactly, so 10 for a 9-byte text is listed. Negative
  // values are caught first, before the cast to size_t.
  if (full < 0 ||
      (full < static_cast<int>(kCapacity) && static_cast<size_t>(full) != text.size())) {
    misuses.push_back("info " + item.label + " returned " + std::to_string(full) + " for " +
                      std::to_string(text.size()) + " bytes");
  }
  return text;
}

void KeroseneHost::Frame(double seconds) {
  if (frame_callback != nullptr) frame_callback(frame_context, seconds);
}

void KeroseneHost::Event5() {
  // Noted even when the addon hasn't subscribed, so the transcript shows that the event took
  // place.
  Note("host", "event 5");
  if (event5_callback != nullptr) event5_callback(event5_context);
}

std::string MessageLog::Summary() const {
  std::string got;
  // The total covers all messages, the deque only those kept: 12 added and 5 kept gives "(7
  // earlier) " ahead of the quoted texts.
  const long long earlier = total() - static_cast<long long>(latest().size());
  if (earlier > 0) got.append("(").append(std::to_string(earlier)).append(" earlier) ");
  bool first = true;
  for (const HostMessage& m : latest()) {
    if (!first) got.append(", ");
    got.append(Quoted(m.text));
    first = false;
  }
  return got;
}

std::string KindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::kButton:
      return "button";
    case ItemKind::kToggle:
      return "toggle";
    case ItemKind::kSlider:
      return "slider";
    case ItemKind::kChoice:
      return "choice";
    case ItemKind::kInfo:
      return "info";
  }
  // Reached only by a value outside the enumeration.
  return "item";
}

std::string KeroseneHost::PageText() const {
  if (page_title.empty()) return "(the addon registered no page)\n";
  std::string out = "Page " + Quoted(page_title) + "\n";
  // A start value no ordinary title equals, so the first item prints a heading even when its
  // section is empty. Headings come from the items, so a section without items isn't shown.
  std::string section = "\x01";
  for (const MenuItem& item : items) {
    if (item.section != section) {
      section = item.section;
      out += "\n  [" + section + "]\n";
    }
    std::string line = "    " + item.label;
    // Labels of up to 18 characters, after the indent of 4, line up the kinds in one column;
    // longer ones aren't cut and push the kind to the right.
    if (line.size() < 22) line.resize(22, ' ');
    line.push_back(' ');
    line.append(KindName(item.kind));
    switch (item.kind) {
      case ItemKind::kToggle:
        line += std::string("  default ") + (item.default_value != 0 ? "on" : "off");
        break;
      case ItemKind::kSlider:
        // A range of 0 to 100 in steps of 5 with default 50 and format "%d%%" reads "0% .. 100%
        // step 5  default 50%". The step is printed without the format.
        line += "  " + FormatValue(item.format, item.min) + " .. " +
                FormatValue(item.format, item.max) + " step " + std::to_string(item.step) +
                "  default " + FormatValue(item.format, item.default_value);
        break;
      case ItemKind::kChoice: {
        line += "  ";
        for (size_t i = 0; i < item.choices.size(); ++i) {
          if (i > 0) line += " | ";
          // Brackets show the registered default, not the current value: default 1 of three gives
          // "Off | [Low] | High".
          bool chosen = static_cast<int>(i) == item.default_value;
          line += chosen ? "[" + item.choices[i] + "]" : item.choices[i];
        }
        break;
      }
      default:
        break;
    }
    if (item.marked) line += "  (marked)";
    out += line + "\n";
    if (!item.help.empty()) out += "        " + item.help + "\n";
  }
  return out;
}

// Misuses, notices, logs and slider sets stay, so faults from before a second init still count in
// the final check.
void KeroseneHost::ForgetAddon() {
  page_title.clear();
  sections.clear();
  items.clear();
  subscribed_events.clear();
  frame_callback = nullptr;
  frame_context = nullptr;
  // Back to zero along with the page title, or the second init's ordinary registrations would be
  // listed as repeated calls.
  frame_registrations = 0;
  event5_callback = nullptr;
  event5_context = nullptr;
  // Zero means no page again, so items added before the next add_page are listed.
  page_id_ = 0;
  current_section_.clear();
}

}  // namespace kerosene
