// A private libdbus connection run by the pa_mainloop: its watches and timeouts as the loop's
// io and time events, one message dispatched per turn, calls whose replies never reach a
// handler once the connection is closed. The loop's thread.
#pragma once

#include <dbus/dbus.h>
#include <pulse/mainloop-api.h>

#include <functional>
#include <memory>
#include <string>

namespace carvox::bridge {

class BusConnection {
 public:
  using Message = std::function<void(DBusMessage* message)>;
  using Lost = std::function<void()>;
  // The method's return or its error (DBUS_ERROR_NO_REPLY when no answer came within the
  // bound); null only when the call could not be sent.
  using Reply = std::function<void(DBusMessage* reply)>;

  // `message` sees every incoming message but replies; `lost` is called once the bus has
  // closed the connection, after it is torn down here.
  BusConnection(pa_mainloop_api* api, Message message, Lost lost);
  ~BusConnection() { Close(); }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Connects and registers with the bus; false and a line in `error` when it cannot.
  // `welcomed` runs once the bus has answered the registration.
  bool Open(const std::string& address, std::string* error,
            std::function<void()> welcomed = nullptr);
  // The one teardown, for a lost bus and for the owner's end alike: no handler runs after it.
  void Close();
  bool open() const { return connection_ != nullptr; }

  void AddMatch(const char* rule);
  // Sends `message` (this takes its reference) and hands the reply to `reply`, at the latest
  // after `timeout_ms`.
  void Call(DBusMessage* message, int timeout_ms, Reply reply);

  // The C callbacks' door; not for callers.
  struct Glue;

 private:
  friend struct Glue;
  void Dispatch();

  pa_mainloop_api* api_;
  Message message_;
  Lost lost_;
  DBusConnection* connection_ = nullptr;
  pa_defer_event* dispatch_event_ = nullptr;
  bool disconnected_ = false;
  // Shared with every pending call's handler; false once the connection it was made on is gone.
  std::shared_ptr<bool> alive_;
};

// A reply that is the method's return, not an error.
inline bool Returned(DBusMessage* reply) {
  return reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

}  // namespace carvox::bridge
