// A media player written for the tests with libdbus: one bus connection that owns the names it
// is given and answers the MPRIS property calls from a thread of its own, which also sends the
// signals the test's thread asks for, as large and as odd as a test needs. Any thread.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    bool answer_player = true;  // answers GetAll of the Player interface (see AnswerPlayer)
  };
  // Connected, every name owned and the answering thread running; null and `error` if not.
  static std::unique_ptr<MprisPeer> Start(const Setup& setup, std::string* error);
  ~MprisPeer();
  MprisPeer(const MprisPeer&) = delete;
  MprisPeer& operator=(const MprisPeer&) = delete;

  const std::string& unique_name() const { return unique_name_; }
  // Sends a PropertiesChanged of the Player interface whose changed properties `fill` appends
  // (dict entries into the a{sv} it is given), and waits (bounded) until it is out.
  bool EmitPlayerChange(const std::function<void(DBusMessageIter* dict)>& fill);
  // Whether GetAll of the Player interface is answered (it is at the start), and how many such
  // calls came.
  void AnswerPlayer(bool answer) { answer_player_ = answer; }
  int player_reads() const { return player_reads_; }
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
  // Hands the message (this takes its reference) to the peer's thread and waits until sent.
  bool Send(DBusMessage* message);

  Setup setup_;
  DBusConnection* connection_ = nullptr;
  std::string unique_name_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> position_us_{0};
  std::atomic<bool> answer_player_{true};
  std::atomic<int> player_reads_{0};
  std::mutex mutex_;
  std::condition_variable sent_changed_;
  std::vector<DBusMessage*> outgoing_;  // under mutex_
  uint64_t sent_ = 0;                   // under mutex_
  std::thread thread_;
};

}  // namespace carvox_test
