// The now-playing card over the game picture. Game thread, once per frame.
#pragma once

#include <cstdint>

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
  uint64_t now_ms;  // tick count, for the position that runs on while playing
};

void DrawCard(const CardInput& input);
// "m:ss" below an hour, "h:mm:ss" from then on, cut to the 16-byte buffer.
void FormatTime(int64_t ms, char (&out)[16]);

}  // namespace carvox
