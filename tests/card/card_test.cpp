// The card: when it shows and fades, where its box goes, its texts, controls, times and
// progress, drawn through the hook stand-in. Game thread.
#include "card/card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "card/primitives.h"
#include "card/texture_cache.h"
#include "card_fixture.h"
#include "shared/text.h"

namespace carvox {
namespace {

using carvox_test::Px;
using vicehook::DrawKind;

// Colours are RRGGBBAA with the opacity in the low byte. The tests tell shapes apart by exact
// colour, so these hold only while the card is not fading: opaque black marks the glyphs on the
// centre control.
constexpr uint32_t kBlack = 0x000000ff;
constexpr uint32_t kTrackColour = 0xffffff40;
// The disc of the centre control has this colour too, so colour alone does not identify the
// progress fill; BarRows also filters by row.
constexpr uint32_t kFillColour = 0xffffffff;

// Shown always, in a car under the rules, top left on a 1920 x 1080 window: the card's
// corner is at (28, 28) and one design unit is one pixel.
class CardTest : public carvox_test::CardFixture {
 protected:
  // The base SetUp must run first: it puts canvas_ back to 2560 x 1440, which would undo
  // SetWindow. The clock stands at 10.0 so that a deadline in a test can lie before, at or after
  // it.
  void SetUp() override {
    CardFixture::SetUp();
    SetWindow(1920.0f, 1080.0f);
    input_.enabled = true;
    input_.show_card = ShowCard::kAlways;
    input_.position = CardPosition::kTopLeft;
    input_.in_vehicle = true;
    input_.rules_met = true;
    input_.frame_clock = 10.0;
  }

  // Leaves the times and the picture paths alone, so a path copied in before a loop survives the
  // calls inside it. The app name and headline are filled as well, which lets a test see that they
  // stay hidden while title and artist are present.
  void Media(SnapshotStatus status, const char* title, const char* artist) {
    snapshot_.status = status;
    CopyText(snapshot_.title, title);
    CopyText(snapshot_.artist, artist);
    CopyText(snapshot_.app_name, "Spotify");
    CopyText(snapshot_.headline, "Artist - Title");
  }
  // The stamp is counted back from the input's now_ms: 2000 ago gives 1000000 - 2000 = 998000. A
  // negative age means a stamp in the future; the cast and the subtraction wrap as unsigned, so
  // -60000 gives 1060000.
  void Times(int64_t position, int64_t duration, int64_t taken_ago_ms) {
    snapshot_.position_ms = position;
    snapshot_.duration_ms = duration;
    snapshot_.taken_at_ms = input_.now_ms - static_cast<uint64_t>(taken_ago_ms);
  }

  // Clears the recorded calls first, so the helpers below see one frame only. The record of
  // created textures is not cleared, which is how tests count creations over several frames.
  void Draw() {
    vicehook::ClearDraws();
    DrawCard(input_);
  }
  // Keeps the order of drawing, which the tests rely on: first line, second line, then elapsed
  // time and length when both are known.
  static std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& d : Calls(DrawKind::kText)) out.emplace_back(d.text);
    return out;
  }
  // The first drawImage, in pixels: the backdrop, when there is one, is the card's box.
  static Px FirstImage() {
    const auto images = Calls(DrawKind::kImage);
    // A width of -1 matches no expected box, so a missing picture fails the comparison instead of
    // reading past an empty list. The colour is 0 here and in the expected boxes, as only position
    // and size count.
    if (images.empty()) return {-1, -1, -1, -1, 0};
    return {ToPx(images[0].x, true), ToPx(images[0].y, false), ToPx(images[0].w, true),
            ToPx(images[0].h, false), 0};
  }
  // Rows of the progress track (card rows 97 to 100) in one colour.
  static std::vector<Px> BarRows(uint32_t colour) {
    // The 28 is the card's top margin, so this works only for a card at the top, at Size 100 on a
    // window 1080 high: rows y 125 to 128. The row limits keep out the white disc, which ends at
    // card row 86.
    std::vector<Px> out;
    for (const Px& r : Rects()) {
      if (r.colour == colour && r.y >= 28 + 97 && r.y < 28 + 101) out.push_back(r);
    }
    return out;
  }
  // The edge is exclusive, x + w. The widest reach is taken because the rows at the rounded ends
  // can be shorter than the middle ones. No rows give -1, the value the position cases use for no
  // fill.
  static long RightEdge(const std::vector<Px>& rows) {
    long right = -1;
    for (const Px& r : rows) right = std::max(right, r.x + r.w);
    return right;
  }
  // The order is the index order in which the card asks for icons: play, pause, previous, next.
  // The files are written before icon_path is set, so they exist by the time the next frame loads
  // them.
  void IconsReady() {
    icon_files_[0] = WriteImage("icon-play.png");
    icon_files_[1] = WriteImage("icon-pause.png");
    icon_files_[2] = WriteImage("icon-prev.png");
    icon_files_[3] = WriteImage("icon-next.png");
    cache_.icon_path = &IconFile;
  }
  // Static, so that it can be handed over by address without a test object. The pointer it returns
  // belongs to icon_files_ and holds only until that string is changed; an index outside 0 to 3
  // gives an empty path.
  static const char* IconFile(int32_t index) {
    return index >= 0 && index < 4 ? icon_files_[index].c_str() : "";
  }
  // Only the file name is compared, because the folder carries the process id and differs from run
  // to run. An id with no recorded path reads as "?", which matches no expected name.
  static std::string TextureName(int id) {
    const std::string* path = vicehook::TexturePath(id);
    return path != nullptr ? std::filesystem::path(*path).filename().string() : "?";
  }

  // Outlives a single test, while TearDown deletes the files it names. A test that wants icons has
  // to write them again, and one that wants a missing path has to clear the entry.
  static inline std::string icon_files_[4];
};

// The clock is 10, and deadlines are strict: 10.5 still shows, 10.0 does not. Being in charge
// stands in for the rules but not for the car or the settings, while a running preview overrides
// all of these.
TEST_F(CardTest, VisibilityFollowsSettingsCarRulesAutoTimeAndPreview) {
  struct Case {
    const char* name;
    bool enabled;
    ShowCard show_card;
    bool in_vehicle, rules_met, in_charge;
    double card_until, preview_until;
    bool drawn;
  } cases[] = {
      {"always in a car under the rules", true, ShowCard::kAlways, true, true, false, 0, 0, true},
      {"in charge without the rules", true, ShowCard::kAlways, true, false, true, 0, 0, true},
      {"neither rules nor in charge", true, ShowCard::kAlways, true, false, false, 0, 0, false},
      {"addon off", false, ShowCard::kAlways, true, true, true, 0, 0, false},
      {"show card off", true, ShowCard::kOff, true, true, true, 20, 0, false},
      {"on foot with always", true, ShowCard::kAlways, false, true, true, 0, 0, false},
      {"auto before its deadline", true, ShowCard::kAuto, true, true, false, 10.5, 0, true},
      {"auto at its deadline", true, ShowCard::kAuto, true, true, false, 10.0, 0, false},
      {"auto after its deadline", true, ShowCard::kAuto, true, true, false, 4, 0, false},
      {"preview while off and on foot", false, ShowCard::kOff, false, false, false, 0, 18, true},
      {"preview at its deadline", false, ShowCard::kOff, false, false, false, 0, 10.0, false},
  };
  for (const Case& c : cases) {
    input_.enabled = c.enabled;
    input_.show_card = c.show_card;
    input_.in_vehicle = c.in_vehicle;
    input_.rules_met = c.rules_met;
    input_.in_charge = c.in_charge;
    input_.card_until = c.card_until;
    input_.preview_until = c.preview_until;
    Draw();
    // An empty record can stand for hidden because a visible card draws something even with no
    // media: its hints, background and track.
    EXPECT_EQ(!vicehook::Draws().empty(), c.drawn) << c.name;
  }
}

// The opacity is the time left over 0.4 s, capped at 1: 0.1 / 0.4 = 0.25. In the white first line
// that becomes the low byte, 0.25 x 255 = 63.75, rounded to 64 or 0x40; half gives 0x80.
TEST_F(CardTest, AutoFadesOverItsLastFourTenthsAndNothingElseFades) {
  struct Case {
    const char* name;
    ShowCard show_card;
    double left, preview_left;
    float alpha;
    uint32_t first_line;
  } cases[] = {
      {"auto, 0.1 s left", ShowCard::kAuto, 0.1, 0, 0.25f, 0xffffff40},
      {"auto, 0.2 s left", ShowCard::kAuto, 0.2, 0, 0.5f, 0xffffff80},
      {"auto, 0.4 s left", ShowCard::kAuto, 0.4, 0, 1.0f, 0xffffffff},
      {"auto, 5 s left", ShowCard::kAuto, 5, 0, 1.0f, 0xffffffff},
      {"always near its auto deadline", ShowCard::kAlways, 0.1, 0, 1.0f, 0xffffffff},
      {"preview over an ending auto card", ShowCard::kAuto, 0.1, 0.1, 1.0f, 0xffffffff},
  };
  for (const Case& c : cases) {
    input_.show_card = c.show_card;
    input_.card_until = input_.frame_clock + c.left;
    // With 0 left the preview deadline equals the clock, which counts as over, so only the last
    // case has a preview running. There both deadlines are 0.1 s away and the preview still keeps
    // the card opaque.
    input_.preview_until = input_.frame_clock + c.preview_left;
    Draw();
    // Checked at both ends: the opacity the canvas is given, and below it the colour that reaches
    // the hook, so a fade that is computed but not applied would fail.
    EXPECT_FLOAT_EQ(CardCanvas(input_).alpha, c.alpha) << c.name;
    const auto texts = Calls(DrawKind::kText);
    ASSERT_FALSE(texts.empty()) << c.name;
    EXPECT_EQ(texts[0].color, c.first_line) << c.name;
  }
}

// The margin is 28 on the sides the card is anchored to. Right: 1920 - 28 - 380 = 1512; centre:
// (1920 - 380) / 2 = 770; bottom: 1080 - 28 - 112 = 940.
TEST_F(CardTest, BoxSitsByPositionWithTheMargin) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  // The box is read from the backdrop picture, the first image drawn, so the file has to exist;
  // without it FirstImage would find nothing.
  CopyText(snapshot_.backdrop_path, WriteImage("backdrop.png").c_str());
  struct Case {
    const char* name;
    CardPosition position;
    Px box;
  } cases[] = {
      {"top right", CardPosition::kTopRight, {1512, 28, 380, 112, 0}},
      {"top left", CardPosition::kTopLeft, {28, 28, 380, 112, 0}},
      {"top centre", CardPosition::kTopCentre, {770, 28, 380, 112, 0}},
      {"bottom right", CardPosition::kBottomRight, {1512, 940, 380, 112, 0}},
      {"bottom left", CardPosition::kBottomLeft, {28, 940, 380, 112, 0}},
      {"bottom centre", CardPosition::kBottomCentre, {770, 940, 380, 112, 0}},
  };
  for (const Case& c : cases) {
    input_.position = c.position;
    Draw();
    EXPECT_EQ(FirstImage(), c.box) << c.name;
  }
}

// The scale is Size / 100 times window height / 1080, and it applies to margin and box alike. Size
// 200 at 1440 gives 2.667: margin 74.67, width 1013.33, height 298.67, and x = 2560 - 74.67 -
// 1013.33 = 1472. Rounding comes last, hence 75, 1013 and 299.
TEST_F(CardTest, ScaleFollowsSizeAndWindowHeight) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  CopyText(snapshot_.backdrop_path, WriteImage("backdrop.png").c_str());
  input_.position = CardPosition::kTopRight;
  struct Case {
    const char* name;
    int size;
    float screen_w, screen_h;
    Px box;
  } cases[] = {
      {"100 % at 1080 is one pixel a unit", 100, 1920, 1080, {1512, 28, 380, 112, 0}},
      {"200 % at 1440 is 2.667", 200, 2560, 1440, {1472, 75, 1013, 299, 0}},
      {"100 % at 1440", 100, 2560, 1440, {2016, 37, 507, 149, 0}},
      {"50 % at 1080", 50, 1920, 1080, {1716, 14, 190, 56, 0}},
  };
  for (const Case& c : cases) {
    input_.size = c.size;
    // Input and canvas must change together: the card turns pixels into fractions of the input's
    // window, and ToPx turns them back with the canvas's.
    SetWindow(c.screen_w, c.screen_h);
    Draw();
    EXPECT_EQ(FirstImage(), c.box) << c.name;
  }
}

// Ten percent of 2560 is 256 and minus five percent of 1440 is -72, at either Size. At Size 100
// the top goes from 37 to -35, so the card is not held inside the window.
TEST_F(CardTest, MovesArePercentOfTheWindowWhateverTheSize) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  CopyText(snapshot_.backdrop_path, WriteImage("backdrop.png").c_str());
  SetWindow(2560.0f, 1440.0f);
  for (int size : {100, 200}) {
    input_.size = size;
    input_.move_right = 0;
    input_.move_down = 0;
    Draw();
    // The unmoved place is measured for each Size, since the margin grows with the scale; only the
    // difference has to stay the same.
    const Px home = FirstImage();
    input_.move_right = 10;
    input_.move_down = -5;
    Draw();
    const Px moved = FirstImage();
    EXPECT_EQ(moved.x - home.x, 256) << "size " << size;
    EXPECT_EQ(moved.y - home.y, -72) << "size " << size;
  }
}

TEST_F(CardTest, NothingPlayingShowsTheHintsAndConsultsNoTexture) {
  // Leftovers of the last track must not show once the status says there is no media.
  Media(SnapshotStatus::kNone, "Old song", "Old band");
  // Both files exist and could be loaded, so the absence of images below comes from the status and
  // not from a failed load.
  CopyText(snapshot_.backdrop_path, WriteImage("backdrop.png").c_str());
  CopyText(snapshot_.cover_path, WriteImage("cover.png").c_str());
  Times(5000, 100000, 0);
  Draw();
  const std::vector<std::string> want = {"Nothing playing", "Open Spotify or a video"};
  EXPECT_EQ(Texts(), want);
  EXPECT_TRUE(Calls(DrawKind::kImage).empty());
  // Zero entries used and zero textures created show that the paths were not even looked up. No
  // icon source is set in this test, so icons add nothing to the count.
  EXPECT_EQ(cache_.textures.used, 0);
  EXPECT_TRUE(vicehook::Textures().empty());
  const std::vector<Px> rects = Rects();
  ASSERT_FALSE(rects.empty());
  // The first rect belongs to the plain background, which has to lie under everything else.
  EXPECT_EQ(rects[0].colour, 0x181818f7u);
  EXPECT_FALSE(BarRows(kTrackColour).empty());
  EXPECT_TRUE(BarRows(kFillColour).empty());
}

TEST_F(CardTest, MissingPicturesFallBackEachOnItsOwn) {
  struct Case {
    const char* name;
    bool backdrop, cover;
  } cases[] = {
      {"both", true, true},
      {"backdrop only", true, false},
      {"cover only", false, true},
      {"neither", false, false},
  };
  const std::string backdrop = WriteImage("backdrop.png");
  const std::string cover = WriteImage("cover.png");
  const std::string gone = MissingImage("gone.png");
  for (const Case& c : cases) {
    Media(SnapshotStatus::kPlaying, "Song", "Band");
    // The two kinds of absence differ. The missing file is still asked for once and remembered, so
    // it makes the third texture in the count after the loop; the empty cover path creates
    // nothing.
    CopyText(snapshot_.backdrop_path, c.backdrop ? backdrop.c_str() : gone.c_str());
    CopyText(snapshot_.cover_path, c.cover ? cover.c_str() : "");
    Draw();
    const auto images = Calls(DrawKind::kImage);
    std::vector<std::string> names;
    for (const auto& d : images) names.push_back(TextureName(d.texture));
    // The expected order is the drawing order: the cover comes after the backdrop, which would
    // otherwise hide it.
    std::vector<std::string> want;
    if (c.backdrop) want.push_back("backdrop.png");
    if (c.cover) want.push_back("cover.png");
    EXPECT_EQ(names, want) << c.name;
    const auto rects = Rects();
    // The plain background and the cover placeholder are known by their colours. Each must appear
    // exactly when its own picture is absent, whatever happened to the other.
    const bool plain =
        std::any_of(rects.begin(), rects.end(), [](const Px& r) { return r.colour == 0x181818f7; });
    const bool placeholder =
        std::any_of(rects.begin(), rects.end(), [](const Px& r) { return r.colour == 0xffffff14; });
    EXPECT_EQ(plain, !c.backdrop) << c.name;
    EXPECT_EQ(placeholder, !c.cover) << c.name;
  }
  // Two lookups a frame, and each path created once over all the frames.
  EXPECT_EQ(vicehook::Textures().size(), 3u);
}

TEST_F(CardTest, TextLinesAreCutByCharactersWithFallbacks) {
  // 28 characters in 56 bytes: a limit counted in bytes would cut this line although it is just
  // short enough.
  const std::string e28 = [] {
    std::string s;
    for (int i = 0; i < 28; ++i) s += "\xc3\xa9";
    return s;
  }();
  // 29 characters in 116 bytes. The cut must keep 28 x 4 = 112 bytes and so end between
  // characters; a cut inside one would leave broken UTF-8.
  const std::string notes29 = [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += "\xf0\x9f\x8e\xb5";
    return s;
  }();
  // The first line holds 28 characters and the second 36. The three dots come on top of the limit,
  // so a cut first line is 31 characters long.
  struct Case {
    const char* name;
    std::string title, artist, headline, app;
    std::string first, second;
  } cases[] = {
      {"28 characters whole", "abcdefghijklmnopqrstuvwxyz12", "Band", "H", "App",
       "abcdefghijklmnopqrstuvwxyz12", "Band"},
      {"29 characters cut", "abcdefghijklmnopqrstuvwxyz123", "Band", "H", "App",
       "abcdefghijklmnopqrstuvwxyz12...", "Band"},
      {"Cafe with an accent is 4 characters", "Caf\xc3\xa9", "Band", "H", "App", "Caf\xc3\xa9",
       "Band"},
      {"28 two-byte characters whole", e28, "Band", "H", "App", e28, "Band"},
      {"29 four-byte characters cut", notes29, "Band", "H", "App",
       notes29.substr(0, 28 * 4) + "...", "Band"},
      {"no title shows the headline", "", "Band", "Band - Song", "App", "Band - Song", "Band"},
      {"no artist shows the app", "Song", "", "H", "Spotify", "Song", "Spotify"},
      {"36 characters whole", "Song", std::string(36, 'b'), "H", "App", "Song",
       std::string(36, 'b')},
      {"37 characters cut", "Song", std::string(37, 'b'), "H", "App", "Song",
       std::string(36, 'b') + "..."},
  };
  for (const Case& c : cases) {
    // Any status but kNone would do: with kNone the hints replace both lines and none of these
    // texts would show.
    snapshot_.status = SnapshotStatus::kPaused;
    CopyText(snapshot_.title, c.title.c_str());
    CopyText(snapshot_.artist, c.artist.c_str());
    CopyText(snapshot_.headline, c.headline.c_str());
    CopyText(snapshot_.app_name, c.app.c_str());
    Draw();
    const auto texts = Calls(DrawKind::kText);
    ASSERT_GE(texts.size(), 2u) << c.name;
    EXPECT_EQ(std::string(texts[0].text), c.first) << c.name;
    EXPECT_EQ(std::string(texts[1].text), c.second) << c.name;
  }
}

TEST_F(CardTest, TextLinesSitRightOfTheCoverAtTheirSizes) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  Draw();
  const auto texts = Calls(DrawKind::kText);
  ASSERT_GE(texts.size(), 2u);
  // x, y and height, with the card's corner at 28. The cover ends at 28 + 12 + 88 = 128 and the
  // text starts 12 further on, at 140. They are compared as floats because whole pixels would
  // round the 13.5 away.
  const float first[] = {140.0f, 43.0f, 16.0f}, second[] = {140.0f, 65.0f, 13.5f};
  const float* want[] = {first, second};
  for (int i = 0; i < 2; ++i) {
    EXPECT_FLOAT_EQ(texts[i].x * 1920.0f, want[i][0]) << "line " << i;
    EXPECT_FLOAT_EQ(texts[i].y * 1080.0f, want[i][1]) << "line " << i;
    EXPECT_FLOAT_EQ(texts[i].h * 1080.0f, want[i][2]) << "line " << i;
    EXPECT_EQ(texts[i].align, 0);
  }
  EXPECT_EQ(texts[1].color, 0xffffffb3u);
}

// Milliseconds are dropped, not rounded: 3599999 is still 59:59. Hours appear from 3600000 on, and
// then the minutes get two digits: 3723000 is 1 h, 2 min and 3 s.
TEST(FormatTime, MinutesBelowAnHourHoursFromThen) {
  struct Case {
    const char* name;
    int64_t ms;
    const char* want;
  } cases[] = {
      {"start", 0, "0:00"},
      {"under a second", 999, "0:00"},
      {"five seconds", 5000, "0:05"},
      {"a minute and one", 61000, "1:01"},
      {"last second of the hour", 3599999, "59:59"},
      {"an hour", 3600000, "1:00:00"},
      {"h:mm:ss", 3723000, "1:02:03"},
      {"a hundred hours", 360000000, "100:00:00"},
      {"negative reads as the start", -1, "0:00"},
      {"cut to the buffer", INT64_MAX, "2562047788015:1"},
  };
  for (const Case& c : cases) {
    // Room for 15 characters and the terminator. INT64_MAX has a 13-digit hour count, so only the
    // colon and one digit of the minutes still fit.
    char out[16];
    // Filled with a non-zero byte so that the string ends only where FormatTime itself writes the
    // terminator.
    std::memset(out, 'x', sizeof out);
    FormatTime(c.ms, out);
    EXPECT_STREQ(out, c.want) << c.name;
  }
}

// Only while playing is the snapshot's age added: 10000 + 2000 gives 0:12 and a fill to 174 + 12 =
// 186. The sum is capped at the length: 187000 + 5000 would be 192000 but counts as 188000, which
// fills the track to 174 + 188 = 362.
TEST_F(CardTest, PositionRunsOnWhilePlayingAndStopsAtTheLength) {
  using enum SnapshotStatus;
  struct Case {
    const char* name;
    SnapshotStatus status;
    int64_t position, duration, taken_ago;
    const char* elapsed;
    const char* length;
    long fill_right;  // -1: no fill
  } cases[] = {
      // A length of 188 s fills one pixel of the track (from x = 174) per second, and the edges
      // sit far from a rounding step, so the milliseconds the test itself takes do not count.
      {"playing runs on", kPlaying, 10000, 188000, 2000, "0:12", "3:08", 186},
      {"paused stands still", kPaused, 10000, 188000, 2000, "0:10", "3:08", 184},
      {"stopped stands still", kStopped, 10000, 188000, 2000, "0:10", "3:08", 184},
      {"never past the length", kPlaying, 187000, 188000, 5000, "3:08", "3:08", 362},
      {"position past the length", kPaused, 250000, 188000, 0, "3:08", "3:08", 362},
      {"a stamp from the future adds nothing", kPlaying, 10000, 188000, -60000, "0:10", "3:08",
       184},
      {"at the start no fill", kPaused, 0, 188000, 0, "0:00", "3:08", -1},
  };
  for (const Case& c : cases) {
    Media(c.status, "Song", "Band");
    Times(c.position, c.duration, c.taken_ago);
    Draw();
    const std::vector<std::string> want = {"Song", "Band", c.elapsed, c.length};
    EXPECT_EQ(Texts(), want) << c.name;
    // The track keeps its full width whatever the position, as the fill is drawn in addition to it
    // and does not replace a part of it.
    EXPECT_EQ(RightEdge(BarRows(kTrackColour)), 28 + 334) << c.name;
    EXPECT_EQ(RightEdge(BarRows(kFillColour)), c.fill_right) << c.name;
  }
}

// The track runs from x 174 to 362, and each label keeps 6 pixels away: the elapsed time is
// anchored at 168 and the length at 368. Their align values differ because one has to end at its
// anchor and the other to start there.
TEST_F(CardTest, TimeLabelsFlankTheTrack) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  Times(61000, 3723000, 0);
  Draw();
  const auto texts = Calls(DrawKind::kText);
  ASSERT_EQ(texts.size(), 4u);
  struct Want {
    const char* text;
    float x;
    int align;
  } want[] = {{"1:01", 168.0f, 2}, {"1:02:03", 368.0f, 0}};
  for (int i = 0; i < 2; ++i) {
    // Texts 0 and 1 are the title and artist lines, so the labels start at index 2.
    const auto& t = texts[2 + i];
    EXPECT_STREQ(t.text, want[i].text);
    EXPECT_FLOAT_EQ(t.x * 1920.0f, want[i].x) << want[i].text;
    EXPECT_FLOAT_EQ(t.y * 1080.0f, 119.0f) << want[i].text;
    EXPECT_FLOAT_EQ(t.h * 1080.0f, 11.0f) << want[i].text;
    EXPECT_EQ(t.align, want[i].align) << want[i].text;
    EXPECT_EQ(t.color, 0xffffffa6u) << want[i].text;
  }
}

// If either time is unknown, both labels go, not just one. A position of -1 has to be recognised
// before the age is added: -1 + 1000 = 999 would pass for a real position and show 0:00. A length
// of zero cannot be divided by.
TEST_F(CardTest, UnknownTimesDrawNoLabelsAndAnEmptyTrack) {
  using enum SnapshotStatus;
  struct Case {
    const char* name;
    SnapshotStatus status;
    int64_t position, duration;
  } cases[] = {
      {"no length", kPlaying, 5000, -1},
      {"zero length", kPlaying, 5000, 0},
      {"no position", kPlaying, -1, 100000},
      {"no media", kNone, 5000, 100000},
  };
  for (const Case& c : cases) {
    Media(c.status, "Song", "Band");
    Times(c.position, c.duration, 1000);
    Draw();
    // The two texts left are title and artist or, with no media, the two hints.
    EXPECT_EQ(Texts().size(), 2u) << c.name;
    EXPECT_EQ(RightEdge(BarRows(kTrackColour)), 28 + 334) << c.name;
    EXPECT_TRUE(BarRows(kFillColour).empty()) << c.name;
  }
}

// The pause bars are both 3.5 units wide but come out as 4 and 3 pixels, because the edges are
// rounded and not the widths: 263 to 266.5 becomes 263 to 267, and 269.5 to 273 becomes 270 to
// 273.
TEST_F(CardTest, ShapeControlsShowPauseWhilePlayingAndPlayOtherwise) {
  // No icons yet: the shapes. The pause glyph is two black bars, the play glyph one-pixel
  // black columns (nine of its ten: the tip rounds away at this height).
  using enum SnapshotStatus;
  struct Case {
    const char* name;
    SnapshotStatus status;
    std::vector<long> glyph_widths;
  } cases[] = {
      {"playing", kPlaying, {4, 3}},
      {"paused", kPaused, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"stopped", kStopped, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"no media", kNone, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    Media(c.status, "Song", "Band");
    Draw();
    std::vector<long> widths;
    for (const Px& r : Rects()) {
      if (r.colour == kBlack) widths.push_back(r.w);
    }
    EXPECT_EQ(widths, c.glyph_widths) << c.name;
    EXPECT_TRUE(Calls(DrawKind::kImage).empty()) << c.name;
  }
}

TEST_F(CardTest, ShapeSkipControlsFrameTheDisc) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  Draw();
  std::vector<Px> skip;
  for (const Px& r : Rects()) {
    if (r.colour == 0xffffffcc) skip.push_back(r);
  }
  // Previous: its bar at 190, then its arrow's columns leftwards from 201; next mirrored. At
  // this height each arrow's tip column rounds away, leaving 8 of its 9.
  ASSERT_EQ(skip.size(), 1u + 8u + 8u + 1u);
  // Front and back are the two bars, as previous is drawn bar first and next is drawn bar last.
  // They mirror about the disc's centre at 240: one starts at 190, the other ends at 288 + 2 =
  // 290.
  EXPECT_EQ(skip.front(), (Px{28 + 190, 28 + 64, 3, 12, 0xffffffcc}));
  EXPECT_EQ(skip.back(), (Px{28 + 288, 28 + 64, 2, 12, 0xffffffcc}));
  // The arrow's first column is its base, at the full height of 12; the tip is the column that
  // gets lost.
  EXPECT_EQ(skip[1].x, 28 + 201);
  EXPECT_EQ(skip[1].h, 12);
}

// The side controls are drawn before the centre one, so the state shows in the third image.
// Exactly three are expected because no backdrop or cover path is set.
TEST_F(CardTest, IconPicturesOnceLoadedWithPauseWhilePlaying) {
  IconsReady();
  using enum SnapshotStatus;
  struct Case {
    const char* name;
    SnapshotStatus status;
    const char* centre;
  } cases[] = {{"playing", kPlaying, "icon-pause.png"},
               {"paused", kPaused, "icon-play.png"},
               {"no media", kNone, "icon-play.png"}};
  for (const Case& c : cases) {
    Media(c.status, "Song", "Band");
    Draw();
    const auto images = Calls(DrawKind::kImage);
    ASSERT_EQ(images.size(), 3u) << c.name;
    EXPECT_EQ(TextureName(images[0].texture), "icon-prev.png") << c.name;
    EXPECT_EQ(TextureName(images[1].texture), "icon-next.png") << c.name;
    EXPECT_EQ(TextureName(images[2].texture), c.centre) << c.name;
    EXPECT_FLOAT_EQ(images[0].alpha, 0.8f) << c.name;
    EXPECT_FLOAT_EQ(images[2].alpha, 1.0f) << c.name;
    EXPECT_EQ(ToPx(images[2].x, true), 28 + 224) << c.name;
    EXPECT_EQ(ToPx(images[2].w, true), 32) << c.name;
    // Black belongs to the shape glyphs, so none of it may appear once the pictures take over.
    for (const Px& r : Rects()) EXPECT_NE(r.colour, kBlack) << c.name;
  }
  // Loaded once, bypassing the texture cache.
  EXPECT_EQ(vicehook::Textures().size(), 4u);
  EXPECT_EQ(cache_.textures.used, 0);
}

TEST_F(CardTest, IconsLoadOnTheFirstFrameTheyAreReady) {
  Media(SnapshotStatus::kPlaying, "Song", "Band");
  Draw();
  // -2 means not tried yet, unlike -1 for failed. Without an icon source the entry has to stay at
  // -2, or the later frame would not try to load it.
  EXPECT_EQ(cache_.icon_textures[0], -2);
  EXPECT_TRUE(vicehook::Textures().empty());
  IconsReady();
  Draw();
  // All four load in one frame, although only three are drawn: play and pause are both fetched
  // whatever the status.
  EXPECT_EQ(vicehook::Textures().size(), 4u);
  EXPECT_EQ(Calls(DrawKind::kImage).size(), 3u);
}

// The controls are drawn all as pictures or all as shapes. One failure among the three needed now
// switches them all, so a failed pause icon matters only while playing, but a failed previous or
// next icon matters in both states.
TEST_F(CardTest, FailedIconTextureFallsBackToShapesWhereItIsNeeded) {
  struct Case {
    const char* name;
    const char* failing;
    bool shapes_playing, shapes_paused;
  } cases[] = {
      {"pause failed", "icon-pause", true, false},
      {"play failed", "icon-play", false, true},
      {"previous failed", "icon-prev", true, true},
      {"next failed", "icon-next", true, true},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh cache and an empty texture record. Otherwise icon ids from the case
    // before would be reused and the count of four at the end would not hold.
    cache_ = CardCache{};
    vicehook::Reset();
    IconsReady();
    vicehook::FailTexturesContaining(c.failing);
    for (SnapshotStatus status : {SnapshotStatus::kPlaying, SnapshotStatus::kPaused}) {
      Media(status, "Song", "Band");
      Draw();
      // No backdrop or cover path is set, so the absence of images means that the controls fell
      // back to shapes.
      const bool shapes = Calls(DrawKind::kImage).empty();
      EXPECT_EQ(shapes, status == SnapshotStatus::kPlaying ? c.shapes_playing : c.shapes_paused)
          << c.name << ", status " << static_cast<int>(status);
    }
    // A failed icon is not asked for again.
    EXPECT_EQ(vicehook::Textures().size(), 4u) << c.name;
  }
}

TEST_F(CardTest, AnIconWithoutAPathCountsAsFailed) {
  icon_files_[0] = WriteImage("icon-play.png");
  // The strings are shared by the tests of this class and may still hold paths from an earlier
  // one, so they are emptied here.
  for (int i = 1; i < 4; ++i) icon_files_[i].clear();
  cache_.icon_path = &IconFile;
  Media(SnapshotStatus::kPaused, "Song", "Band");
  Draw();
  const int32_t* ids = cache_.icon_textures;
  EXPECT_GE(ids[0], 0);
  EXPECT_EQ(ids[1], -1);
  EXPECT_EQ(ids[2], -1);
  EXPECT_EQ(ids[3], -1);
  // Only the play icon was asked for: an empty path is marked -1 without creating a texture. Play
  // did load but is not drawn, since previous and next are missing beside it.
  EXPECT_EQ(vicehook::Textures().size(), 1u);
  EXPECT_TRUE(Calls(DrawKind::kImage).empty());
}

// Every picture at its design units, worked out by hand for s = 1 with the card's corner at
// (28, 28): backdrop 380 x 112 at 0, cover 88 x 88 at 12, previous and next 14 x 14 at y 63
// and x 189 and 277, the centre control 32 x 32 at (224, 54).
TEST_F(CardTest, PicturesSitAtTheirDesignUnitsWithTheirOpacities) {
  IconsReady();
  Media(SnapshotStatus::kPlaying, "Song", "Band");
  CopyText(snapshot_.backdrop_path, WriteImage("backdrop.png").c_str());
  CopyText(snapshot_.cover_path, WriteImage("cover.png").c_str());
  Draw();
  struct Want {
    const char* texture;
    Px box;
    float alpha;
  } want[] = {
      {"backdrop.png", {28, 28, 380, 112, 0}, 1.0f},  {"cover.png", {40, 40, 88, 88, 0}, 1.0f},
      {"icon-prev.png", {217, 91, 14, 14, 0}, 0.8f},  {"icon-next.png", {305, 91, 14, 14, 0}, 0.8f},
      {"icon-pause.png", {252, 82, 32, 32, 0}, 1.0f},
  };
  const auto images = Calls(DrawKind::kImage);
  ASSERT_EQ(images.size(), std::size(want));
  // Comparing by index also fixes the drawing order: backdrop, cover, previous, next, centre.
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& d = images[i];
    EXPECT_EQ(TextureName(d.texture), want[i].texture) << i;
    const Px box{ToPx(d.x, true), ToPx(d.y, false), ToPx(d.w, true), ToPx(d.h, false), 0};
    EXPECT_EQ(box, want[i].box) << want[i].texture;
    EXPECT_FLOAT_EQ(d.alpha, want[i].alpha) << want[i].texture;
  }
}

// Without pictures: each round shape's radius shows as its count of one-pixel rows (a pair
// per pixel of radius and one band), and the glyphs sit at their units (pause: bars from 235
// and 241.5, 3.5 wide, at y 64; play: a triangle from x 236.5).
TEST_F(CardTest, FallbackShapesHaveTheirRadiiAndGlyphsTheirPlaces) {
  // Radius 8 gives 2 x 8 + 1 = 17 rects, the last being the band between the rounded ends. For the
  // disc, 32 - 2 x 16 leaves no band, so 32 remain.
  struct Case {
    const char* name;
    uint32_t colour;
    size_t rows;
  } round_shapes[] = {
      {"background, radius 8", 0x181818f7, 2 * 8 + 1},
      {"cover placeholder, radius 4", 0xffffff14, 2 * 4 + 1},
      // A circle: its band has no height left.
      {"control disc, radius 16", 0xffffffff, 2 * 16},
  };
  // No times are set on purpose: a progress fill has the disc's colour, and its rows would be
  // counted as part of the disc.
  Media(SnapshotStatus::kPlaying, "Song", "Band");
  Draw();
  const std::vector<Px> rects = Rects();
  for (const Case& c : round_shapes) {
    const auto rows = std::count_if(rects.begin(), rects.end(),
                                    [&](const Px& r) { return r.colour == c.colour; });
    EXPECT_EQ(static_cast<size_t>(rows), c.rows) << c.name;
  }
  std::vector<Px> bars;
  for (const Px& r : rects) {
    if (r.colour == kBlack) bars.push_back(r);
  }
  const std::vector<Px> pause = {{263, 92, 4, 12, kBlack}, {270, 92, 3, 12, kBlack}};
  EXPECT_EQ(bars, pause);

  // At Size 200 a half unit is a whole pixel: the corner sits at (56, 56) and the play
  // triangle's first column at 56 + 2 x 236.5 = 529, one column a pixel from there.
  input_.size = 200;
  Media(SnapshotStatus::kPaused, "Song", "Band");
  Draw();
  std::vector<long> columns;
  for (const Px& r : Rects()) {
    if (r.colour == kBlack) columns.push_back(r.x);
  }
  // The triangle is 10 units wide, so 20 columns at this scale, of which the tip may round away.
  // The loop below then demands consecutive columns, with no gap and no overlap.
  ASSERT_GE(columns.size(), 19u);
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i], 529 + static_cast<long>(i));
}

// 50000 of 100000 is half, so the fill is 188 / 2 = 94 wide and starts at the same x as the track.
TEST_F(CardTest, ProgressTrackAndFillUseTheirColours) {
  Media(SnapshotStatus::kPaused, "Song", "Band");
  Times(50000, 100000, 0);
  Draw();
  const auto track = BarRows(kTrackColour);
  const auto fill = BarRows(kFillColour);
  // Track: a pill 188 x 4 from x = 174, two rows at each end; the fill covers half of it.
  ASSERT_EQ(track.size(), 4u);
  // Index 2 is card row 98, the second from the top, so the rows are not recorded from top to
  // bottom. It is an inner row, which the rounding leaves at full width.
  EXPECT_EQ(track[2], (Px{28 + 146, 28 + 98, 188, 1, kTrackColour}));
  ASSERT_EQ(fill.size(), 4u);
  EXPECT_EQ(fill[2], (Px{28 + 146, 28 + 98, 94, 1, kFillColour}));
}

}  // namespace
}  // namespace carvox
