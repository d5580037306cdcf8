// What the card tests share: the module as at load, one frame's input with a chosen window, the
// recorded hook calls read back in pixels, and image files written on the spot. Game thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/primitives.h"
#include "hook/vicehook_control.h"
#include "support/module_state.h"

namespace carvox_test {

// A drawRect call back in whole pixels of the window.
struct Px {
  long x, y, w, h;
  uint32_t colour;
  bool operator==(const Px&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Px& p) {
  char colour[12];
  std::snprintf(colour, sizeof colour, "%08x", p.colour);
  return os << "{" << p.x << "," << p.y << " " << p.w << "x" << p.h << " " << colour << "}";
}

class CardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    cache_ = carvox::CardCache{};
    canvas_ = {2560.0f, 1440.0f, 1.0f};
    folder_ =
        std::filesystem::temp_directory_path() / ("carvox-card-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    cache_ = carvox::CardCache{};
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The window of the card's input and of the canvas that shapes are drawn on directly.
  void SetWindow(float w, float h) {
    input_.screen_w = w;
    input_.screen_h = h;
    canvas_.w = w;
    canvas_.h = h;
  }

  // A 1 x 1 white PNG under name; returns its path.
  std::string WriteImage(const std::string& name) const {
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0xf8, 0x0f, 0x04, 0x00, 0x09, 0xfb, 0x03, 0xfd, 0xfb, 0x5e, 0x6b, 0x2b,
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    const std::string path = (folder_ / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      std::fwrite(kPng, 1, sizeof kPng, f);
      std::fclose(f);
    }
    return path;
  }
  std::string MissingImage(const std::string& name) const { return (folder_ / name).string(); }

  // The drawRect calls since the last ClearDraws, in pixels.
  static std::vector<Px> Rects() {
    std::vector<Px> out;
    for (const vicehook::DrawCall& d : vicehook::Draws()) {
      if (d.kind != vicehook::DrawKind::kRect) continue;
      out.push_back(
          Px{ToPx(d.x, true), ToPx(d.y, false), ToPx(d.w, true), ToPx(d.h, false), d.color});
    }
    return out;
  }
  static std::vector<vicehook::DrawCall> Calls(vicehook::DrawKind kind) {
    std::vector<vicehook::DrawCall> out;
    for (const vicehook::DrawCall& d : vicehook::Draws()) {
      if (d.kind == kind) out.push_back(d);
    }
    return out;
  }
  // A fraction of the window back in pixels; every rect the card draws is whole pixels.
  static long ToPx(float fraction, bool horizontal) {
    const float size = horizontal ? canvas_.w : canvas_.h;
    return std::lround(static_cast<double>(fraction) * size);
  }

  // One frame's input, hidden and with no media until a test says otherwise.
  carvox::MediaSnapshot snapshot_ = carvox::kEmptySnapshot;
  carvox::CardInput input_ = {.snapshot = &snapshot_,
                              .enabled = false,
                              .show_card = carvox::ShowCard::kAuto,
                              .position = carvox::CardPosition::kTopRight,
                              .move_right = 0,
                              .move_down = 0,
                              .size = 100,
                              .screen_w = 2560.0f,
                              .screen_h = 1440.0f,
                              .frame_clock = 0.0,
                              .card_until = 0.0,
                              .preview_until = 0.0,
                              .in_vehicle = false,
                              .rules_met = false,
                              .in_charge = false,
                              .now_ms = 1000000,
                              .cache = &cache_};
  // What the tests that call the primitives directly draw on: the input's window, no fade
  // (one for the fixture's static helpers, which read pixels back in its window).
  static inline carvox::Canvas canvas_ = {2560.0f, 1440.0f, 1.0f};
  // The card's textures, the input's own: nothing of the module's record.
  static inline carvox::CardCache cache_;

 private:
  std::filesystem::path folder_;
};

}  // namespace carvox_test
