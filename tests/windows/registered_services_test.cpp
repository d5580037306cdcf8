// The media-session and Core Audio adapters through the real activation path: the Wine prefix
// of scripts/wine-prefix names simdesktop.dll as the system's media-session, DataReader and
// device-enumerator classes, so every call below goes RoGetActivationFactory or
// CoCreateInstance, then the system's vtables, into the simulated desktop. Every named call of
// the desktop's fault table is failed once, and each test ends with every object of the
// desktop's Windows face released. Test thread, plus the desktop's completion threads.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_mixer.h"
#include "platform/media_sessions.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "platform/sim/windows/sim_windows_face.h"
#include "platform/system.h"
#include "shared/await.h"
#include "support/thrown_code.h"

namespace {

namespace platform = carvox::platform;
namespace sim = carvox::sim;
using carvox::AwaitResult;
using platform::PlatformError;

constexpr uint32_t kBounds = carvox::platform::kErrorBounds;

// The fault table's names that a face of the Windows build serves: all but the imaging and
// system ones, which the real system answers there.
bool ServedByTheFace(std::string_view name, std::string_view group) {
  bool mixer = name.substr(0, 6) == "Mixer.";
  bool real = name.substr(0, 8) == "Imaging." || name.substr(0, 7) == "System.";
  // Only "Mixer." is compared as a group name; any other text, such as the "media" passed below,
  // selects the served names without that prefix. So "Stream.Size" belongs to the media group and
  // "Mixer.GetCount" does not.
  return !real && (group == "Mixer." ? mixer : !mixer);
}

// Every name of the group has a case, so a name added to the table gets one here too.
template <class Cases>
void ExpectEveryNameCovered(const Cases& cases, std::string_view group) {
  // Checks one direction only: a table name without a case fails here, while a case whose name is
  // not in the table goes unnoticed.
  for (std::string_view name : sim::kCallNames) {
    if (!ServedByTheFace(name, group)) continue;
    bool covered = std::any_of(std::begin(cases), std::end(cases),
                               [name](const auto& c) { return name == c.call; });
    EXPECT_TRUE(covered) << name << " has no case";
  }
}

// The code of the PlatformError a callable throws; the tests read 0 as nothing thrown.
constexpr auto* CodeOf = &carvox_test::ThrownCode;

// The face's objects go on the desktop's completion thread shortly after the last release:
// poll, with a bound, for the count to come back.
bool FaceBackTo(int baseline) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Both counts must be back in the same look: no more face objects than at the start, and no
    // handler still held by the desktop.
    if (sim::LiveFaceObjects() == baseline && sim::HeldHandlers() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class RegisteredServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::EnterWorkerApartment(), 0u);
    sim::ResetDesktop();
    // Taken after the reset, so the test is measured against the desktop as it starts out.
    baseline_ = sim::LiveFaceObjects();
  }
  void TearDown() override {
    // The wait comes before the reset, so that whatever the test leaked is still there to be
    // counted. The test's own pointers are gone by now, since they were locals of its body.
    EXPECT_TRUE(FaceBackTo(baseline_))
        << sim::LiveFaceObjects() - baseline_ << " objects of the face still alive, "
        << sim::HeldHandlers() << " handlers held";
    EXPECT_EQ(sim::CallsIntoUnloadedModules(), 0);
    sim::ResetDesktop();
    // Last, because the objects of the face and the reset belong to the time inside the apartment
    // that SetUp entered.
    platform::LeaveWorkerApartment();
  }

  static platform::SessionManagerPtr Manager() {
    // The request is kept in a local so that it outlives the await, which only gets a reference to
    // it.
    auto request = platform::RequestSessionManagerAsync();
    return AwaitResult(*request);
  }

  int baseline_ = 0;
};

// Without a thumbnail argument the track has none, and the adapter then hands out a null
// reference, as the first test checks.
sim::SimTrack Track(std::u16string title, std::u16string artist, int64_t length_ms,
                    std::vector<uint8_t> thumbnail = {}) {
  return {std::move(title), std::move(artist), length_ms, std::move(thumbnail)};
}

// Reads everything once through the adapter and compares it with what was set on the desktop. The
// browser app is the current session but second in the list, so the two ways of reaching a session
// cannot be confused.
TEST_F(RegisteredServices, ManagerSessionsStatusTimelineAndProperties) {
  int spotify = sim::AddMediaApp(u"Spotify.exe", {Track(u"Gr\u00fcne Welle", u"Kai", 200000)});
  int browser = sim::AddMediaApp(u"Chromium.ABCDEF", {Track(u"Live", u"", 0)});
  sim::SetCurrentSession(browser);
  sim::SetPlaybackStatus(spotify, platform::kPlaybackPlaying);
  sim::SetPositionMs(spotify, 50000);

  auto manager = Manager();
  auto list = manager->GetSessions();
  ASSERT_EQ(list->Size(), 2u);
  // With two sessions the last valid index is 1, so 2 is the first one out of bounds.
  EXPECT_EQ(CodeOf([&] { list->GetAt(2); }), kBounds);
  auto session = list->GetAt(0);
  EXPECT_EQ(session->SourceAppUserModelId(), u"Spotify.exe");
  EXPECT_EQ(session->GetPlaybackInfo()->PlaybackStatus(), platform::kPlaybackPlaying);
  auto timeline = session->GetTimelineProperties();
  EXPECT_EQ(timeline->StartTime(), 0);
  // The desktop is set in milliseconds and the timeline counts in units of 100 ns, 10000 to the
  // millisecond: 200 s is 2,000,000,000.
  EXPECT_EQ(timeline->EndTime(), 200000LL * 10000);
  // Playing: the position has moved on from 50 s by the time it is read, but not past the end.
  EXPECT_GE(timeline->Position(), 50000LL * 10000);
  EXPECT_LE(timeline->Position(), 200000LL * 10000);
  // An update cannot lie in the future; PreciseSystemTime is read after the timeline, so the order
  // holds even if the update has only just happened.
  EXPECT_LE(timeline->LastUpdatedTime(), platform::PreciseSystemTime());

  auto properties_request = session->TryGetMediaPropertiesAsync();
  auto properties = AwaitResult(*properties_request);
  EXPECT_EQ(properties->Title(), u"Gr\u00fcne Welle");
  EXPECT_EQ(properties->Artist(), u"Kai");
  EXPECT_EQ(properties->Thumbnail(), nullptr);

  auto current = manager->GetCurrentSession();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->SourceAppUserModelId(), u"Chromium.ABCDEF");
  // No status was set for this app, so this is the state in which the desktop adds one.
  EXPECT_EQ(current->GetPlaybackInfo()->PlaybackStatus(), platform::kPlaybackPaused);
  // -1 stands for no current session, which the adapter reports as null and not as an error.
  sim::SetCurrentSession(-1);
  EXPECT_EQ(manager->GetCurrentSession(), nullptr);
}

// The adapter tells sessions apart by their IUnknown: two listings of one session are one
// session; a second session of the same app, or the app's reopened one, is another.
TEST_F(RegisteredServices, TwoObjectsOfOneSessionAreTheSameSession) {
  // Both apps carry the same id on purpose: a comparison by SourceAppUserModelId would take them
  // for one session.
  int first = sim::AddMediaApp(u"Chromium.ABCDEF", {Track(u"Tab", u"", 0)});
  sim::AddMediaApp(u"Chromium.ABCDEF", {Track(u"Other tab", u"", 0)});
  sim::SetCurrentSession(first);
  auto manager = Manager();
  auto listed = manager->GetSessions()->GetAt(0);
  auto again = manager->GetSessions()->GetAt(0);
  auto current = manager->GetCurrentSession();
  auto second = manager->GetSessions()->GetAt(1);
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(listed->SameSession(*again));
  EXPECT_TRUE(listed->SameSession(*current));
  EXPECT_FALSE(listed->SameSession(*second)) << "one app, two sessions";

  sim::RemoveMediaApp(first);
  sim::AddMediaApp(u"Chromium.ABCDEF", {Track(u"Tab", u"", 0)});
  // With the first app removed, the other tab has moved up to index 0 and the reopened one is
  // listed behind it at 1. `listed` is still held, so the old session's object exists while the
  // two are compared.
  auto reopened = manager->GetSessions()->GetAt(1);
  EXPECT_EQ(reopened->SourceAppUserModelId(), u"Chromium.ABCDEF");
  EXPECT_FALSE(listed->SameSession(*reopened)) << "the app's reopened session";
}

TEST_F(RegisteredServices, TransportRequestsReachTheAppInOrder) {
  int app =
      sim::AddMediaApp(u"Spotify.exe", {Track(u"One", u"A", 1000), Track(u"Two", u"B", 1000)});
  auto session = Manager()->GetSessions()->GetAt(0);
  struct Case {
    const char* command;
    // A pointer to member lets one loop run the four requests, and the same table later gives the
    // expected order.
    platform::AsyncOperationPtr<bool> (platform::MediaSession::*call)();
  } cases[] = {
      {"play", &platform::MediaSession::TryPlayAsync},
      {"pause", &platform::MediaSession::TryPauseAsync},
      {"next", &platform::MediaSession::TrySkipNextAsync},
      {"previous", &platform::MediaSession::TrySkipPreviousAsync},
  };
  for (const Case& c : cases) {
    auto operation = ((*session).*c.call)();
    EXPECT_TRUE(AwaitResult(*operation)) << c.command;
  }
  // A refusal is a normal result: the operation completes with false and throws nothing.
  sim::SetRefusesRequests(app, true);
  auto refused = session->TryPlayAsync();
  EXPECT_FALSE(AwaitResult(*refused));

  std::vector<sim::MediaRequest> requests = sim::Requests();
  // The four accepted requests and the refused one, which the desktop records as well.
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].command, cases[i].command);
    EXPECT_TRUE(requests[i].accepted) << cases[i].command;
  }
  EXPECT_FALSE(requests[4].accepted);
  // Pause was the last request to change the status: next and previous leave it alone, and the
  // refused play must not have started anything.
  EXPECT_EQ(sim::PlaybackStatusOf(app), platform::kPlaybackPaused);
  EXPECT_EQ(sim::TrackOf(app), 0);  // next, then previous
}

TEST_F(RegisteredServices, ThumbnailThroughTheRegisteredDataReader) {
  std::vector<uint8_t> bytes = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  sim::AddMediaApp(u"Spotify.exe", {Track(u"T", u"A", 1000, bytes)});
  auto session = Manager()->GetSessions()->GetAt(0);
  auto properties_request = session->TryGetMediaPropertiesAsync();
  auto properties = AwaitResult(*properties_request);
  auto thumbnail = properties->Thumbnail();
  ASSERT_NE(thumbnail, nullptr);
  auto open = thumbnail->OpenReadAsync();
  platform::RandomAccessStreamPtr stream = AwaitResult(*open);
  // Checked with ASSERT because the load and the read below take their length from the same 17
  // bytes.
  ASSERT_EQ(stream->Size(), bytes.size());

  auto reader = platform::CreateDataReader(*stream);
  // ReadBytes hands out only what a finished load has brought in, so the load has to be awaited
  // first. Its result is the number of bytes loaded.
  auto load = reader->LoadAsync(static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(AwaitResult(*load), bytes.size());
  std::vector<uint8_t> read(bytes.size());
  reader->ReadBytes(static_cast<uint32_t>(read.size()), read.data());
  EXPECT_EQ(read, bytes);
  uint8_t more = 0;
  // All 17 loaded bytes have been read, so even one more is out of bounds.
  EXPECT_EQ(CodeOf([&] { reader->ReadBytes(1, &more); }), kBounds) << "past what was loaded";
}

// Every named call of the media seam, failed through the fault table, reaches the adapter's
// caller as the same code; an asynchronous one through its operation's error status.
TEST_F(RegisteredServices, EveryMediaCallFailsWithTheFaultTablesCode) {
  // 32 bytes, the same number that the DataReader cases below load and read.
  std::vector<uint8_t> bytes(32, 0x42);
  sim::AddMediaApp(u"Spotify.exe", {Track(u"T", u"A", 1000, bytes)});
  using Step = std::function<void()>;
  // Each step builds its whole chain of objects anew. The named call is therefore really made
  // again on every run, and nothing is left over for TearDown to find.
  auto session = [] { return Manager()->GetSessions()->GetAt(0); };
  auto properties = [session] {
    auto s = session();
    auto request = s->TryGetMediaPropertiesAsync();
    return AwaitResult(*request);
  };
  auto stream = [properties] {
    // Kept in a local so that the reference lives until its open operation has been awaited.
    auto reference = properties()->Thumbnail();
    auto open = reference->OpenReadAsync();
    return AwaitResult(*open);
  };
  // Takes the stream by reference, so the caller has to keep it alive while the reader works.
  auto reader = [](platform::RandomAccessStream& s) { return platform::CreateDataReader(s); };
  // Adds a handler and removes it; a faulted remove keeps its handler, so that one is removed
  // once more before the fault's code goes on to the check.
  auto add_remove = [](auto source, auto add, auto remove) -> Step {
    // Captures by value, since the step is stored and run long after add_remove has returned.
    return [=] {
      const platform::EventHandler no_op{[](void*) {}, nullptr};
      auto object = source();
      // Outside the try block: when the add itself is faulted there is no token, and so nothing to
      // remove.
      const platform::EventToken token = ((*object).*add)(no_op);
      // The fault is injected for one call only, so the second remove goes through. Without it the
      // handler would stay held and TearDown would fail for a reason other than the one tested.
      try {
        ((*object).*remove)(token);
      } catch (...) {
        ((*object).*remove)(token);
        throw;
      }
    };
  };
  auto manager = [] { return Manager(); };
  using M = platform::SessionManager;
  using S = platform::MediaSession;
  // One step serves both the add and the remove case of an event; the name given to InjectFault
  // decides which half fails.
  const Step manager_current =
      add_remove(manager, &M::AddCurrentSessionChanged, &M::RemoveCurrentSessionChanged);
  const Step manager_sessions =
      add_remove(manager, &M::AddSessionsChanged, &M::RemoveSessionsChanged);
  const Step session_timeline =
      add_remove(session, &S::AddTimelinePropertiesChanged, &S::RemoveTimelinePropertiesChanged);
  const Step session_playback =
      add_remove(session, &S::AddPlaybackInfoChanged, &S::RemovePlaybackInfoChanged);
  const Step session_properties =
      add_remove(session, &S::AddMediaPropertiesChanged, &S::RemoveMediaPropertiesChanged);
  struct Case {
    const char* call;
    Step step;
  } cases[] = {
      {"Manager.RequestAsync", [] { Manager(); }},
      {"Manager.GetCurrentSession", [] { Manager()->GetCurrentSession(); }},
      {"Manager.GetSessions", [] { Manager()->GetSessions(); }},
      {"SessionList.Size", [] { Manager()->GetSessions()->Size(); }},
      {"SessionList.GetAt", [session] { session(); }},
      {"Session.SourceAppUserModelId", [session] { session()->SourceAppUserModelId(); }},
      {"Session.TryGetMediaPropertiesAsync", [properties] { properties(); }},
      {"Session.GetTimelineProperties", [session] { session()->GetTimelineProperties(); }},
      {"Session.GetPlaybackInfo", [session] { session()->GetPlaybackInfo(); }},
      {"Session.TryPlayAsync", [session] { AwaitResult(*session()->TryPlayAsync()); }},
      {"Session.TryPauseAsync", [session] { AwaitResult(*session()->TryPauseAsync()); }},
      {"Session.TrySkipNextAsync", [session] { AwaitResult(*session()->TrySkipNextAsync()); }},
      {"Session.TrySkipPreviousAsync",
       [session] { AwaitResult(*session()->TrySkipPreviousAsync()); }},
      {"PlaybackInfo.PlaybackStatus",
       [session] { session()->GetPlaybackInfo()->PlaybackStatus(); }},
      {"Timeline.StartTime", [session] { session()->GetTimelineProperties()->StartTime(); }},
      {"Timeline.EndTime", [session] { session()->GetTimelineProperties()->EndTime(); }},
      {"Timeline.Position", [session] { session()->GetTimelineProperties()->Position(); }},
      {"Timeline.LastUpdatedTime",
       [session] { session()->GetTimelineProperties()->LastUpdatedTime(); }},
      {"Properties.Title", [properties] { properties()->Title(); }},
      {"Properties.Artist", [properties] { properties()->Artist(); }},
      {"Properties.Thumbnail", [properties] { properties()->Thumbnail(); }},
      {"StreamReference.OpenReadAsync", [stream] { stream(); }},
      {"Stream.Size", [stream] { stream()->Size(); }},
      {"DataReader.Create", [stream, reader] { reader(*stream()); }},
      {"DataReader.LoadAsync",
       [stream, reader] {
         // Named so that the stream outlives the load. In the DataReader.Create case a temporary
         // is enough, since it lasts to the end of the full expression.
         auto s = stream();
         AwaitResult(*reader(*s)->LoadAsync(32));
       }},
      {"DataReader.ReadBytes",
       [stream, reader] {
         auto s = stream();
         auto r = reader(*s);
         AwaitResult(*r->LoadAsync(32));
         uint8_t out[32];
         r->ReadBytes(32, out);
       }},
      {"Manager.AddCurrentSessionChanged", manager_current},
      {"Manager.RemoveCurrentSessionChanged", manager_current},
      {"Manager.AddSessionsChanged", manager_sessions},
      {"Manager.RemoveSessionsChanged", manager_sessions},
      {"Session.AddTimelinePropertiesChanged", session_timeline},
      {"Session.RemoveTimelinePropertiesChanged", session_timeline},
      {"Session.AddPlaybackInfoChanged", session_playback},
      {"Session.RemovePlaybackInfoChanged", session_playback},
      {"Session.AddMediaPropertiesChanged", session_properties},
      {"Session.RemoveMediaPropertiesChanged", session_properties},
  };
  // Raised before each case, so the first gets 0x80070101 and no two share a code. A code left
  // from another case, or a fixed one from the adapter, cannot pass for the injected one.
  uint32_t code = 0x80070100;
  for (const Case& c : cases) {
    ++code;
    // The run without a fault shows that the step works by itself and that the previous case's
    // fault has been used up.
    ASSERT_EQ(CodeOf(c.step), 0u) << c.call << " fails without a fault";
    sim::InjectFault(c.call, {.kind = sim::FaultKind::kFail, .code = code, .times = 1});
    EXPECT_EQ(CodeOf(c.step), code) << c.call;
    // One clean run and one failed run make at least two calls. A smaller count would mean the
    // step does not reach the call it is listed under.
    EXPECT_GE(sim::CallCount(c.call), 2) << c.call;
  }
  ExpectEveryNameCovered(cases, "media");
  // The asynchronous calls also end cancelled, which the await reports as its own code.
  const char* async_calls[] = {
      "Manager.RequestAsync",          "Session.TryGetMediaPropertiesAsync",
      "Session.TryPlayAsync",          "Session.TryPauseAsync",
      "Session.TrySkipNextAsync",      "Session.TrySkipPreviousAsync",
      "StreamReference.OpenReadAsync", "DataReader.LoadAsync",
  };
  for (const char* call : async_calls) {
    // Looks up the case by the text of its name and reuses its step, so the cancelled runs take
    // the same path as the failed ones.
    const Case* c = std::find_if(std::begin(cases), std::end(cases),
                                 [call](const Case& k) { return std::string(k.call) == call; });
    ASSERT_NE(c, std::end(cases)) << call;
    sim::InjectFault(call, {.kind = sim::FaultKind::kCancel, .times = 1});
    EXPECT_EQ(CodeOf(c->step), platform::kErrorCancelled) << call;
  }
}

// A cancelled operation ends cancelled, still calls its handler and lets go of it.
TEST_F(RegisteredServices, CancelledAndNeverEndingOperations) {
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kCancel});
  EXPECT_EQ(CodeOf([] { Manager(); }), platform::kErrorCancelled);

  // Takes the place of the cancel fault on the same call: now the operation never completes by
  // itself, and only the await's time limit can end it.
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kHang});
  auto request = platform::RequestSessionManagerAsync();
  // After 50 ms the await gives up and cancels the operation. The caller gets the timeout code and
  // not the cancelled one, although the status read below is kCanceled.
  EXPECT_EQ(CodeOf([&] { AwaitResult(*request, 50); }), platform::kErrorTimeout);
  EXPECT_EQ(request->Status(), platform::AsyncStatus::kCanceled);
  // The cancel completes the operation on another thread, so the handler's release has to be
  // waited for.
  EXPECT_TRUE(platform::WaitUntilHandlersReleased(5000));
}

// What shutdown waits for: a handler the system keeps past the cancel counts until it is
// released, and the wait ends once it is.
TEST_F(RegisteredServices, HandlersCountUntilTheSystemReleasesThem) {
  sim::InjectFault("Manager.RequestAsync", {.kind = sim::FaultKind::kHang});
  // Keeps cancels from reaching their operations, so the handler stays with the desktop after the
  // await has given up.
  sim::HoldCancels(true);
  {
    // The inner block drops the test's own reference to the request; what is still counted
    // afterwards is held by the desktop alone.
    auto request = platform::RequestSessionManagerAsync();
    EXPECT_EQ(CodeOf([&] { AwaitResult(*request, 30); }), platform::kErrorTimeout);
  }
  EXPECT_EQ(sim::HeldCancels(), 1);
  EXPECT_EQ(sim::HeldHandlers(), 1) << "the cancel has not reached the operation";
  // This wait is meant to run out, so it is short. The one after the cancels are let go has a long
  // limit but returns as soon as the handler is released.
  EXPECT_FALSE(platform::WaitUntilHandlersReleased(20));
  sim::HoldCancels(false);
  EXPECT_TRUE(platform::WaitUntilHandlersReleased(10000));
  EXPECT_EQ(sim::HeldHandlers(), 0);
}

TEST_F(RegisteredServices, MixerThroughTheRegisteredDeviceEnumerator) {
  // The levels are exact in binary, and the process ids differ so that the order of the list can
  // be checked.
  sim::AddAudioSession(4242, 0.25f);
  int second = sim::AddAudioSession(777, 0.5f);
  auto enumerator = platform::CreateDeviceEnumerator();
  // The endpoint and the session manager are temporaries released at the end of this statement, so
  // the session enumerator has to work without the caller holding them.
  auto sessions =
      enumerator->GetDefaultRenderEndpoint()->ActivateSessionManager()->GetSessionEnumerator();
  ASSERT_EQ(sessions->GetCount(), 2);
  EXPECT_EQ(sessions->GetSession(0)->QueryControl2()->GetProcessId(), 4242u);
  auto session = sessions->GetSession(1);
  EXPECT_EQ(session->QueryControl2()->GetProcessId(), 777u);
  auto volume = session->QuerySimpleAudioVolume();
  EXPECT_FLOAT_EQ(volume->GetMasterVolume(), 0.5f);
  volume->SetMasterVolume(0.55f);
  // Read back from the desktop and through the adapter, so a setter that only remembered its value
  // would not pass.
  EXPECT_FLOAT_EQ(sim::AudioLevel(second), 0.55f);
  EXPECT_FLOAT_EQ(volume->GetMasterVolume(), 0.55f);
  // A level may not exceed 1.0.
  EXPECT_EQ(CodeOf([&] { volume->SetMasterVolume(1.5f); }), platform::kErrorInvalidArgument);
  EXPECT_NE(CodeOf([&] { sessions->GetSession(2); }), 0u);
}

TEST_F(RegisteredServices, EveryMixerCallFailsWithTheFaultTablesCode) {
  sim::AddAudioSession(4242, 0.25f);
  using Step = std::function<void()>;
  // Makes the full chain from the device enumerator on each call, as the media steps do, so a
  // fault on any link is met by a fresh object.
  auto sessions = [] {
    return platform::CreateDeviceEnumerator()
        ->GetDefaultRenderEndpoint()
        ->ActivateSessionManager()
        ->GetSessionEnumerator();
  };
  struct Case {
    const char* call;
    Step step;
  } cases[] = {
      {"Mixer.CreateDeviceEnumerator", [] { platform::CreateDeviceEnumerator(); }},
      {"Mixer.GetDefaultRenderEndpoint",
       [] { platform::CreateDeviceEnumerator()->GetDefaultRenderEndpoint(); }},
      {"Mixer.ActivateSessionManager",
       [] {
         platform::CreateDeviceEnumerator()->GetDefaultRenderEndpoint()->ActivateSessionManager();
       }},
      {"Mixer.GetSessionEnumerator", [sessions] { sessions(); }},
      {"Mixer.GetCount", [sessions] { sessions()->GetCount(); }},
      {"Mixer.GetSession", [sessions] { sessions()->GetSession(0); }},
      {"Mixer.QueryControl2", [sessions] { sessions()->GetSession(0)->QueryControl2(); }},
      {"Mixer.GetProcessId",
       [sessions] { sessions()->GetSession(0)->QueryControl2()->GetProcessId(); }},
      {"Mixer.QuerySimpleAudioVolume",
       [sessions] { sessions()->GetSession(0)->QuerySimpleAudioVolume(); }},
      {"Mixer.SetMasterVolume",
       [sessions] { sessions()->GetSession(0)->QuerySimpleAudioVolume()->SetMasterVolume(0.5f); }},
      {"Mixer.GetMasterVolume",
       [sessions] { sessions()->GetSession(0)->QuerySimpleAudioVolume()->GetMasterVolume(); }},
  };
  // Starts apart from the media test's range, so a code in a failure message tells which table it
  // came from.
  uint32_t code = 0x80070200;
  for (const Case& c : cases) {
    ++code;
    // Without this check a step that is broken anyway could not be told from one that fails
    // because of the fault.
    ASSERT_EQ(CodeOf(c.step), 0u) << c.call << " fails without a fault";
    sim::InjectFault(c.call, {.kind = sim::FaultKind::kFail, .code = code, .times = 1});
    EXPECT_EQ(CodeOf(c.step), code) << c.call;
  }
  ExpectEveryNameCovered(cases, "Mixer.");
  // No default playback device: the endpoint call fails as Windows' does without a sound card.
  sim::SetAudioDevicePresent(false);
  EXPECT_EQ(CodeOf([] { platform::CreateDeviceEnumerator()->GetDefaultRenderEndpoint(); }),
            platform::kErrorNotFound);
}

}  // namespace
