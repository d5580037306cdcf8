// A host table whose slots record every call, for tests that drive the module's code the way
// the kerosene host does. Game thread (tests run frames and handlers on one thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_api.h"

namespace carvox_test {

enum class ItemKind { kPage, kSection, kButton, kToggle, kSlider, kChoice, kInfo };

struct HostItem {
  ItemKind kind;
  uint32_t id;  // the id the host returned (0 for sections)
  uint32_t page;
  std::string label;
  std::string help;
  int default_value = 0;  // toggle, slider, choice index
  int min = 0, max = 0, step = 0;
  std::string format;
  std::vector<std::string> choices;
  void* callback = nullptr;
  void* context = nullptr;
};

class FakeHost {
 public:
  FakeHost();
  // The table to hand to Init; size 320 unless changed.
  carvox::platform::HostApi* api() { return &api_; }

  std::vector<HostItem> items;   // pages, sections and items, in registration order
  std::vector<uint32_t> marked;  // item ids passed to mark_item (value 1)
  std::vector<int> mark_values;
  std::vector<std::string> logs;
  std::vector<int> log_levels;
  std::vector<std::string> notices;
  std::vector<std::pair<uint32_t, int>> slider_sets;
  std::vector<int> subscribed_events;
  carvox::platform::HostEventCallback event_callback = nullptr;
  carvox::platform::HostFrameCallback frame_callback = nullptr;
  int frame_registrations = 0;

  // Finds an item by label (not sections or pages); null when absent.
  const HostItem* Item(const std::string& label) const;
  // Invokes the handler of the item with that label, as the host would on user action.
  void Press(const std::string& label) const;
  void Toggle(const std::string& label, int on) const;
  void Slide(const std::string& label, int value) const;
  void Choose(const std::string& label, uint32_t index) const;
  // Asks an info item for its text with the given capacity; returns the callback's result.
  int Info(const std::string& label, char* out, uint32_t capacity) const;
  std::string InfoText(const std::string& label) const;
  // Runs one frame through the registered frame callback.
  void Frame(double seconds) const;
  void Event5() const;

 private:
  carvox::platform::HostApi api_{};
  uint32_t next_id_ = 1;
  friend struct FakeHostSlots;
};

}  // namespace carvox_test
