// The "Carvox" page as a table of items, its registration and its handlers. Registration on
// the host thread during init; handlers on the game thread, between frames.
#include "addon/settings_page.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "game/controller_state.h"
#include "game/manual_controls.h"
#include "game/play_rules.h"
#include "game/settings.h"
#include "game/volume_items.h"
#include "shared/media_state.h"
#include "shared/text.h"

namespace carvox {
namespace {

// Describes the menu page as a constant table and turns what the user does there into changes of
// settings, controller and player_choice. RegisterSettingsPage walks kPage in order, and AddItem
// passes each row to the matching function of the host's table, together with the handler the host
// calls back later. The handlers ignore their void* argument and work on shared global objects,
// which is why they rely on running on the game thread between frames. Handlers that place or size
// the card also start a preview, the volume handlers forward the change, and the info callbacks
// copy out text the controller already holds.
constexpr double kPreviewSeconds = 8.0;
constexpr int kSizeMin = 50;
constexpr int kSizeMax = 200;
constexpr int kVolumeStep = 10;

// Sets a deadline instead of adding time, so repeated changes restart the preview and do not stack
// it. At frame_clock 100.0 the deadline is 108.0; another call at 103.0 moves it to 111.0.
void Preview() {
  controller.preview_until = controller.frame_clock + kPreviewSeconds;
}

// The position of a text is the value that ChoiceAt casts to the enum, so reordering the texts
// changes what a pick means even though the size checks below still pass.
constexpr const char* kPlayOnChoices[] = {"Radio OFF", "ON DEMAND", "Any Vehicle", "Button Only"};
constexpr const char* kPlayerChoices[] = {"Any App", "Spotify (desktop)", "Spotifast"};
constexpr const char* kPadButtonsChoices[] = {"Off", "Right Stick + D-pad", "A Play-Pause, X Next"};
constexpr const char* kShowCardChoices[] = {"Off", "Auto (few seconds)", "Always"};
constexpr const char* kPositionChoices[] = {"Top right",    "Top left",    "Top centre",
                                            "Bottom right", "Bottom left", "Bottom centre"};

// Each table lists its setting's choices in the order of their values.
static_assert(std::size(kPlayOnChoices) == static_cast<size_t>(PlayOn::kButtonOnly) + 1);
static_assert(std::size(kPlayerChoices) == static_cast<size_t>(PlayerChoice::kSpotifast) + 1);
static_assert(std::size(kPadButtonsChoices) ==
              static_cast<size_t>(PadButtonMode::kPlayPauseNext) + 1);
static_assert(std::size(kShowCardChoices) == static_cast<size_t>(ShowCard::kAlways) + 1);
static_assert(std::size(kPositionChoices) == static_cast<size_t>(CardPosition::kBottomCentre) + 1);

// The choice at the host's index, or the fallback past the table's end. Host indices are
// unsigned, so a negative index from a confused host lands on the fallback too.
template <class Value, size_t N>
Value ChoiceAt(uint32_t index, const char* const (&)[N], Value fallback) {
  // Only the table's length is used, deduced from the array argument. With the three player texts,
  // index 2 becomes the enum value 2, while index 3 or more gives the fallback.
  return index < N ? static_cast<Value>(index) : fallback;
}

// The rule flags are cleared when switching off as well as on, so state gathered under the old
// setting does not carry over. Any nonzero value from the host counts as on.
void OnEnabled(void*, int on) {
  ClearPlayRuleFlags();
  settings.enabled = on != 0;
}

void OnPlayOn(void*, uint32_t index) {
  // Starting the rules from scratch: a rule that holds is met anew, a pending pause is dropped.
  ClearPlayRuleFlags();
  settings.play_on = ChoiceAt(index, kPlayOnChoices, PlayOn::kRadioOff);
}

void OnPlayer(void*, uint32_t index) {
  // The choice is stored twice: as the enum in settings and as a plain integer in player_choice.
  // Both must be updated together or their readers would follow different players.
  settings.player = ChoiceAt(index, kPlayerChoices, PlayerChoice::kAnyApp);
  player_choice.exchange(static_cast<int32_t>(settings.player));
}

void OnPadButtons(void*, uint32_t index) {
  // An index past the table turns the pad buttons off; it does not return to the default mode.
  settings.pad_buttons = ChoiceAt(index, kPadButtonsChoices, PadButtonMode::kOff);
}

void OnPauseOnExit(void*, int on) {
  settings.pause_on_exit = on != 0;
}

void OnShowCard(void*, uint32_t index) {
  // Unlike the position and size handlers, this one starts no preview. An unknown index falls back
  // to Auto.
  settings.show_card = ChoiceAt(index, kShowCardChoices, ShowCard::kAuto);
}

void OnPosition(void*, uint32_t index) {
  settings.position = ChoiceAt(index, kPositionChoices, CardPosition::kTopRight);
  Preview();
}

void OnMoveRight(void*, int value) {
  // A negative value is meaningful here: it moves the card left. The range of -50 to 50 is set by
  // the slider's row in kPage, and the value is stored as it arrives.
  settings.move_right = value;
  Preview();
}

void OnMoveDown(void*, int value) {
  settings.move_down = value;
  Preview();
}

void OnSize(void*, int value) {
  // The limits are applied again here, whatever the host sends: 30 is stored as 50 and 250 as 200.
  // They repeat the numbers of the Size row in kPage, so change both together.
  settings.size = std::clamp(value, kSizeMin, kSizeMax);
  Preview();
}

void OnPreviewCard(void*) {
  Preview();
}

void OnVolume(void*, int value) {
  VolumeSliderChanged(value);
}

// StepVolume reads a fresh snapshot under the store's lock, whose failure would throw;
// nothing may reach the host, so such a press is dropped.
void OnVolumeUp(void*) {
  // The catch-all also covers exceptions that do not derive from std::exception. The callback then
  // returns normally and the user can simply press again.
  try {
    StepVolume(kVolumeStep);
  } catch (...) {
  }
}

void OnVolumeDown(void*) {
  // Same guard as in OnVolumeUp, with the step negated to go down by 10.
  try {
    StepVolume(-kVolumeStep);
  } catch (...) {
  }
}

int CopyInfo(char* out, uint32_t capacity, const char* text) {
  // A null buffer is given a capacity of zero before CopyText sees it, so the pair never claims
  // room behind a null pointer. The result of CopyText is returned to the host unchanged.
  if (out == nullptr) capacity = 0;
  return CopyText(out, capacity, text);
}

int InfoPlaying(void*, char* out, uint32_t capacity) {
  // The text is prepared elsewhere and kept in the controller, so answering the host costs one
  // bounded copy and no media query.
  return CopyInfo(out, capacity, controller.playing_text);
}

int InfoTitle(void*, char* out, uint32_t capacity) {
  return CopyInfo(out, capacity, controller.title_text);
}

int InfoRadio(void*, char* out, uint32_t capacity) {
  return CopyInfo(out, capacity, controller.radio_text);
}

// A printf-style format shared by all sliders: the value 40 reads "40%", as the doubled sign
// stands for one literal percent sign.
constexpr char kPercentFormat[] = "%d%%";

enum class Slot { kSection, kToggle, kChoice, kSlider, kButton, kInfo };

// One row of the page. Settings items are marked after they are added; buttons, info items
// and the Volume slider are not.
struct PageItem {
  // Decides which of the other fields AddItem reads; the rest keep their defaults. The builders
  // below use designated initialisers, which C++ requires in declaration order, so reordering
  // these fields breaks them.
  Slot slot;
  const char* label;  // the section's title for kSection
  const char* help = "";
  // 0 or 1 for a toggle, an index into choices for a choice, and the starting value for a slider.
  int default_value = 0;
  int min = 0, max = 0, step = 0;
  const char* const* choices = nullptr;
  // Kept beside the pointer because the array's length is lost once it is stored as a pointer.
  int choice_count = 0;
  platform::HostToggleCallback on_toggle = nullptr;
  platform::HostChoiceCallback on_choice = nullptr;
  platform::HostSliderCallback on_slide = nullptr;
  platform::HostButtonCallback on_press = nullptr;
  platform::HostInfoCallback info = nullptr;
  bool marked = false;
  // Tells RegisterSettingsPage which row's id to keep in the controller.
  bool is_volume = false;
};

constexpr PageItem SectionItem(const char* title) {
  return {.slot = Slot::kSection, .label = title};
}

constexpr PageItem ToggleItem(const char* label, const char* help, bool on,
                              platform::HostToggleCallback handler) {
  return {.slot = Slot::kToggle,
          .label = label,
          .help = help,
          .default_value = on ? 1 : 0,
          .on_toggle = handler,
          .marked = true};
}

// A choice's default on the page is the settings record's value at load.
template <class Value>
constexpr int DefaultIndex(Value Settings::*field) {
  // Reads a temporary built from the member initialisers, not the live settings object, so it can
  // be evaluated at compile time for kPage. With show_card initialised to 1, the page starts on
  // "Auto (few seconds)".
  return static_cast<int>(Settings{}.*field);
}

// N is deduced from the array, so choice_count follows when a text is added or removed.
template <int N>
constexpr PageItem ChoiceItem(const char* label, const char* help, const char* const (&texts)[N],
                              int default_index, platform::HostChoiceCallback handler) {
  return {.slot = Slot::kChoice,
          .label = label,
          .help = help,
          .default_value = default_index,
          .choices = texts,
          .choice_count = N,
          .on_choice = handler,
          .marked = true};
}

// Passing is_volume sets two fields at once: the row is remembered by id and is left unmarked,
// since it shows the player's volume and not a stored setting.
constexpr PageItem SliderItem(const char* label, const char* help, int default_value, int min,
                              int max, int step, platform::HostSliderCallback handler,
                              bool is_volume = false) {
  return {.slot = Slot::kSlider,
          .label = label,
          .help = help,
          .default_value = default_value,
          .min = min,
          .max = max,
          .step = step,
          .on_slide = handler,
          .marked = !is_volume,
          .is_volume = is_volume};
}

constexpr PageItem ButtonItem(const char* label, const char* help,
                              platform::HostButtonCallback handler) {
  return {.slot = Slot::kButton, .label = label, .help = help, .on_press = handler};
}

constexpr PageItem InfoItem(const char* label, const char* help, platform::HostInfoCallback text) {
  return {.slot = Slot::kInfo, .label = label, .help = help, .info = text};
}

// Array order is registration order, so a section row must come before the items meant to follow
// it. The toggle and slider defaults are literals that have to agree with the initialisers in
// Settings; only the choices derive theirs. The strings and choice tables have static storage, so
// the pointers given to the host stay valid while the module is loaded.
constexpr PageItem kPage[] = {
    SectionItem("Car Radio"),
    ToggleItem("Enabled",
               "Plays and pauses your PC's media by the rules below. Off by default: nothing is "
               "touched until you switch this on.",
               false, OnEnabled),
    ChoiceItem("Play On",
               "Radio OFF: plays when you switch the car radio off, pauses when you tune to a "
               "station. ON DEMAND: the same with the radio's ON DEMAND tab. Any Vehicle: in every "
               "car. Button Only: only when you press play. The buttons work in any car whatever "
               "you pick.",
               kPlayOnChoices, DefaultIndex(&Settings::play_on), OnPlayOn),
    ChoiceItem("Player",
               "Any App: whatever plays on Windows (Spotify, Spotifast, YouTube in a browser, "
               "VLC...), never the game. Or keep it to one app.",
               kPlayerChoices, DefaultIndex(&Settings::player), OnPlayer),
    ChoiceItem("Pad Buttons",
               "Hold the right stick in and press the d-pad: up plays or pauses, right skips, left "
               "goes back. The game doesn't see the d-pad while the stick is held. Or A and X on "
               "the ON DEMAND screen.",
               kPadButtonsChoices, DefaultIndex(&Settings::pad_buttons), OnPadButtons),
    ToggleItem("Pause On Exit", "Pause when you get out of the car or tune away. On by default.",
               true, OnPauseOnExit),

    SectionItem("Player Card"),
    ChoiceItem("Show Card",
               "Off: no card. Auto: for a few seconds when you get in, the track changes or you "
               "press a button. Always: while your media plays in the car.",
               kShowCardChoices, DefaultIndex(&Settings::show_card), OnShowCard),
    ChoiceItem("Position", "Where the card sits. Changing it shows the card for a few seconds.",
               kPositionChoices, DefaultIndex(&Settings::position), OnPosition),
    SliderItem("Move Right", "Moves the card right, or left below 0, in percent of the screen.", 0,
               -50, 50, 1, OnMoveRight),
    SliderItem("Move Down", "Moves the card down, or up below 0, in percent of the screen.", 0, -50,
               50, 1, OnMoveDown),
    SliderItem("Size", "The card's size.", 100, 50, 200, 10, OnSize),
    ButtonItem("Preview Card",
               "Shows the card for a few seconds, anywhere, to check where it sits.",
               OnPreviewCard),

    SectionItem("Controls"),
    ButtonItem("Play / Pause", "Play or pause.", MenuPlayPause),
    ButtonItem("Next", "Next track or video.", MenuNext),
    ButtonItem("Previous", "Previous track or video.", MenuPrevious),
    SliderItem(
        "Volume",
        "The player's own volume in Windows' mixer (Spotify, Spotifast, the browser...). The "
        "game's volume is never changed.",
        100, 0, 100, 5, OnVolume, true),
    ButtonItem("Volume Up", "+10%.", OnVolumeUp),
    ButtonItem("Volume Down", "-10%.", OnVolumeDown),

    SectionItem("Now"),
    InfoItem("Playing", "What is being controlled, and its state.", InfoPlaying),
    InfoItem("Title", "The current track or video.", InfoTitle),
    InfoItem("Radio", "What the game reports for the car radio.", InfoRadio),
};

// Returns the host's id for the item, 0 (no item) for sections and skipped slots.
uint32_t AddItem(platform::HostApi& host, uint32_t page, const PageItem& item) {
  void* user = host.user_data;
  switch (item.slot) {
    case Slot::kSection:
      // A section yields 0 even when it was added, so the caller never tries to mark it.
      if (host.add_section != nullptr) host.add_section(user, page, item.label);
      return 0;
    case Slot::kToggle:
      // Each function pointer is tested on its own, so a host without toggles still gets the other
      // kinds of items.
      if (host.add_toggle == nullptr) return 0;
      return host.add_toggle(user, page, item.label, item.help, item.default_value, item.on_toggle,
                             nullptr);
    case Slot::kChoice:
      if (host.add_choice == nullptr) return 0;
      return host.add_choice(user, page, item.label, item.help, item.choices, item.choice_count,
                             item.default_value, item.on_choice, nullptr);
    case Slot::kSlider:
      if (host.add_slider == nullptr) return 0;
      return host.add_slider(user, page, item.label, item.help, item.default_value, item.min,
                             item.max, item.step, kPercentFormat, item.on_slide, nullptr);
    case Slot::kButton:
      if (host.add_button == nullptr) return 0;
      return host.add_button(user, page, item.label, item.help, item.on_press, nullptr);
    case Slot::kInfo:
      if (host.add_info == nullptr) return 0;
      return host.add_info(user, page, item.label, item.help, item.info, nullptr);
  }
  // Every Slot case returns above; this covers a value outside the enum.
  return 0;
}

}  // namespace

void RegisterSettingsPage(platform::HostApi& host) {
  // Without add_page the page id is 0, and the items are still offered to the host under that id.
  uint32_t page = host.add_page != nullptr ? host.add_page(host.user_data, "Carvox") : 0;
  for (const PageItem& item : kPage) {
    uint32_t id = AddItem(host, page, item);
    // Assigned even when the id is 0, so a slider that was not added leaves no older id behind.
    if (item.is_volume) controller.volume_item = id;
    // Marking needs the id that adding returned, hence the order; an id of 0 means there is no
    // item to mark.
    if (item.marked && id != 0 && host.mark_item != nullptr) host.mark_item(host.user_data, id, 1);
  }
}

}  // namespace carvox
