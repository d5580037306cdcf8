// The now-playing card: visibility and fade, box, art, text lines, transport controls, times
// and progress, redrawn from scratch every frame. Game thread.
#include "card/card.h"

#include <algorithm>
#include <cstring>

#include "art/icon_paths.h"
#include "card/primitives.h"
#include "card/texture_cache.h"
#include "platform/game_hook.h"

namespace carvox {
namespace {

constexpr char kNothingPlaying[] = "Nothing playing";
constexpr char kOpenSomething[] = "Open Spotify or a video";

constexpr double kFadeSeconds = 0.4;

constexpr int kTitleChars = 28;
constexpr int kTitleBytes = 200;
constexpr int kSubtitleChars = 36;
constexpr int kSubtitleBytes = 120;

// The card's pixel frame: its top-left corner and one design unit in pixels.
struct Frame {
  Canvas canvas;
  CardCache* cache;
  float x, y, s;
  float X(float dx) const { return x + dx * s; }
  float Y(float dy) const { return y + dy * s; }
  float U(float v) const { return v * s; }
};

bool CardVisible(const CardInput& in, bool preview) {
  if (preview) return true;
  if (!in.enabled || in.show_card == ShowCard::kOff) return false;
  if (!in.in_vehicle || !(in.rules_met || in.in_charge)) return false;
  if (in.show_card == ShowCard::kAuto && !(in.frame_clock < in.card_until)) return false;
  return true;
}

Frame PlaceCard(const CardInput& in, const Canvas& canvas) {
  const float s = (static_cast<float>(in.size) / 100.0f) * (in.screen_h / kCardReferenceHeight);
  const float w = kCardWidthUnits * s;
  const float h = kCardHeightUnits * s;
  const float m = kCardMarginUnits * s;
  const float right = in.screen_w - m - w;
  const float centre = (in.screen_w - w) / 2.0f;
  const float bottom = in.screen_h - m - h;
  float x = right;
  float y = m;
  switch (in.position) {
    case CardPosition::kTopRight:
      break;
    case CardPosition::kTopLeft:
      x = m;
      break;
    case CardPosition::kTopCentre:
      x = centre;
      break;
    case CardPosition::kBottomRight:
      y = bottom;
      break;
    case CardPosition::kBottomLeft:
      x = m;
      y = bottom;
      break;
    case CardPosition::kBottomCentre:
      x = centre;
      y = bottom;
      break;
  }
  // Percent of the window, not design units: the offsets do not follow Size.
  x += static_cast<float>(in.move_right) * in.screen_w / 100.0f;
  y += static_cast<float>(in.move_down) * in.screen_h / 100.0f;
  return {canvas, in.cache, x, y, s};
}

bool IsContinuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// At most max_chars UTF-8 characters of the terminated text, and "..." when cut, into out.
template <size_t B>
void CutLine(const char* text, int max_chars, char (&out)[B]) {
  static_assert(B >= 4);
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t k = 0;
  for (int chars = 0; chars < max_chars && at(k) != 0; ++chars) {
    ++k;
    while (IsContinuation(at(k))) ++k;
  }
  if (at(k) == 0 && k < B) {
    std::memcpy(out, text, k);
    out[k] = '\0';
    return;
  }
  if (k + 4 > B) {
    k = B - 4;
    while (k > 0 && IsContinuation(at(k))) --k;
  }
  std::memcpy(out, text, k);
  std::memcpy(out + k, "...", 4);
}

void DrawBackground(const Frame& f, const MediaSnapshot& snap) {
  const int backdrop =
      snap.status != SnapshotStatus::kNone ? TextureFor(f.cache->textures, snap.backdrop_path) : -1;
  if (backdrop >= 0) {
    DrawTexture(f.canvas, backdrop, f.x, f.y, f.U(kCardWidthUnits), f.U(kCardHeightUnits), 1.0f);
  } else {
    FillRoundRect(f.canvas, f.x, f.y, f.U(kCardWidthUnits), f.U(kCardHeightUnits), f.U(8),
                  CardColour(f.canvas, 0x181818, 0.97f));
  }
  const int cover =
      snap.status != SnapshotStatus::kNone ? TextureFor(f.cache->textures, snap.cover_path) : -1;
  if (cover >= 0) {
    DrawTexture(f.canvas, cover, f.X(12), f.Y(12), f.U(88), f.U(88), 1.0f);
  } else {
    FillRoundRect(f.canvas, f.X(12), f.Y(12), f.U(88), f.U(88), f.U(4),
                  CardColour(f.canvas, 0xffffff, 0.08f));
  }
}

// ReadSnapshot terminated every text of the copy, so CutLine may read up to the terminator.
void DrawTextLines(const Frame& f, const MediaSnapshot& snap) {
  char first[kTitleBytes];
  char second[kSubtitleBytes];
  if (snap.status == SnapshotStatus::kNone) {
    CutLine(kNothingPlaying, kTitleChars, first);
    CutLine(kOpenSomething, kSubtitleChars, second);
  } else {
    CutLine(snap.title[0] != '\0' ? snap.title : snap.headline, kTitleChars, first);
    CutLine(snap.artist[0] != '\0' ? snap.artist : snap.app_name, kSubtitleChars, second);
  }
  DrawLabel(f.canvas, first, f.X(112), f.Y(15), f.U(16), CardColour(f.canvas, 0xffffff, 1.0f), 0);
  DrawLabel(f.canvas, second, f.X(112), f.Y(37), f.U(13.5f), CardColour(f.canvas, 0xffffff, 0.7f),
            0);
}

// Once the worker has published the icons; a failed texture is kept, not retried.
void LoadIcons(CardCache& cache) {
  if (cache.icons_loaded) return;
  const char* play = cache.icon_path(kIconPlay);
  if (play == nullptr || play[0] == '\0') return;
  for (int32_t i = 0; i < kIconCount; ++i) {
    const char* path = cache.icon_path(i);
    // An icon whose file could not be written has no path; it is a failed texture.
    cache.icon_textures[i] = path != nullptr && path[0] != '\0' ? createTexture(path) : -1;
  }
  cache.icons_loaded = true;
}

void DrawControls(const Frame& f, bool playing) {
  const int32_t* icons = f.cache->icon_textures;
  const int32_t centre = playing ? icons[kIconPause] : icons[kIconPlay];
  const int32_t previous = icons[kIconPrevious];
  const int32_t next = icons[kIconNext];
  if (centre >= 0 && previous >= 0 && next >= 0) {
    DrawTexture(f.canvas, previous, f.X(189), f.Y(63), f.U(14), f.U(14), 0.8f);
    DrawTexture(f.canvas, next, f.X(277), f.Y(63), f.U(14), f.U(14), 0.8f);
    DrawTexture(f.canvas, centre, f.X(224), f.Y(54), f.U(32), f.U(32), 1.0f);
    return;
  }
  const uint32_t skip = CardColour(f.canvas, 0xffffff, 0.8f);
  FillRect(f.canvas, f.X(190), f.Y(64), f.U(2.5f), f.U(12), skip);
  FillTriangle(f.canvas, f.X(193), f.Y(64), f.U(9), f.U(12), -1, skip);
  FillTriangle(f.canvas, f.X(278), f.Y(64), f.U(9), f.U(12), 1, skip);
  FillRect(f.canvas, f.X(287.5f), f.Y(64), f.U(2.5f), f.U(12), skip);
  FillRoundRect(f.canvas, f.X(224), f.Y(54), f.U(32), f.U(32), f.U(16),
                CardColour(f.canvas, 0xffffff, 1.0f));
  const uint32_t glyph = CardColour(f.canvas, 0x000000, 1.0f);
  if (playing) {
    FillRect(f.canvas, f.X(235), f.Y(64), f.U(3.5f), f.U(12), glyph);
    FillRect(f.canvas, f.X(241.5f), f.Y(64), f.U(3.5f), f.U(12), glyph);
  } else {
    FillTriangle(f.canvas, f.X(236.5f), f.Y(63.5f), f.U(10), f.U(13), 1, glyph);
  }
}

// The position now: it runs on from the snapshot's stamp while playing, never past the end.
int64_t ShownPosition(const MediaSnapshot& snap, uint64_t now) {
  const int64_t duration = snap.duration_ms;
  int64_t p = snap.position_ms;
  if (p >= duration) return duration;
  if (snap.status == SnapshotStatus::kPlaying) {
    // A stamp from the future (a clock step) adds nothing rather than wrapping around.
    const uint64_t elapsed = now > snap.taken_at_ms ? now - snap.taken_at_ms : 0;
    if (elapsed >= static_cast<uint64_t>(duration - p)) return duration;
    p += static_cast<int64_t>(elapsed);
  }
  return p;
}

void DrawTimes(const Frame& f, const MediaSnapshot& snap, uint64_t now_ms) {
  float fraction = 0.0f;
  if (snap.status != SnapshotStatus::kNone && snap.duration_ms > 0 && snap.position_ms >= 0) {
    const int64_t shown = ShownPosition(snap, now_ms);
    fraction = static_cast<float>(shown) / static_cast<float>(snap.duration_ms);
    char elapsed[16];
    char length[16];
    FormatTime(shown, elapsed);
    FormatTime(snap.duration_ms, length);
    const uint32_t colour = CardColour(f.canvas, 0xffffff, 0.65f);
    DrawLabel(f.canvas, elapsed, f.X(140), f.Y(91), f.U(11), colour, 2);
    DrawLabel(f.canvas, length, f.X(340), f.Y(91), f.U(11), colour, 0);
  }
  FillRoundRect(f.canvas, f.X(146), f.Y(97), f.U(188), f.U(4), f.U(2),
                CardColour(f.canvas, 0xffffff, 0.25f));
  if (fraction > 0.0f) {
    FillRoundRect(f.canvas, f.X(146), f.Y(97), f.U(188) * fraction, f.U(4), f.U(2),
                  CardColour(f.canvas, 0xffffff, 1.0f));
  }
}

}  // namespace

Canvas CardCanvas(const CardInput& in) {
  Canvas canvas{in.screen_w, in.screen_h, 1.0f};
  const bool preview = in.preview_until > in.frame_clock;
  if (!preview && in.show_card == ShowCard::kAuto) {
    const double left = in.card_until - in.frame_clock;
    if (left < kFadeSeconds) canvas.alpha = static_cast<float>(left / kFadeSeconds);
  }
  return canvas;
}

void DrawCard(const CardInput& in) {
  const bool preview = in.preview_until > in.frame_clock;
  if (!CardVisible(in, preview)) return;

  const MediaSnapshot& snap = *in.snapshot;
  const Frame f = PlaceCard(in, CardCanvas(in));
  DrawBackground(f, snap);
  DrawTextLines(f, snap);
  LoadIcons(*f.cache);
  DrawControls(f, snap.status == SnapshotStatus::kPlaying);
  DrawTimes(f, snap, in.now_ms);
}

void FormatTime(int64_t ms, char (&out)[16]) {
  // A negative time has no reading; it shows as the start.
  const uint64_t total = ms > 0 ? static_cast<uint64_t>(ms / 1000) : 0;
  // Printed by hand: two labels a frame through printf cost more than the rest of the card.
  char text[32];
  size_t n = 0;
  auto whole = [&](uint64_t v) {
    char reversed[20];
    size_t digits = 0;
    do {
      reversed[digits++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (digits > 0) text[n++] = reversed[--digits];
  };
  auto two = [&](uint64_t v) {
    text[n++] = static_cast<char>('0' + v / 10);
    text[n++] = static_cast<char>('0' + v % 10);
  };
  if (total < 3600) {
    whole(total / 60);
  } else {
    whole(total / 3600);
    text[n++] = ':';
    two((total / 60) % 60);
  }
  text[n++] = ':';
  two(total % 60);
  // Hours beyond nine digits do not fit; they are cut, as every text is.
  n = std::min(n, sizeof out - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace carvox
