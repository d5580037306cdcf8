// Awaits that a posted command cuts short, inside the scope that allows it and nowhere else.
// Test thread.
#include <gtest/gtest.h>

#include <functional>

#include "media/media_fixture.h"
#include "shared/await.h"
#include "shared/media_state.h"
#include "support/thrown_code.h"

namespace carvox_test {
namespace {

using carvox::AwaitResult;
using carvox::CommandsCutAwaitsShort;
using carvox::platform::AsyncStatus;
namespace sim = carvox::sim;

// An operation that never completes: the session manager's request under a hang fault.
carvox::platform::AsyncOperationPtr<carvox::platform::SessionManagerPtr> HangingOperation() {
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kHang});
  return carvox::platform::RequestSessionManagerAsync();
}

class AwaitCutShortTest : public MediaTest {};

TEST_F(AwaitCutShortTest, PostedCommandEndsTheAwaitInsideTheScopeAndCancelsIt) {
  auto operation = HangingOperation();
  carvox::PostNext();
  uint32_t code = 0;
  {
    CommandsCutAwaitsShort cut_short;
    code = ThrownCode([&] { AwaitResult(*operation, 60000); });
  }
  EXPECT_EQ(code, carvox::kErrorAwaitCutShort);
  EXPECT_EQ(operation->Status(), AsyncStatus::kCanceled);
  EXPECT_EQ(carvox::PeekCommands(), carvox::kCommandNext) << "the command stays for the cycle";
}

TEST_F(AwaitCutShortTest, OutsideTheScopeACommandDoesNotEndTheAwait) {
  auto operation = HangingOperation();
  carvox::PostPlay();
  EXPECT_EQ(ThrownCode([&] { AwaitResult(*operation, 30); }), carvox::platform::kErrorTimeout);
}

TEST_F(AwaitCutShortTest, NestedScopesRestoreTheOuterOne) {
  carvox::PostPlay();
  {
    CommandsCutAwaitsShort outer;
    {
      CommandsCutAwaitsShort inner;
      EXPECT_TRUE(carvox::AwaitCutShortByCommand());
    }
    EXPECT_TRUE(carvox::AwaitCutShortByCommand()) << "the inner scope ended the outer one";
  }
  EXPECT_FALSE(carvox::AwaitCutShortByCommand());
}

TEST_F(AwaitCutShortTest, AVolumeRequestOrAStopIsNoCommand) {
  CommandsCutAwaitsShort cut_short;
  carvox::PostVolume(30);
  EXPECT_FALSE(carvox::AwaitCutShortByCommand()) << "the cycle takes the volume after the art";
  carvox::PostPlay();
  carvox::RequestStop();
  // A stop ends the await as a stop does everywhere, not as a given-back try.
  auto operation = HangingOperation();
  EXPECT_EQ(ThrownCode([&] { AwaitResult(*operation, 60000); }), carvox::platform::kErrorTimeout);
}

}  // namespace
}  // namespace carvox_test
