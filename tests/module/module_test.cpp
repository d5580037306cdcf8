// The built module loaded as the kerosene host loads it: by path, through its three exports,
// with a host table laid out byte by byte. Host thread (the test plays the host).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "addon/lifecycle.h"
#include "carvox_version.h"
#include "hook/vicehook_control.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "support/thread_census.h"

namespace {

using InfoFn = int (*)(void* info);
using InitFn = int (*)(void* host);
using ShutdownFn = void (*)();

using FrameCb = void (*)(void*, double);
using ButtonCb = void (*)(void*);
using ToggleCb = void (*)(void*, int);
using SliderCb = void (*)(void*, int);
using ChoiceCb = void (*)(void*, uint32_t);
using InfoCb = int (*)(void*, char*, uint32_t);
using EventCb = void (*)(void*);

constexpr char kNoPadLog[] = "carvox: this ViceHook has no getPadState, pad buttons are off";

// Every call the module makes into the host, one line each, in order.
struct Recorder {
  std::vector<std::string> calls;
  int wrong_user_data = 0;
  int non_null_context = 0;
  uint32_t next_id = 41;
  std::map<std::string, void*> callbacks;  // by item label
};

Recorder* recorder = nullptr;

Recorder& From(void* user) {
  if (user != recorder) ++recorder->wrong_user_data;
  return *recorder;
}

void CheckContext(void* context) {
  if (context != nullptr) ++recorder->non_null_context;
}

uint32_t Item(Recorder& r, std::string line, const char* label, void* callback) {
  uint32_t id = r.next_id++;
  r.calls.push_back(line + " =" + std::to_string(id));
  r.callbacks[label] = callback;
  return id;
}

std::string Texts(const char* const* texts, int count) {
  std::string joined = "[";
  for (int i = 0; i < count; ++i) joined += (i > 0 ? "|" : "") + std::string(texts[i]);
  return joined + "]";
}

void RegisterFrame(void* user, FrameCb callback, void* context) {
  CheckContext(context);
  From(user).calls.push_back("register_frame");
  recorder->callbacks["frame"] = reinterpret_cast<void*>(callback);
}
uint32_t AddPage(void* user, const char* title) {
  Recorder& r = From(user);
  uint32_t id = r.next_id++;
  r.calls.push_back("add_page " + std::string(title) + " =" + std::to_string(id));
  return id;
}
uint32_t AddButton(void* user, uint32_t page, const char* label, const char*, ButtonCb callback,
                   void* context) {
  CheckContext(context);
  return Item(From(user), "add_button " + std::to_string(page) + " " + label, label,
              reinterpret_cast<void*>(callback));
}
uint32_t AddToggle(void* user, uint32_t page, const char* label, const char*, int on,
                   ToggleCb callback, void* context) {
  CheckContext(context);
  return Item(From(user),
              "add_toggle " + std::to_string(page) + " " + label + " default " + std::to_string(on),
              label, reinterpret_cast<void*>(callback));
}
uint32_t AddSlider(void* user, uint32_t page, const char* label, const char*, int value, int min,
                   int max, int step, const char* format, SliderCb callback, void* context) {
  CheckContext(context);
  return Item(From(user),
              "add_slider " + std::to_string(page) + " " + label + " default " +
                  std::to_string(value) + " " + std::to_string(min) + ".." + std::to_string(max) +
                  " step " + std::to_string(step) + " " + format,
              label, reinterpret_cast<void*>(callback));
}
uint32_t AddChoice(void* user, uint32_t page, const char* label, const char*,
                   const char* const* texts, int count, int index, ChoiceCb callback,
                   void* context) {
  CheckContext(context);
  return Item(From(user),
              "add_choice " + std::to_string(page) + " " + label + " " + Texts(texts, count) +
                  " default " + std::to_string(index),
              label, reinterpret_cast<void*>(callback));
}
uint32_t AddInfo(void* user, uint32_t page, const char* label, const char*, InfoCb callback,
                 void* context) {
  CheckContext(context);
  return Item(From(user), "add_info " + std::to_string(page) + " " + label, label,
              reinterpret_cast<void*>(callback));
}
void SetSlider(void* user, uint32_t item, int value) {
  From(user).calls.push_back("set_slider " + std::to_string(item) + " " + std::to_string(value));
}
void ShowNotice(void* user, const char* text) {
  From(user).calls.push_back("show_notice " + std::string(text));
}
void Log(void* user, int level, const char* text) {
  From(user).calls.push_back("log " + std::to_string(level) + " " + text);
}
void Subscribe(void* user, int event, EventCb callback, void* context) {
  CheckContext(context);
  From(user).calls.push_back("subscribe " + std::to_string(event));
  recorder->callbacks["event"] = reinterpret_cast<void*>(callback);
}
void AddSection(void* user, uint32_t page, const char* title) {
  From(user).calls.push_back("add_section " + std::to_string(page) + " " + title);
}
void MarkItem(void* user, uint32_t item, int value) {
  From(user).calls.push_back("mark_item " + std::to_string(item) + " " + std::to_string(value));
}

// The table as the host lays it out: a size word, the user data at 0x28 and the slots at
// their offsets. The buffer always holds all 320 bytes, so a module that read past a smaller
// size field would still find (and call) slots.
struct HostTable {
  alignas(8) unsigned char bytes[320];

  HostTable(uint32_t size, Recorder* user) {
    std::memset(bytes, 0, sizeof bytes);
    Put(0x00, size);
    Put(0x28, static_cast<void*>(user));
    Put(0x30, &RegisterFrame);
    Put(0x48, &AddPage);
    Put(0x58, &AddButton);
    Put(0x60, &AddToggle);
    Put(0x68, &AddSlider);
    Put(0x78, &AddChoice);
    Put(0x88, &AddInfo);
    Put(0xa8, &SetSlider);
    Put(0xc8, &ShowNotice);
    Put(0xd0, &Log);
    Put(0xd8, &Subscribe);
    Put(0x120, &AddSection);
    Put(0x138, &MarkItem);
  }

  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
  }
};

const std::vector<std::string> kRegistration = {
    "register_frame",
    "subscribe 5",
    "add_page Carvox =41",
    "add_section 41 Car Radio",
    "add_toggle 41 Enabled default 0 =42",
    "mark_item 42 1",
    "add_choice 41 Play On [Radio OFF|ON DEMAND|Any Vehicle|Button Only] default 0 =43",
    "mark_item 43 1",
    "add_choice 41 Player [Any App|Spotify (desktop)|Spotifast] default 0 =44",
    "mark_item 44 1",
    "add_choice 41 Pad Buttons [Off|Right Stick + D-pad|A Play-Pause, X Next] default 1 =45",
    "mark_item 45 1",
    "add_toggle 41 Pause On Exit default 1 =46",
    "mark_item 46 1",
    "add_section 41 Player Card",
    "add_choice 41 Show Card [Off|Auto (few seconds)|Always] default 1 =47",
    "mark_item 47 1",
    "add_choice 41 Position [Top right|Top left|Top centre|Bottom right|Bottom left|Bottom "
    "centre] default 0 =48",
    "mark_item 48 1",
    "add_slider 41 Move Right default 0 -50..50 step 1 %d%% =49",
    "mark_item 49 1",
    "add_slider 41 Move Down default 0 -50..50 step 1 %d%% =50",
    "mark_item 50 1",
    "add_slider 41 Size default 100 50..200 step 10 %d%% =51",
    "mark_item 51 1",
    "add_button 41 Preview Card =52",
    "add_section 41 Controls",
    "add_button 41 Play / Pause =53",
    "add_button 41 Next =54",
    "add_button 41 Previous =55",
    "add_slider 41 Volume default 100 0..100 step 5 %d%% =56",
    "add_button 41 Volume Up =57",
    "add_button 41 Volume Down =58",
    "add_section 41 Now",
    "add_info 41 Playing =59",
    "add_info 41 Title =60",
    "add_info 41 Radio =61",
};

using carvox_test::LiveThreads;
using carvox_test::WorkerThreads;

// The worker names itself as its first act, a moment after init has started it.
bool WorkerThreadsBecome(int expected) {
  for (int i = 0; i < 2000 && WorkerThreads() != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return WorkerThreads() == expected;
}

std::string Diff(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::string out;
  for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)";
    const std::string w = i < want.size() ? want[i] : "(none)";
    if (g != w) out += "call " + std::to_string(i) + ": got '" + g + "', want '" + w + "'\n";
  }
  return out;
}

class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(CARVOX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    info_ = reinterpret_cast<InfoFn>(dlsym(handle_, "kerosene_addon_info"));
    init_ = reinterpret_cast<InitFn>(dlsym(handle_, "kerosene_addon_init"));
    shutdown_ = reinterpret_cast<ShutdownFn>(dlsym(handle_, "kerosene_addon_shutdown"));
    ASSERT_TRUE(info_ && init_ && shutdown_);
    // One full run first, so that threads the stand-ins start once and keep (the simulated
    // desktop's completion thread) exist before any test counts threads.
    Recorder warm_up;
    recorder = &warm_up;
    HostTable table(320, &warm_up);
    ASSERT_EQ(init_(table.bytes), 0);
    for (int i = 0; i < 2000 && carvox_test::ThreadsNamed("sim completion") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(carvox_test::ThreadsNamed("sim completion"), 1);
    shutdown_();
    recorder = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    recorder = &recorder_;
    threads_before_ = LiveThreads();
    ASSERT_EQ(WorkerThreads(), 0);
  }
  void TearDown() override {
    shutdown_();
    recorder = nullptr;
  }

  Recorder recorder_;
  int threads_before_ = 0;
  static inline void* handle_ = nullptr;
  static inline InfoFn info_ = nullptr;
  static inline InitFn init_ = nullptr;
  static inline ShutdownFn shutdown_ = nullptr;
};

TEST_F(ModuleTest, InfoWritesOnlyTheDocumentedBytes) {
  constexpr unsigned char kFill = 0xA5;
  alignas(8) unsigned char record[256];
  std::memset(record, kFill, sizeof record);
  EXPECT_EQ(info_(record), 0);

  for (int offset : {0, 1, 2, 3, 12, 13, 14, 15})
    EXPECT_EQ(record[offset], kFill) << "host byte " << offset;
  uint32_t one_a = 0, one_b = 0;
  std::memcpy(&one_a, record + 4, 4);
  std::memcpy(&one_b, record + 8, 4);
  EXPECT_EQ(one_a, 1u);
  EXPECT_EQ(one_b, 1u);

  struct Field {
    int offset;
    int size;
    const char* text;
  } fields[] = {{16, 65, "local.orlet.carvox"}, {81, 97, "Carvox"}, {178, 33, CARVOX_VERSION}};
  for (const Field& f : fields) {
    const char* text = reinterpret_cast<const char*>(record + f.offset);
    EXPECT_STREQ(text, f.text) << "field at " << f.offset;
    for (int i = static_cast<int>(std::strlen(f.text)) + 1; i < f.size; ++i)
      EXPECT_EQ(record[f.offset + i], kFill) << "field at " << f.offset << " byte " << i;
  }
  for (size_t i = 178 + 33; i < sizeof record; ++i)
    EXPECT_EQ(record[i], kFill) << "past the record, byte " << i;
}

TEST_F(ModuleTest, TableOf319BytesIsRefusedWithoutAnySlotCallOrThread) {
  HostTable table(319, &recorder_);
  EXPECT_EQ(init_(table.bytes), 5);
  EXPECT_TRUE(recorder_.calls.empty()) << Diff(recorder_.calls, {});
  EXPECT_EQ(LiveThreads(), threads_before_);  // a started thread is listed as soon as it exists
  shutdown_();
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(ModuleTest, InitRegistersTheWholePageInOrder) {
  ASSERT_TRUE(vicehook::HasPadState());
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  EXPECT_EQ(recorder_.calls, kRegistration) << Diff(recorder_.calls, kRegistration);
  EXPECT_EQ(recorder_.wrong_user_data, 0);
  EXPECT_EQ(recorder_.non_null_context, 0);

  char text[16];
  auto playing = reinterpret_cast<InfoCb>(recorder_.callbacks["Playing"]);
  ASSERT_NE(playing, nullptr);
  EXPECT_EQ(playing(nullptr, text, sizeof text), 1);
  EXPECT_STREQ(text, "-");
}

TEST_F(ModuleTest, LargerTableIsAccepted) {
  // Hosts newer than this module hand in longer tables with the same leading slots.
  HostTable table(320, &recorder_);
  table.Put(0x00, uint32_t{512});
  ASSERT_EQ(init_(table.bytes), 0);
  EXPECT_EQ(recorder_.calls, kRegistration) << Diff(recorder_.calls, kRegistration);
}

TEST_F(ModuleTest, WorkerRunsFromInitToShutdown) {
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_TRUE(WorkerThreadsBecome(1));
  shutdown_();
  EXPECT_EQ(LiveThreads(), threads_before_);
  EXPECT_EQ(WorkerThreads(), 0);
}

TEST_F(ModuleTest, ShutdownWithoutInitReturnsAtOnce) {
  shutdown_();
  shutdown_();
  EXPECT_EQ(LiveThreads(), threads_before_);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(ModuleTest, InitAfterShutdownStartsAFreshWorkerThatKeepsRunning) {
  {
    Recorder first;
    recorder = &first;
    HostTable table(320, &first);
    ASSERT_EQ(init_(table.bytes), 0);
    shutdown_();
    ASSERT_EQ(LiveThreads(), threads_before_);
  }
  recorder = &recorder_;
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  EXPECT_EQ(recorder_.calls, kRegistration) << Diff(recorder_.calls, kRegistration);
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  // The stop flag left set by the shutdown was cleared: a worker that found it set would end
  // at its first cycle's start, before listing any session, instead of cycling on.
  carvox::sim::ClearCallCounts();
  for (int i = 0; i < 2000 && carvox::sim::CallCount("Manager.GetSessions") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(carvox::sim::CallCount("Manager.GetSessions"), 2);
  EXPECT_EQ(WorkerThreads(), 1);
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
}

// Waits, with a bound, until the worker has finished cycles that controlled a session: each
// such cycle takes the pending commands before it reads the timeline.
bool WorkerControlledASession(int cycles) {
  for (int i = 0; i < 1000; ++i) {
    if (carvox::sim::CallCount("Session.GetTimelineProperties") >= cycles) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool NextWasSent(int times) {
  for (int i = 0; i < 1000; ++i) {
    if (carvox::sim::CallCount("Session.TrySkipNextAsync") >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ModuleTest, InitAfterShutdownDropsCommandsPostedWhileStopped) {
  carvox::sim::ResetDesktop();
  carvox::sim::AddMediaApp(
      u"Spotify.exe", {{u"Song", u"Artist", 180000, {}}, {u"Other Song", u"Artist", 200000, {}}});
  {
    Recorder first;
    recorder = &first;
    HostTable table(320, &first);
    ASSERT_EQ(init_(table.bytes), 0);
    shutdown_();
    // The host still shows the page after a shutdown; a press now posts into the void.
    auto next = reinterpret_cast<ButtonCb>(first.callbacks["Next"]);
    ASSERT_NE(next, nullptr);
    next(nullptr);
  }
  recorder = &recorder_;
  carvox::sim::ClearCallCounts();
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  ASSERT_TRUE(WorkerControlledASession(2));
  EXPECT_EQ(carvox::sim::CallCount("Session.TrySkipNextAsync"), 0);

  // The same press while the worker runs does reach the app.
  reinterpret_cast<ButtonCb>(recorder_.callbacks["Next"])(nullptr);
  EXPECT_TRUE(NextWasSent(1));
  shutdown_();
  carvox::sim::ResetDesktop();
}

TEST_F(ModuleTest, InitTwiceRunsOneWorker) {
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  ASSERT_TRUE(WorkerThreadsBecome(1));
  ASSERT_EQ(init_(table.bytes), 0);
  // A second thread would be listed as soon as the second init had started it.
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_EQ(WorkerThreads(), 1);
}

TEST_F(ModuleTest, StandDownEventLeavesTheWorkerRunning) {
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  auto event = reinterpret_cast<EventCb>(recorder_.callbacks["event"]);
  ASSERT_NE(event, nullptr);
  event(nullptr);
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_TRUE(WorkerThreadsBecome(1));
}

// The task id of the thread that carries the worker's name, or an empty string.
std::string WorkerTask() {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == carvox_test::WorkerThreadName())
      return it->path().filename().string();
  }
  return {};
}

// A worker held in a slow call at shutdown outlives it: the module keeps itself loaded, so the
// host's unload leaves its code mapped and the worker returns through it unharmed.
TEST_F(ModuleTest, AWorkerHeldPastShutdownKeepsTheModuleLoadedThroughTheUnload) {
  carvox::sim::ClearCallCounts();
  carvox::sim::InjectFault("System.EnterWorkerApartment",
                           {carvox::sim::FaultKind::kSlow, 0, 1, 3 * carvox::kWorkerStopBoundMs});
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  for (int i = 0; i < 2000 && carvox::sim::CallCount("System.EnterWorkerApartment") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(carvox::sim::CallCount("System.EnterWorkerApartment"), 1);
  ASSERT_TRUE(WorkerThreadsBecome(1));
  const std::string task = WorkerTask();
  ASSERT_FALSE(task.empty());
  shutdown_();
  EXPECT_EQ(WorkerThreads(), 1) << "the shutdown waited for the slow call";

  // The host unloads the module while its worker is still inside it.
  ASSERT_EQ(dlclose(handle_), 0);
  handle_ = dlopen(CARVOX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle_, nullptr) << "the module was unloaded under its worker";

  // Gone from the task list only once it has returned through every function of the module.
  const std::filesystem::path listed = std::filesystem::path("/proc/self/task") / task;
  for (int i = 0; i < 2000 && std::filesystem::exists(listed); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(std::filesystem::exists(listed)) << "the worker did not finish";
  if (handle_ == nullptr) handle_ = dlopen(CARVOX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
}

// Run with the hook built without getPadState first on the library path.
class ModuleWithoutPadState : public ModuleTest {};

TEST_F(ModuleWithoutPadState, LogsTheLineOnceAndStillRegistersTheWholePage) {
  ASSERT_FALSE(vicehook::HasPadState()) << "this test needs the nopad hook on LD_LIBRARY_PATH";
  HostTable table(320, &recorder_);
  ASSERT_EQ(init_(table.bytes), 0);
  std::vector<std::string> want = {std::string("log 0 ") + kNoPadLog};
  want.insert(want.end(), kRegistration.begin(), kRegistration.end());
  EXPECT_EQ(recorder_.calls, want) << Diff(recorder_.calls, want);
}

}  // namespace
