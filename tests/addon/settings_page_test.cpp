// The "Carvox" page: what init registers, in which order, and what each handler stores.
// Host thread for the registration, game thread for the handlers (the test plays both).
#include "addon/settings_page.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "addon/lifecycle.h"
#include "game/controller_state.h"
#include "game/manual_controls.h"
#include "game/settings.h"
#include "shared/media_state.h"
#include "shared/text.h"
#include "support/fake_host.h"
#include "support/module_state.h"

namespace carvox {
namespace {

using carvox_test::FakeHost;
using carvox_test::HostItem;
using carvox_test::ItemKind;

// Runs Init against a fake host that records the items it is given, then plays the host and calls
// the recorded handlers to see what each one stores. The fixture registers the page afresh for
// each test; a test finds an item by its label, works it with calls such as Choose, Slide or
// Press, and reads the result from the module's globals, mainly settings and controller. Those
// globals outlive a test, so they are reset before Init, and table tests put back whatever state
// would hide a missed store. The worker body here only waits until a stop is requested, which
// keeps the worker's real job out of the results.
void IdleBody() {
  while (!StopRequested()) WaitForWake(100);
}

// Ids of the last item added when each mark_item came, to see that a mark follows its item.
std::vector<uint32_t> last_item_at_mark;

// Takes the place of the host's mark_item, so it has to keep the marked and mark_values records
// itself besides noting the newest item. The user pointer must be the FakeHost. An id of 0 is
// noted when a mark comes before there is an item.
void MarkAfterItem(void* user, uint32_t item, int value) {
  FakeHost& host = *static_cast<FakeHost*>(user);
  host.marked.push_back(item);
  host.mark_values.push_back(value);
  last_item_at_mark.push_back(host.items.empty() ? 0 : host.items.back().id);
}

class SettingsPageTest : public ::testing::Test {
 protected:
  // Order matters: the reset clears what the last test left, and the worker body and the mark_item
  // hook must both be in place before Init, which registers the page and sends the marks. The
  // fatal ASSERT keeps a test body from running on a page that was not set up.
  void SetUp() override {
    carvox_test::ResetModuleState();
    SetWorkerBodyForTesting(IdleBody);
    last_item_at_mark.clear();
    host_.api()->mark_item = MarkAfterItem;
    ASSERT_EQ(Init(host_.api()), 0);
  }
  // Undoes SetUp in reverse: the idle body is taken away only after Shutdown.
  void TearDown() override {
    Shutdown();
    SetWorkerBodyForTesting(nullptr);
  }

  // Raises all four flags, so that a restart of the play rules has something to clear.
  static void SetPlayRuleFlags() {
    controller.rules_met = controller.rules_acted = true;
    controller.idle_notice_shown = controller.in_charge = true;
  }
  // True if even one flag is left, so a false result proves that all four were cleared.
  static bool AnyPlayRuleFlag() {
    return controller.rules_met || controller.rules_acted || controller.idle_notice_shown ||
           controller.in_charge;
  }

  // Init is given this object's api table. TearDown runs before the members are destroyed, so the
  // table is still there during Shutdown.
  FakeHost host_;
};

// One row of the page. Not every field counts for every kind: default_value is compared for
// toggles, choices and sliders, choices for choices alone, and min, max and step for sliders
// alone. Elsewhere the zeros and empty lists are filler.
struct ExpectedItem {
  ItemKind kind;
  const char* label;
  const char* help;
  // For a choice this is an index into choices: Pad Buttons has 1, which is "Right Stick + D-pad".
  int default_value;
  std::vector<std::string> choices;
  int min, max, step;
};

// Row i is compared with the i-th item registered, so a new or moved item needs its row at the
// same place here. Long help texts are split into adjacent literals, and the space at the end of
// each piece is part of the text.
const ExpectedItem kExpectedPage[] = {
    {ItemKind::kPage, "Carvox", "", 0, {}, 0, 0, 0},
    {ItemKind::kSection, "Car Radio", "", 0, {}, 0, 0, 0},
    {ItemKind::kToggle,
     "Enabled",
     "Plays and pauses your PC's media by the rules below. Off by default: nothing is touched "
     "until you switch this on.",
     0,
     {},
     0,
     0,
     0},
    {ItemKind::kChoice,
     "Play On",
     "Radio OFF: plays when you switch the car radio off, pauses when you tune to a station. ON "
     "DEMAND: the same with the radio's ON DEMAND tab. Any Vehicle: in every car. Button Only: "
     "only when you press play. The buttons work in any car whatever you pick.",
     0,
     {"Radio OFF", "ON DEMAND", "Any Vehicle", "Button Only"},
     0,
     0,
     0},
    {ItemKind::kChoice,
     "Player",
     "Any App: whatever plays on Windows (Spotify, Spotifast, YouTube in a browser, VLC...), "
     "never the game. Or keep it to one app.",
     0,
     {"Any App", "Spotify (desktop)", "Spotifast"},
     0,
     0,
     0},
    {ItemKind::kChoice,
     "Pad Buttons",
     "Hold the right stick in and press the d-pad: up plays or pauses, right skips, left goes "
     "back. The game doesn't see the d-pad while the stick is held. Or A and X on the ON DEMAND "
     "screen.",
     1,
     {"Off", "Right Stick + D-pad", "A Play-Pause, X Next"},
     0,
     0,
     0},
    {ItemKind::kToggle,
     "Pause On Exit",
     "Pause when you get out of the car or tune away. On by default.",
     1,
     {},
     0,
     0,
     0},
    {ItemKind::kSection, "Player Card", "", 0, {}, 0, 0, 0},
    {ItemKind::kChoice,
     "Show Card",
     "Off: no card. Auto: for a few seconds when you get in, the track changes or you press a "
     "button. Always: while your media plays in the car.",
     1,
     {"Off", "Auto (few seconds)", "Always"},
     0,
     0,
     0},
    {ItemKind::kChoice,
     "Position",
     "Where the card sits. Changing it shows the card for a few seconds.",
     0,
     {"Top right", "Top left", "Top centre", "Bottom right", "Bottom left", "Bottom centre"},
     0,
     0,
     0},
    {ItemKind::kSlider,
     "Move Right",
     "Moves the card right, or left below 0, in percent of the screen.",
     0,
     {},
     -50,
     50,
     1},
    {ItemKind::kSlider,
     "Move Down",
     "Moves the card down, or up below 0, in percent of the screen.",
     0,
     {},
     -50,
     50,
     1},
    {ItemKind::kSlider, "Size", "The card's size.", 100, {}, 50, 200, 10},
    {ItemKind::kButton,
     "Preview Card",
     "Shows the card for a few seconds, anywhere, to check where it sits.",
     0,
     {},
     0,
     0,
     0},
    {ItemKind::kSection, "Controls", "", 0, {}, 0, 0, 0},
    {ItemKind::kButton, "Play / Pause", "Play or pause.", 0, {}, 0, 0, 0},
    {ItemKind::kButton, "Next", "Next track or video.", 0, {}, 0, 0, 0},
    {ItemKind::kButton, "Previous", "Previous track or video.", 0, {}, 0, 0, 0},
    {ItemKind::kSlider,
     "Volume",
     "The player's own volume in Windows' mixer (Spotify, Spotifast, the browser...). The game's "
     "volume is never changed.",
     100,
     {},
     0,
     100,
     5},
    {ItemKind::kButton, "Volume Up", "+10%.", 0, {}, 0, 0, 0},
    {ItemKind::kButton, "Volume Down", "-10%.", 0, {}, 0, 0, 0},
    {ItemKind::kSection, "Now", "", 0, {}, 0, 0, 0},
    {ItemKind::kInfo, "Playing", "What is being controlled, and its state.", 0, {}, 0, 0, 0},
    {ItemKind::kInfo, "Title", "The current track or video.", 0, {}, 0, 0, 0},
    {ItemKind::kInfo, "Radio", "What the game reports for the car radio.", 0, {}, 0, 0, 0},
};

TEST_F(SettingsPageTest, RegistersEveryItemInOrderWithItsTexts) {
  // Fatal, because the loop below indexes the table by the host's item count: one item too many
  // would read past its end.
  ASSERT_EQ(host_.items.size(), std::size(kExpectedPage));
  // The page must come first, as its id is what the other items are checked against.
  const uint32_t page = host_.items[0].id;
  for (size_t i = 0; i < host_.items.size(); ++i) {
    const HostItem& got = host_.items[i];
    const ExpectedItem& want = kExpectedPage[i];
    SCOPED_TRACE(want.label);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.help, want.help);
    if (want.kind != ItemKind::kPage) {
      EXPECT_EQ(got.page, page);
    }
    if (want.kind == ItemKind::kToggle || want.kind == ItemKind::kChoice ||
        want.kind == ItemKind::kSlider) {
      EXPECT_EQ(got.default_value, want.default_value);
    }
    if (want.kind == ItemKind::kChoice) {
      EXPECT_EQ(got.choices, want.choices);
    }
    if (want.kind == ItemKind::kSlider) {
      EXPECT_EQ(got.min, want.min);
      EXPECT_EQ(got.max, want.max);
      EXPECT_EQ(got.step, want.step);
      // A printf format: the value 35 shows as "35%".
      EXPECT_EQ(got.format, "%d%%");
    }
    // Pages and sections are only headings here, with no handler to check.
    if (want.kind != ItemKind::kPage && want.kind != ItemKind::kSection) {
      EXPECT_NE(got.callback, nullptr);
      // The handlers get no context of their own; what they store goes to the module's globals.
      EXPECT_EQ(got.context, nullptr);
    }
  }
}

// Comparing whole lists catches a missing mark, an extra one and a wrong order alike. Volume is a
// slider too, but it is not among the marked items.
TEST_F(SettingsPageTest, MarksTheTenSettingsRightAfterEachAndNothingElse) {
  const char* settings_items[] = {"Enabled",       "Play On",   "Player",   "Pad Buttons",
                                  "Pause On Exit", "Show Card", "Position", "Move Right",
                                  "Move Down",     "Size"};
  std::vector<uint32_t> want;
  for (const char* label : settings_items) want.push_back(host_.Item(label)->id);
  EXPECT_EQ(host_.marked, want);
  // Equal lists mean that each mark came before the next item was added. Had "Enabled" been marked
  // after "Play On" was registered, the first entry would be the id of "Play On".
  EXPECT_EQ(last_item_at_mark, want);
  EXPECT_EQ(host_.mark_values, std::vector<int>(want.size(), 1));
}

TEST_F(SettingsPageTest, KeepsTheVolumeSlidersId) {
  // Fatal, since the next line reads through the pointer.
  ASSERT_NE(host_.Item("Volume"), nullptr);
  EXPECT_EQ(controller.volume_item, host_.Item("Volume")->id);
  // Without this, an id of 0 on both sides would pass the comparison above.
  EXPECT_NE(controller.volume_item, 0u);
}

// Compares addresses only; no button is pressed here, so what the controls do is not tested.
TEST_F(SettingsPageTest, TransportButtonsAreTheMenuControls) {
  EXPECT_EQ(host_.Item("Play / Pause")->callback, reinterpret_cast<void*>(&MenuPlayPause));
  EXPECT_EQ(host_.Item("Next")->callback, reinterpret_cast<void*>(&MenuNext));
  EXPECT_EQ(host_.Item("Previous")->callback, reinterpret_cast<void*>(&MenuPrevious));
}

// The buttons step from the known volume, 50 + 10 = 60 and 50 - 10 = 40, while the slider asks for
// its own value, 35, whatever the volume was.
TEST_F(SettingsPageTest, VolumeItemsRequestTheirVolume) {
  struct Case {
    const char* name;
    void (*act)(const FakeHost&);
    int requested;
  } cases[] = {
      {"Volume Up", [](const FakeHost& h) { h.Press("Volume Up"); }, 60},
      {"Volume Down", [](const FakeHost& h) { h.Press("Volume Down"); }, 40},
      {"Volume slider", [](const FakeHost& h) { h.Slide("Volume", 35); }, 35},
  };
  // An app is open: with nothing to control the items request nothing (tests/game/).
  MediaSnapshot open;
  ResetSnapshot(open);
  open.status = SnapshotStatus::kPaused;
  open.volume = 50;
  PublishSnapshot(open);
  for (const Case& c : cases) {
    // Both lines make the cases independent: each step counts from 50 again, and taking the
    // pending request drops the last case's number, which could otherwise pass for this one's.
    controller.known_volume = 50;
    TakeVolumeRequest();
    c.act(host_);
    EXPECT_EQ(PeekVolumeRequest(), c.requested) << c.name;
  }
}

// A choice setting's stored value as its index on the page.
template <auto Field>
int StoredIndex() {
  // Field is a pointer to member fixed at compile time, so each setting gets a plain function of
  // the same type, and fields of different enum types fit in one table.
  return static_cast<int>(settings.*Field);
}

// The fallback belongs to the handler and need not be the item's default on the page: Pad Buttons
// 7 stores 0 although its default is 1, while Show Card 7 stores 1.
TEST_F(SettingsPageTest, ChoiceIndicesOutOfRangeFallBack) {
  struct Case {
    const char* label;
    uint32_t index;
    int (*field)();
    int stored;
  } cases[] = {
      {"Play On", 3, &StoredIndex<&Settings::play_on>, 3},
      {"Play On", 7, &StoredIndex<&Settings::play_on>, 0},
      {"Player", 2, &StoredIndex<&Settings::player>, 2},
      {"Player", 7, &StoredIndex<&Settings::player>, 0},
      {"Pad Buttons", 2, &StoredIndex<&Settings::pad_buttons>, 2},
      {"Pad Buttons", 7, &StoredIndex<&Settings::pad_buttons>, 0},
      {"Show Card", 0, &StoredIndex<&Settings::show_card>, 0},
      {"Show Card", 7, &StoredIndex<&Settings::show_card>, 1},
      {"Position", 5, &StoredIndex<&Settings::position>, 5},
      {"Position", 7, &StoredIndex<&Settings::position>, 0},
      // A negative index from the host arrives as a huge unsigned one.
      {"Show Card", static_cast<uint32_t>(-1), &StoredIndex<&Settings::show_card>, 1},
      {"Position", static_cast<uint32_t>(-2), &StoredIndex<&Settings::position>, 0},
  };
  for (const Case& c : cases) {
    // Each field starts from a value that none of its cases expects, so a handler that stored
    // nothing would fail. Position, for one, starts at top left, and its cases expect 5 or 0.
    settings = Settings{};
    settings.play_on = PlayOn::kOnDemand;
    settings.player = PlayerChoice::kSpotify;
    settings.pad_buttons = PadButtonMode::kStickAndDpad;
    settings.position = CardPosition::kTopLeft;
    settings.show_card = ShowCard::kAlways;
    host_.Choose(c.label, c.index);
    EXPECT_EQ(c.field(), c.stored) << c.label << " index " << c.index;
  }
}

// The choice lives in two places, settings.player and the atomic player_choice, and both must hold
// the same value after the fallback. Nothing is reset between cases; the expected values 2, 1, 0,
// 2, 0 change at every step, so a missed store shows.
TEST_F(SettingsPageTest, PlayerIsExchangedIntoTheWorkersCopy) {
  struct Case {
    uint32_t index;
    int stored;
  } cases[] = {{2, 2}, {1, 1}, {7, 0}, {2, 2}, {0, 0}};
  for (const Case& c : cases) {
    host_.Choose("Player", c.index);
    EXPECT_EQ(static_cast<int>(settings.player), c.stored) << "index " << c.index;
    EXPECT_EQ(player_choice.load(), c.stored) << "index " << c.index;
  }
}

TEST_F(SettingsPageTest, TogglesStoreAnyNonZeroAsOn) {
  struct Case {
    const char* label;
    int value;
    // Points into the live settings, so it is read after the handler has run.
    const bool* field;
    bool stored;
  } cases[] = {
      {"Enabled", 1, &settings.enabled, true},
      {"Enabled", 0, &settings.enabled, false},
      {"Enabled", -3, &settings.enabled, true},
      {"Pause On Exit", 0, &settings.pause_on_exit, false},
      {"Pause On Exit", 2, &settings.pause_on_exit, true},
  };
  for (const Case& c : cases) {
    host_.Toggle(c.label, c.value);
    EXPECT_EQ(*c.field, c.stored) << c.label << " " << c.value;
  }
}

// Any call restarts the rules, even one that stores the value already there or an index out of
// range such as 9.
TEST_F(SettingsPageTest, EnabledAndPlayOnRestartThePlayRules) {
  struct Case {
    const char* name;
    bool toggle;
    // The toggle's value or the choice's index, depending on toggle.
    int value;
  } cases[] = {{"Enabled on", true, 1},
               {"Enabled off", true, 0},
               {"Play On same value", false, 0},
               {"Play On Any Vehicle", false, 2},
               {"Play On out of range", false, 9}};
  for (const Case& c : cases) {
    // Raised again for each case, since the case before should have cleared them.
    SetPlayRuleFlags();
    if (c.toggle)
      host_.Toggle("Enabled", c.value);
    else
      host_.Choose("Play On", static_cast<uint32_t>(c.value));
    EXPECT_FALSE(AnyPlayRuleFlag()) << c.name;
    // Switching off while the rules hold must not pause what plays.
    EXPECT_EQ(PeekCommands(), 0u) << c.name;
  }
}

TEST_F(SettingsPageTest, OtherSettingsLeaveThePlayRulesAlone) {
  SetPlayRuleFlags();
  host_.Choose("Player", 1);
  host_.Choose("Pad Buttons", 2);
  host_.Toggle("Pause On Exit", 0);
  host_.Choose("Show Card", 2);
  host_.Slide("Size", 120);
  // All four must still be set; AnyPlayRuleFlag would pass with three of them lost.
  EXPECT_TRUE(controller.rules_met && controller.rules_acted && controller.idle_notice_shown &&
              controller.in_charge);
}

// Size is held to 50..200 by the handler itself: 40 becomes 50 and 250 becomes 200. The moves are
// registered with a range of -50..50, yet the handler keeps a 77 as it is.
TEST_F(SettingsPageTest, SizeIsClampedAndMovesAreNot) {
  struct Case {
    const char* label;
    int value;
    const int* field;
    int stored;
  } cases[] = {
      {"Size", 40, &settings.size, 50},
      {"Size", 250, &settings.size, 200},
      {"Size", 50, &settings.size, 50},
      {"Size", 200, &settings.size, 200},
      {"Size", 130, &settings.size, 130},
      {"Size", INT_MIN, &settings.size, 50},
      {"Size", -100, &settings.size, 50},
      {"Move Right", -50, &settings.move_right, -50},
      {"Move Right", 77, &settings.move_right, 77},
      {"Move Down", -80, &settings.move_down, -80},
  };
  for (const Case& c : cases) {
    host_.Slide(c.label, c.value);
    EXPECT_EQ(*c.field, c.stored) << c.label << " " << c.value;
  }
}

// A call that falls back or is clamped, such as Position 9 or Size 250, previews like any other.
TEST_F(SettingsPageTest, CardSettingsPreviewForEightSecondsEvenWhenOff) {
  struct Case {
    const char* name;
    void (*act)(const FakeHost&);
  } cases[] = {
      {"Position", [](const FakeHost& h) { h.Choose("Position", 3); }},
      {"Position out of range", [](const FakeHost& h) { h.Choose("Position", 9); }},
      {"Move Right", [](const FakeHost& h) { h.Slide("Move Right", 10); }},
      {"Move Down", [](const FakeHost& h) { h.Slide("Move Down", -10); }},
      {"Size", [](const FakeHost& h) { h.Slide("Size", 250); }},
      {"Preview Card", [](const FakeHost& h) { h.Press("Preview Card"); }},
  };
  for (const Case& c : cases) {
    // Neither the master switch nor being in a car may be needed for a preview, so both are off.
    settings.enabled = false;
    controller.in_vehicle = false;
    controller.frame_clock = 12.25;
    // Cleared each time, or the end time set by the case before would pass for this one's.
    controller.preview_until = 0.0;
    controller.card_until = 3.0;
    c.act(host_);
    // The preview ends eight seconds after the frame clock: 12.25 + 8 = 20.25.
    EXPECT_DOUBLE_EQ(controller.preview_until, 20.25) << c.name;
    // The preview has its own end time and leaves the ordinary card's alone.
    EXPECT_EQ(controller.card_until, 3.0) << c.name;
  }
}

TEST_F(SettingsPageTest, NonCardSettingsDoNotPreview) {
  // With the clock at 12 a preview would end at 20, which cannot be mistaken for the 0 expected
  // below.
  controller.frame_clock = 12.0;
  host_.Choose("Show Card", 2);
  host_.Choose("Play On", 1);
  host_.Toggle("Enabled", 1);
  EXPECT_EQ(controller.preview_until, 0.0);
}

// The capacity counts the terminator, and the return value is the full length however much was
// cut. "Playing (Spotify)" has 17 characters: 18 bytes hold it whole, 17 lose the closing bracket,
// and 1 leaves room for the terminator alone.
TEST_F(SettingsPageTest, InfoItemsCopyTheirTextCutAndTerminated) {
  CopyText(controller.playing_text, "Playing (Spotify)");
  CopyText(controller.title_text, "Daft Punk - Digital Love");
  CopyText(controller.radio_text, "Off");
  struct Case {
    const char* label;
    uint32_t capacity;
    const char* shown;
    int returned;
  } cases[] = {
      {"Playing", 64, "Playing (Spotify)", 17},
      {"Playing", 18, "Playing (Spotify)", 17},
      {"Playing", 17, "Playing (Spotify", 17},
      {"Playing", 8, "Playing", 17},
      {"Playing", 1, "", 17},
      {"Title", 64, "Daft Punk - Digital Love", 24},
      {"Title", 5, "Daft", 24},
      {"Radio", 64, "Off", 3},
  };
  for (const Case& c : cases) {
    // Larger than the biggest capacity used, 64, so that the byte just past it can be checked.
    char buffer[80];
    // The filler shows up both a missing terminator and a write beyond the capacity.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(host_.Info(c.label, buffer, c.capacity), c.returned) << c.label << " " << c.capacity;
    EXPECT_STREQ(buffer, c.shown) << c.label << " " << c.capacity;
    // Nothing is written past the capacity the host gave.
    EXPECT_EQ(buffer[c.capacity], 'x') << c.label << " " << c.capacity;
  }
}

// With no capacity not even a terminator may be written, and a null buffer is accepted even with a
// capacity of 16. Both calls still return the length of the text, 1.
TEST_F(SettingsPageTest, InfoWithNoRoomWritesNothing) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(host_.Info("Radio", buffer, 0), 1);  // "-" before the first refresh
  // The array has no terminator, so the length is given.
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(host_.Info("Title", nullptr, 16), 1);
}

TEST_F(SettingsPageTest, NowItemsShowADashBeforeTheFirstRefresh) {
  for (const char* label : {"Playing", "Title", "Radio"}) EXPECT_EQ(host_.InfoText(label), "-");
}

}  // namespace
}  // namespace carvox
