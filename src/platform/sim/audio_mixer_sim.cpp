// Linux stand-in for the audio sessions of the default playback device and the process image
// paths. Any thread; one lock guards the mixer. Every call is synchronous and throws its fault.
// The fault table's names for these calls are in sim_calls.h.
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/audio_mixer.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"

namespace carvox::sim {

void ResetMixerDesktop();

namespace {

using platform::PlatformError;

// The same code Core Audio gives (E_NOTFOUND) when the system has no default endpoint.
constexpr uint32_t kErrorDeviceNotFound = platform::kErrorNotFound;  // no default device
// Thrown when a wrapper outlives its session: the id it holds is no longer in the map.
constexpr uint32_t kErrorSessionGone = platform::kErrorDeviceInvalidated;

struct AudioEntry {
  uint32_t process_id;
  float level;
};

// The lock covers every field. The interface objects below keep a session id, not a pointer into
// the map, so a session can be removed while callers still hold objects for it.
struct Mixer {
  std::mutex lock;
  std::map<int, AudioEntry> sessions;  // by id, so in the order they were added
  // Grows with each added session, so a removed id is not given out again until ResetMixerDesktop
  // sets this back to 1. Objects kept across a reset may then name a new session with the same
  // number.
  int next_session = 1;
  std::map<uint32_t, std::u16string> processes;
  bool device_present = true;
};

Mixer& TheMixer() {
  static Mixer* mixer = new Mixer();  // never destroyed: threads may outlive main
  return *mixer;
}

// The caller must hold m.lock, and keep it for as long as it uses the reference, since
// RemoveAudioSession can erase the entry as soon as the lock is free.
AudioEntry& Entry(Mixer& m, int id) {
  auto it = m.sessions.find(id);
  if (it == m.sessions.end()) throw PlatformError(kErrorSessionGone);
  return it->second;
}

class SimVolume : public platform::SimpleAudioVolume {
 public:
  explicit SimVolume(int id) : id_(id) {}
  void SetMasterVolume(float level) override {
    // Comes before the lock is taken, here and in the other calls, because a slow fault sleeps
    // inside it and would otherwise hold up every other user of the mixer.
    ThrowIfFault("Mixer.SetMasterVolume");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // test precedes the lookup, so a bad level on a removed session reports the argument, not the
    // session.
    if (!(level >= 0.0f && level <= 1.0f)) throw PlatformError(platform::kErrorInvalidArgument);
    Mixer& m = TheMixer();
    std::lock_guard guard(m.lock);
    Entry(m, id_).level = level;
  }
  float GetMasterVolume() override {
    ThrowIfFault("Mixer.GetMasterVolume");
    Mixer& m = TheMixer();
    std::lock_guard guard(m.lock);
    return Entry(m, id_).level;
  }

 private:
  int id_;
};

class SimControl2 : public platform::AudioSessionControl2 {
 public:
  explicit SimControl2(int id) : id_(id) {}
  uint32_t GetProcessId() override {
    ThrowIfFault("Mixer.GetProcessId");
    Mixer& m = TheMixer();
    std::lock_guard guard(m.lock);
    return Entry(m, id_).process_id;
  }

 private:
  int id_;
};

class SimAudioSession : public platform::AudioSession {
 public:
  explicit SimAudioSession(int id) : id_(id) {}
  // Does not look the session up, so it succeeds even for one already removed; the failure then
  // comes from GetProcessId. QuerySimpleAudioVolume puts it off in the same way.
  std::unique_ptr<platform::AudioSessionControl2> QueryControl2() override {
    ThrowIfFault("Mixer.QueryControl2");
    return std::make_unique<SimControl2>(id_);
  }
  std::unique_ptr<platform::SimpleAudioVolume> QuerySimpleAudioVolume() override {
    ThrowIfFault("Mixer.QuerySimpleAudioVolume");
    return std::make_unique<SimVolume>(id_);
  }

 private:
  int id_;
};

// Lists the sessions as they were when it was made, as the Core Audio enumerator does.
class SimEnumerator : public platform::AudioSessionEnumerator {
 public:
  explicit SimEnumerator(std::vector<int> ids) : ids_(std::move(ids)) {}
  int32_t GetCount() override {
    ThrowIfFault("Mixer.GetCount");
    return static_cast<int32_t>(ids_.size());
  }
  std::unique_ptr<platform::AudioSession> GetSession(int32_t index) override {
    ThrowIfFault("Mixer.GetSession");
    // With three ids, 0 to 2 pass and 3 throws. The count is that of the snapshot, so sessions
    // removed since then still have a valid index.
    if (index < 0 || index >= static_cast<int32_t>(ids_.size()))
      throw PlatformError(platform::kErrorInvalidArgument);
    return std::make_unique<SimAudioSession>(ids_[index]);
  }

 private:
  std::vector<int> ids_;
};

class SimSessionManager : public platform::AudioSessionManager {
 public:
  std::unique_ptr<platform::AudioSessionEnumerator> GetSessionEnumerator() override {
    ThrowIfFault("Mixer.GetSessionEnumerator");
    Mixer& m = TheMixer();
    std::lock_guard guard(m.lock);
    std::vector<int> ids;
    // The map iterates by ascending id, which gives index 0 to the oldest session still present.
    for (const auto& [id, entry] : m.sessions) ids.push_back(id);
    return std::make_unique<SimEnumerator>(std::move(ids));
  }
};

class SimDevice : public platform::AudioDevice {
 public:
  std::unique_ptr<platform::AudioSessionManager> ActivateSessionManager() override {
    ThrowIfFault("Mixer.ActivateSessionManager");
    return std::make_unique<SimSessionManager>();
  }
};

class SimDeviceEnumerator : public platform::DeviceEnumerator {
 public:
  std::unique_ptr<platform::AudioDevice> GetDefaultRenderEndpoint() override {
    ThrowIfFault("Mixer.GetDefaultRenderEndpoint");
    Mixer& m = TheMixer();
    std::lock_guard guard(m.lock);
    // The presence flag is read only here. A device, manager or session object obtained earlier
    // goes on working after the flag turns false.
    if (!m.device_present) throw PlatformError(kErrorDeviceNotFound);
    return std::make_unique<SimDevice>();
  }
};

}  // namespace

void ResetMixerDesktop() {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  m.sessions.clear();
  m.next_session = 1;
  m.processes.clear();
  m.device_present = true;
}

// A second call with the same id replaces the path. Processes and audio sessions are separate
// tables, so neither needs the other to exist first.
void AddProcess(uint32_t process_id, const std::u16string& image_path) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  m.processes[process_id] = image_path;
}

// Leaves the process's audio sessions in place: they still report this id, but
// QueryProcessImagePath now throws for it.
void RemoveProcess(uint32_t process_id) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  m.processes.erase(process_id);
}

// One process may own several sessions, as each call makes a new id. The returned id is the handle
// for the three functions that follow.
int AddAudioSession(uint32_t process_id, float level) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  int id = m.next_session++;
  m.sessions[id] = {process_id, level};
  return id;
}

void RemoveAudioSession(int session) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  m.sessions.erase(session);
}

// Changes the level directly, with no fault check, call count or range test, unlike
// SimVolume::SetMasterVolume. An unknown id is ignored.
void SetAudioLevel(int session, float level) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  auto it = m.sessions.find(session);
  if (it != m.sessions.end()) it->second.level = level;
}

// Returns -1 for an unknown session, a value SetMasterVolume can never store.
float AudioLevel(int session) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  auto it = m.sessions.find(session);
  return it == m.sessions.end() ? -1.0f : it->second.level;
}

void SetAudioDevicePresent(bool present) {
  Mixer& m = TheMixer();
  std::lock_guard guard(m.lock);
  m.device_present = present;
}

}  // namespace carvox::sim

namespace carvox::platform {

std::unique_ptr<DeviceEnumerator> CreateDeviceEnumerator() {
  sim::ThrowIfFault("Mixer.CreateDeviceEnumerator");
  return std::make_unique<sim::SimDeviceEnumerator>();
}

std::u16string QueryProcessImagePath(uint32_t process_id) {
  sim::ThrowIfFault("System.QueryProcessImagePath");
  sim::Mixer& m = sim::TheMixer();
  std::lock_guard guard(m.lock);
  auto it = m.processes.find(process_id);
  // An id with no entry gives the code that OpenProcess reports on Windows for a process that does
  // not exist.
  if (it == m.processes.end()) throw PlatformError(kErrorInvalidArgument);
  // QueryFullProcessImageNameW fails for a path that does not fit its 260 units.
  if (it->second.size() >= 260) throw PlatformError(platform::kErrorInsufficientBuffer);
  // The returned copy is made before the guard releases the lock, so a concurrent AddProcess
  // cannot change the string halfway.
  return it->second;
}

// The simulated desktop's processes have made-up ids, so the module's own process is one too:
// the real pid of whatever runs the module (a test, kerosene-sim) may be any of them, and a
// scenario's app would then pass for the addon's own. No Windows process id is odd.
uint32_t CurrentProcessId() {
  return 0x7FFFFFFF;
}

}  // namespace carvox::platform
