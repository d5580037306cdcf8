// Shared by the media worker's tests: a clean module and desktop per test, and the small
// scene pieces they build on. Test thread (and the worker thread the thread tests start).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/session_choice.h"
#include "platform/media_sessions.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/await.h"
#include "support/module_state.h"

namespace carvox_test {

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleState();
    carvox::ClearLastPlayingApp();
  }
  void TearDown() override {
    ResetModuleState();
    carvox::ClearLastPlayingApp();
  }
};

inline carvox::platform::SessionManagerPtr NewManager() {
  auto request = carvox::platform::RequestSessionManagerAsync();
  return carvox::AwaitResult(*request);
}

inline carvox::sim::SimTrack Track(std::u16string title, std::u16string artist,
                                   int64_t length_ms = 200000) {
  return {std::move(title), std::move(artist), length_ms, {}};
}

// An app that plays (or pauses) one track.
inline int OpenApp(const std::u16string& app_id, bool playing, std::u16string title = u"Song") {
  int app = carvox::sim::AddMediaApp(app_id, {Track(std::move(title), u"Band")});
  if (playing) carvox::sim::SetPlaybackStatus(app, carvox::platform::kPlaybackPlaying);
  return app;
}

inline std::vector<std::string> RequestedCommands() {
  std::vector<std::string> out;
  for (const carvox::sim::MediaRequest& r : carvox::sim::Requests()) out.push_back(r.command);
  return out;
}

}  // namespace carvox_test
