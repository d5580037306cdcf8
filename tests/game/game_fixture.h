// A fixture for the game side's tests: the module as at load, a recording host, a player in
// the hook stand-in and helpers that play the worker's part. Game thread (the test's own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "game/controller_state.h"
#include "game/frame_tick.h"
#include "game/settings.h"
#include "hook/vicehook_control.h"
#include "platform/game_hook.h"
#include "platform/system.h"
#include "shared/media_state.h"
#include "shared/text.h"
#include "support/fake_host.h"
#include "support/module_state.h"

namespace carvox_test {

using carvox::SnapshotStatus;

class GameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    carvox::controller.host = host.api();
    carvox::settings.enabled = true;
  }

  void TearDown() override { ResetModuleState(); }

  // The worker's side: publishes a snapshot with this status, app and headline, built after
  // the worker took every command and volume request posted so far; PublishAnswering, after
  // those up to the sequences given.
  static void Publish(SnapshotStatus status, const char* app = "Spotify",
                      const char* headline = "A - B", int volume = -1) {
    PublishAnswering(status, carvox::PostedCommandSequence(), carvox::PostedVolumeSequence(), app,
                     headline, volume);
  }
  static void PublishAnswering(SnapshotStatus status, uint32_t command_seq, uint32_t volume_seq,
                               const char* app = "Spotify", const char* headline = "A - B",
                               int volume = -1) {
    carvox::MediaSnapshot s;
    carvox::ResetSnapshot(s);
    s.command_seq = command_seq;
    s.volume_seq = volume_seq;
    s.status = status;
    if (status == SnapshotStatus::kNone) app = "";
    carvox::CopyText(s.app_name, app);
    carvox::CopyText(s.headline, headline);
    s.volume = volume;
    carvox::PublishSnapshot(s);
  }

  // One frame long enough to refresh; the window probe runs too when it is due.
  static void Refresh() { carvox::FrameTick(nullptr, 0.25); }

  static void InCar(uint32_t radio) {
    vicehook::Game().in_vehicle = true;
    vicehook::Game().radio = radio;
  }
  static void OnFoot() { vicehook::Game().in_vehicle = false; }

  static void UseHookPad() {
    carvox::controller.pad_state_fn = reinterpret_cast<GetPadStateFn>(
        carvox::platform::LoadedModuleExport(carvox::platform::kGameHookModule, "getPadState"));
    ASSERT_NE(carvox::controller.pad_state_fn, nullptr);
  }

  FakeHost host;
};

inline constexpr uint32_t kRadioStation7 = 7;
using carvox::platform::kRadioOff;
using carvox::platform::kRadioOnDemand;

}  // namespace carvox_test
