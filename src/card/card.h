// The now-playing card over the game picture. Game thread, once per frame.
#pragma once

#include <cstdint>

#include "art/icon_paths.h"
#include "card/primitives.h"
#include "card/texture_cache.h"
#include "shared/media_state.h"

namespace carvox {

// The Show Card and Position settings; each value is the host's index into the page's table
// of the choice's texts.
enum class ShowCard : int32_t { kOff, kAuto, kAlways };
enum class CardPosition : int32_t {
  kTopRight,
  kTopLeft,
  kTopCentre,
  kBottomRight,
  kBottomLeft,
  kBottomCentre,
};

// The card's box in design units: one unit is one pixel at Size 100 % on a window 1080 pixels
// high. It sits kCardMarginUnits in from the window's edges at each position.
inline constexpr float kCardWidthUnits = 380.0f;
inline constexpr float kCardHeightUnits = 112.0f;
inline constexpr float kCardMarginUnits = 28.0f;
inline constexpr float kCardReferenceHeight = 1080.0f;

// How long Show Card "Auto" keeps the card up: after a change of track or status, or a pad
// press, and after the playing rules come to hold.
inline constexpr double kCardChangeSeconds = 6.0;
inline constexpr double kCardRulesMetSeconds = 8.0;

// Where the card reads the icon paths from: IconPath, or a test's own files.
using IconPathSource = const char* (*)(int32_t index);
inline constexpr int32_t kIconNotLoaded = -2;

// What the card keeps from frame to frame, in the game thread's record: the textures made from
// image files, which only grow (never cleared by init or shutdown, as the hook never releases
// a texture), and the four icon textures, made once.
struct CardCache {
  TextureCache textures = {};
  // Play, pause, previous, next; loaded once, never released or reloaded.
  int32_t icon_textures[kIconCount] = {kIconNotLoaded, kIconNotLoaded, kIconNotLoaded,
                                       kIconNotLoaded};
  // Kept apart from the ids so that a hook answering -2 cannot make the icons load again.
  bool icons_loaded = false;
  IconPathSource icon_path = &IconPath;
};

// Everything one frame of the card is drawn from.
struct CardInput {
  const MediaSnapshot* snapshot;  // the copy of the last refresh
  bool enabled;
  ShowCard show_card;
  CardPosition position;
  int move_right, move_down;  // percent of the window
  int size;                   // percent
  float screen_w, screen_h;   // the window's client size in pixels
  double frame_clock;         // seconds, as the deadlines
  double card_until, preview_until;
  bool in_vehicle, rules_met, in_charge;
  uint64_t now_ms;   // tick count, for the position that runs on while playing
  CardCache* cache;  // the textures the card has made, which it adds to
};

void DrawCard(const CardInput& input);
// What a frame of the card draws on: the input's window, and its opacity (the fade of Show
// Card "Auto" over its last 0.4 s; 1 otherwise, and for a preview).
Canvas CardCanvas(const CardInput& input);
// "m:ss" below an hour, "h:mm:ss" from then on, cut to the 16-byte buffer.
void FormatTime(int64_t ms, char (&out)[16]);

}  // namespace carvox
