// The recording host table of fake_host.h.
#include "support/fake_host.h"

#include <stdexcept>

namespace carvox_test {

using carvox::platform::HostApi;

// Fills a host function table with static slots that write down what the module registers and
// calls, so that a test can look at it and play the user. The table's user pointer leads each slot
// back to its FakeHost, where registrations land in `items` and other calls in their own lists.
// Press, Toggle, Slide, Choose and Info then find an item by label and call its stored handler
// with its stored context. The module therefore has to register its items, frame callback and
// event handler before a test can drive them.
struct FakeHostSlots {
  static FakeHost& Self(void* user) { return *static_cast<FakeHost*>(user); }

  static uint32_t Add(void* user, HostItem item) {
    FakeHost& h = Self(user);
    // Sections use up no id: page, section, button in that order get 1, 0, 2. Ids start at 1, so 0
    // is never a page or an item.
    item.id = item.kind == ItemKind::kSection ? 0 : h.next_id_++;
    h.items.push_back(item);
    return item.id;
  }

  static void RegisterFrame(void* user, carvox::platform::HostFrameCallback cb, void*) {
    // A later registration replaces the callback, and the counter shows that it happened. The
    // context is not kept; Frame passes null.
    Self(user).frame_callback = cb;
    ++Self(user).frame_registrations;
  }
  static uint32_t AddPage(void* user, const char* title) {
    return Add(user, {ItemKind::kPage, 0, 0, title, ""});
  }
  static uint32_t AddButton(void* user, uint32_t page, const char* label, const char* help,
                            carvox::platform::HostButtonCallback cb, void* ctx) {
    HostItem item{ItemKind::kButton, 0, page, label, help};
    // Handlers of five signatures share one void* field. `kind` is what tells which type to cast
    // back to, so the two must be set together.
    item.callback = reinterpret_cast<void*>(cb);
    item.context = ctx;
    return Add(user, item);
  }
  static uint32_t AddToggle(void* user, uint32_t page, const char* label, const char* help, int def,
                            carvox::platform::HostToggleCallback cb, void* ctx) {
    HostItem item{ItemKind::kToggle, 0, page, label, help};
    item.default_value = def;
    item.callback = reinterpret_cast<void*>(cb);
    item.context = ctx;
    return Add(user, item);
  }
  static uint32_t AddSlider(void* user, uint32_t page, const char* label, const char* help, int def,
                            int min, int max, int step, const char* format,
                            carvox::platform::HostSliderCallback cb, void* ctx) {
    HostItem item{ItemKind::kSlider, 0, page, label, help};
    item.default_value = def;
    item.min = min;
    item.max = max;
    item.step = step;
    item.format = format;
    item.callback = reinterpret_cast<void*>(cb);
    item.context = ctx;
    return Add(user, item);
  }
  static uint32_t AddChoice(void* user, uint32_t page, const char* label, const char* help,
                            const char* const* texts, int count, int def,
                            carvox::platform::HostChoiceCallback cb, void* ctx) {
    HostItem item{ItemKind::kChoice, 0, page, label, help};
    // The texts are copied into strings, so the caller's array need not outlive the call.
    for (int i = 0; i < count; ++i) item.choices.emplace_back(texts[i]);
    item.default_value = def;
    item.callback = reinterpret_cast<void*>(cb);
    item.context = ctx;
    return Add(user, item);
  }
  static uint32_t AddInfo(void* user, uint32_t page, const char* label, const char* help,
                          carvox::platform::HostInfoCallback cb, void* ctx) {
    HostItem item{ItemKind::kInfo, 0, page, label, help};
    item.callback = reinterpret_cast<void*>(cb);
    item.context = ctx;
    return Add(user, item);
  }
  static void SetSlider(void* user, uint32_t item, int value) {
    // Only recorded: the item keeps its default_value and its handler is not called.
    Self(user).slider_sets.emplace_back(item, value);
  }
  static void ShowNotice(void* user, const char* text) { Self(user).notices.emplace_back(text); }
  static void Log(void* user, int level, const char* text) {
    // logs and log_levels grow together, so the same index in both is one call.
    Self(user).logs.emplace_back(text);
    Self(user).log_levels.push_back(level);
  }
  static void Subscribe(void* user, int event, carvox::platform::HostEventCallback cb, void*) {
    // Every event number is listed, but only the last handler is kept, and that is the one Event5
    // calls.
    Self(user).subscribed_events.push_back(event);
    Self(user).event_callback = cb;
  }
  static void AddSection(void* user, uint32_t page, const char* title) {
    Add(user, {ItemKind::kSection, 0, page, title, ""});
  }
  static void MarkItem(void* user, uint32_t item, int value) {
    Self(user).marked.push_back(item);
    Self(user).mark_values.push_back(value);
  }
};

FakeHost::FakeHost() {
  api_.size = carvox::platform::kHostApiMinimumSize;
  // The table points back at this object, so it must stay at its address while the module holds
  // the table; a copy's table would still record into the original.
  api_.user_data = this;
  api_.register_frame = &FakeHostSlots::RegisterFrame;
  api_.add_page = &FakeHostSlots::AddPage;
  api_.add_button = &FakeHostSlots::AddButton;
  api_.add_toggle = &FakeHostSlots::AddToggle;
  api_.add_slider = &FakeHostSlots::AddSlider;
  api_.add_choice = &FakeHostSlots::AddChoice;
  api_.add_info = &FakeHostSlots::AddInfo;
  api_.set_slider = &FakeHostSlots::SetSlider;
  api_.show_notice = &FakeHostSlots::ShowNotice;
  api_.log = &FakeHostSlots::Log;
  api_.subscribe = &FakeHostSlots::Subscribe;
  api_.add_section = &FakeHostSlots::AddSection;
  api_.mark_item = &FakeHostSlots::MarkItem;
}

const HostItem* FakeHost::Item(const std::string& label) const {
  for (const HostItem& item : items) {
    // Pages and sections may carry an item's label, so they are passed over. Among items with
    // equal labels the first registered wins. The pointer returned lasts only until the next
    // registration, which may move the vector.
    if (item.kind != ItemKind::kPage && item.kind != ItemKind::kSection && item.label == label)
      return &item;
  }
  return nullptr;
}

static const HostItem& Need(const FakeHost& host, const std::string& label, ItemKind kind) {
  const HostItem* item = host.Item(label);
  // The kind check protects the casts in the callers: a handler must be called with its own
  // signature. If an info item "Volume" was registered before a slider "Volume", Slide("Volume",
  // 5) throws.
  if (item == nullptr || item->kind != kind) throw std::runtime_error("no such item: " + label);
  return *item;
}

void FakeHost::Press(const std::string& label) const {
  const HostItem& item = Need(*this, label, ItemKind::kButton);
  reinterpret_cast<carvox::platform::HostButtonCallback>(item.callback)(item.context);
}
void FakeHost::Toggle(const std::string& label, int on) const {
  const HostItem& item = Need(*this, label, ItemKind::kToggle);
  reinterpret_cast<carvox::platform::HostToggleCallback>(item.callback)(item.context, on);
}
void FakeHost::Slide(const std::string& label, int value) const {
  const HostItem& item = Need(*this, label, ItemKind::kSlider);
  reinterpret_cast<carvox::platform::HostSliderCallback>(item.callback)(item.context, value);
}
void FakeHost::Choose(const std::string& label, uint32_t index) const {
  const HostItem& item = Need(*this, label, ItemKind::kChoice);
  // The index is not compared with the number of choices, so a test can also hand over one out of
  // range.
  reinterpret_cast<carvox::platform::HostChoiceCallback>(item.callback)(item.context, index);
}
int FakeHost::Info(const std::string& label, char* out, uint32_t capacity) const {
  const HostItem& item = Need(*this, label, ItemKind::kInfo);
  return reinterpret_cast<carvox::platform::HostInfoCallback>(item.callback)(item.context, out,
                                                                             capacity);
}
std::string FakeHost::InfoText(const std::string& label) const {
  // Zeroed, so a handler that writes nothing gives an empty string. The text has to end within 512
  // bytes.
  char buffer[512] = {};
  Info(label, buffer, sizeof buffer);
  return buffer;
}
void FakeHost::Frame(double seconds) const {
  if (frame_callback == nullptr) throw std::runtime_error("no frame callback registered");
  frame_callback(nullptr, seconds);
}
void FakeHost::Event5() const {
  if (event_callback == nullptr) throw std::runtime_error("no event handler subscribed");
  event_callback(nullptr);
}

}  // namespace carvox_test
