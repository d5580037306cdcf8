// A media player written for the tests with libdbus: one bus connection that owns the names it
// is given and answers the MPRIS property calls from a thread of its own; the test's thread
// sends its signals, as large and as odd as a test needs. Any thread (libdbus's own locks).
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace carvox_test {

class MprisPeer {
 public:
  struct Setup {
    std::string address;              // the bus
    std::vector<std::string> names;   // full names, "org.mpris.MediaPlayer2.x"
    std::string title = "Peer Song";  // what GetAll answers
    std::string identity = "Test Peer";
  };
  // Connected, every name owned and the answering thread running; null and `error` if not.
  static std::unique_ptr<MprisPeer> Start(const Setup& setup, std::string* error);
  ~MprisPeer();
  MprisPeer(const MprisPeer&) = delete;
  MprisPeer& operator=(const MprisPeer&) = delete;

  const std::string& unique_name() const { return unique_name_; }
  // Sends a PropertiesChanged of the Player interface whose changed properties `fill` appends
  // (dict entries into the a{sv} it is given), and waits (bounded by libdbus) until it is out.
  bool EmitPlayerChange(const std::function<void(DBusMessageIter* dict)>& fill);
  // What a Get of Position answers from now on.
  void SetPosition(int64_t position_us) { position_us_ = position_us; }
  // Sends a Seeked of the position, in microseconds.
  bool EmitSeeked(int64_t position_us);
  // Appends one entry of `key` to a{sv} `dict` whose variant `value` fills.
  static void Entry(DBusMessageIter* dict, const char* key, const char* signature,
                    const std::function<void(DBusMessageIter* variant)>& value);
  static void Text(DBusMessageIter* it, const std::string& text);

 private:
  MprisPeer() = default;
  void Serve();
  void Answer(DBusMessage* call);

  Setup setup_;
  DBusConnection* connection_ = nullptr;
  std::string unique_name_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> position_us_{0};
  std::thread thread_;
};

}  // namespace carvox_test
