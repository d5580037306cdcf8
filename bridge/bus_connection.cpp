// The glue between libdbus-1 and the pa_mainloop. The loop's thread.
#include "bus_connection.h"

#include <pulse/timeval.h>

#include <utility>

namespace carvox::bridge {
namespace {

// Handed to Call as the bound on the registration reply: once 3000 ms pass without an answer,
// libdbus completes the call with an error, Returned is false for it, and the connection is torn
// down as lost.
constexpr int kHelloTimeoutMs = 3000;

}  // namespace

// Both C libraries take plain functions and a void pointer, so these are static members, and
// nesting them here gives them the private fields. The pointer's type differs: OnIo gets the
// watch, OnTime the timeout, OnReply its Pending, and the others that cast get the BusConnection.
struct BusConnection::Glue {
  // A disabled watch keeps its io event but listens for nothing. An enabled, readable one gives
  // INPUT, HANGUP and ERROR together.
  static pa_io_event_flags_t WatchEvents(DBusWatch* watch) {
    if (!dbus_watch_get_enabled(watch)) return PA_IO_EVENT_NULL;
    const unsigned flags = dbus_watch_get_flags(watch);
    int events = PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR;
    if (flags & DBUS_WATCH_READABLE) events |= PA_IO_EVENT_INPUT;
    if (flags & DBUS_WATCH_WRITABLE) events |= PA_IO_EVENT_OUTPUT;
    return static_cast<pa_io_event_flags_t>(events);
  }
  static void OnIo(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t events, void* data) {
    auto* watch = static_cast<DBusWatch*>(data);
    unsigned flags = 0;
    if (events & PA_IO_EVENT_INPUT) flags |= DBUS_WATCH_READABLE;
    if (events & PA_IO_EVENT_OUTPUT) flags |= DBUS_WATCH_WRITABLE;
    if (events & PA_IO_EVENT_HANGUP) flags |= DBUS_WATCH_HANGUP;
    if (events & PA_IO_EVENT_ERROR) flags |= DBUS_WATCH_ERROR;
    dbus_watch_handle(watch, flags);
  }
  static dbus_bool_t AddWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    pa_io_event* event = self->api_->io_new(self->api_, dbus_watch_get_unix_fd(watch),
                                            WatchEvents(watch), OnIo, watch);
    // The event is kept as the watch's own data, which is how RemoveWatch and ToggleWatch find it
    // again without a table here.
    dbus_watch_set_data(watch, event, nullptr);
    return TRUE;
  }
  static void RemoveWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    if (auto* event = static_cast<pa_io_event*>(dbus_watch_get_data(watch)))
      self->api_->io_free(event);
    dbus_watch_set_data(watch, nullptr, nullptr);
  }
  static void ToggleWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    if (auto* event = static_cast<pa_io_event*>(dbus_watch_get_data(watch)))
      self->api_->io_enable(event, WatchEvents(watch));
  }

  // Shared by adding, toggling and refiring. A null time disarms the event without freeing it, so
  // a timeout enabled later can reuse it.
  static void Arm(pa_mainloop_api* api, pa_time_event* event, DBusTimeout* timeout) {
    if (!dbus_timeout_get_enabled(timeout)) {
      api->time_restart(event, nullptr);
      return;
    }
    timeval when;
    pa_gettimeofday(&when);
    // The interval is in milliseconds and the loop counts microseconds: 25000 becomes 25000000.
    // Casting first makes the multiplication happen in the wide type.
    pa_timeval_add(&when, static_cast<pa_usec_t>(dbus_timeout_get_interval(timeout)) * 1000);
    api->time_restart(event, &when);
  }
  static void OnTime(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* timeout = static_cast<DBusTimeout*>(data);
    dbus_timeout_handle(timeout);
    // libdbus may have removed it meanwhile; if not, it fires again after its interval.
    if (dbus_timeout_get_data(timeout) == event) Arm(api, event, timeout);
  }
  static dbus_bool_t AddTimeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    // Only a placeholder: Arm sets the real time, or disarms the event, before control returns to
    // the loop.
    timeval never{};
    pa_time_event* event = self->api_->time_new(self->api_, &never, OnTime, timeout);
    dbus_timeout_set_data(timeout, event, nullptr);
    Arm(self->api_, event, timeout);
    return TRUE;
  }
  static void RemoveTimeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    if (auto* event = static_cast<pa_time_event*>(dbus_timeout_get_data(timeout)))
      self->api_->time_free(event);
    dbus_timeout_set_data(timeout, nullptr, nullptr);
  }
  static void ToggleTimeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    if (auto* event = static_cast<pa_time_event*>(dbus_timeout_get_data(timeout)))
      Arm(self->api_, event, timeout);
  }

  // libdbus forbids dispatching from inside this callback, so it only switches the defer event,
  // and Dispatch runs on a later turn of the loop.
  static void OnDispatchStatus(DBusConnection*, DBusDispatchStatus status, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    if (self->dispatch_event_)
      self->api_->defer_enable(self->dispatch_event_, status == DBUS_DISPATCH_DATA_REMAINS);
  }
  static void OnDefer(pa_mainloop_api*, pa_defer_event*, void* data) {
    static_cast<BusConnection*>(data)->Dispatch();
  }
  static DBusHandlerResult OnFilter(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<BusConnection*>(data);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      self->disconnected_ = true;  // torn down once the dispatch that brought it has returned
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Replies go to the handlers given to Call. One that still gets here has no call waiting for
    // it and is dropped from the message stream.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_ERROR)
      self->message_(message);
    // Even a message that was passed on stays unhandled, so libdbus goes on with its default
    // treatment, such as an error reply to a method call nobody took.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // One per call in flight, owned by the libdbus pending call and deleted through FreePending.
  // Sharing the flag, not pointing at the BusConnection, lets OnReply test it even after that
  // object is gone.
  struct Pending {
    std::shared_ptr<bool> alive;
    Reply reply;
  };
  static void OnReply(DBusPendingCall* call, void* data) {
    auto* pending = static_cast<Pending*>(data);
    // Stealing passes the reference to this function, which drops it below. A handler that wants
    // the message after it returns must take its own.
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    // Closing completes the calls still pending; their handlers belong to what was closed.
    if (*pending->alive) pending->reply(reply);
    if (reply) dbus_message_unref(reply);
  }
  static void FreePending(void* data) { delete static_cast<Pending*>(data); }
};

BusConnection::BusConnection(pa_mainloop_api* api, Message message, Lost lost)
    : api_(api),
      message_(std::move(message)),
      lost_(std::move(lost)),
      alive_(std::make_shared<bool>(true)) {}

// True means only that the connection was opened. Registration is still under way then, and its
// failure arrives later through lost_.
bool BusConnection::Open(const std::string& address, std::string* error,
                         std::function<void()> welcomed) {
  Close();
  DBusError dbus_error;
  dbus_error_init(&dbus_error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &dbus_error);
  if (!connection) {
    *error = "no session bus at " + address + ": " +
             (dbus_error_is_set(&dbus_error) ? dbus_error.message : "it did not answer");
    dbus_error_free(&dbus_error);
    return false;
  }
  connection_ = connection;
  disconnected_ = false;
  // Otherwise libdbus would end the whole process when the bus goes away, and lost_ would never be
  // called.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  dispatch_event_ = api_->defer_new(api_, Glue::OnDefer, this);
  // Starts enabled so that anything already queued gets a turn without a status change; Dispatch
  // switches it off when nothing remains.
  api_->defer_enable(dispatch_event_, 1);
  // libdbus calls AddWatch at once for the watches it already has, so api_ and connection_ must be
  // set by now.
  dbus_connection_set_watch_functions(connection_, Glue::AddWatch, Glue::RemoveWatch,
                                      Glue::ToggleWatch, this, nullptr);
  dbus_connection_set_timeout_functions(connection_, Glue::AddTimeout, Glue::RemoveTimeout,
                                        Glue::ToggleTimeout, this, nullptr);
  dbus_connection_set_dispatch_status_function(connection_, Glue::OnDispatchStatus, this, nullptr);
  dbus_connection_add_filter(connection_, Glue::OnFilter, this, nullptr);
  // Registered without waiting for it: the Hello goes first and what is sent after it queues
  // behind it on the bus, so a bus that takes the connection but does not answer holds up
  // nothing; no welcome within the bound counts as a lost bus.
  Call(
      dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"),
      kHelloTimeoutMs, [this, welcomed = std::move(welcomed)](DBusMessage* reply) {
        const char* name = nullptr;
        if (Returned(reply) &&
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
            name && dbus_bus_set_unique_name(connection_, name)) {
          if (welcomed) welcomed();
          return;
        }
        disconnected_ = true;  // torn down once the dispatch that brought it has returned
        // A timed-out Hello may leave nothing to dispatch, so Dispatch is woken to see the flag.
        // This also covers a Call that fails immediately, while Open is still running and about to
        // return true.
        if (dispatch_event_) api_->defer_enable(dispatch_event_, 1);
      });
  return true;
}

void BusConnection::Close() {
  // First, so that the calls libdbus completes while closing reach no handler.
  *alive_ = false;
  // Pending calls of the old connection keep the old flag, now false; calls made on the next
  // connection share this new one.
  alive_ = std::make_shared<bool>(true);
  if (connection_) {
    DBusConnection* connection = connection_;
    // Cleared before the teardown, so whatever runs during it sees a closed connection and a
    // nested Close skips this block.
    connection_ = nullptr;
    dbus_connection_remove_filter(connection, Glue::OnFilter, this);
    dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
    // Unsetting them removes every watch and timeout, and with them the loop's events.
    dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    // A private connection has to be closed explicitly before its last reference is dropped.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
  if (dispatch_event_) {
    // This may run inside the event's own callback, by way of Dispatch; pa_mainloop allows an
    // event to be freed there.
    api_->defer_free(dispatch_event_);
    dispatch_event_ = nullptr;
  }
  disconnected_ = false;
}

void BusConnection::AddMatch(const char* rule) {
  // With a null error libdbus queues the request and does not wait for the bus, so the loop is not
  // blocked, but a refused rule goes unreported.
  if (connection_) dbus_bus_add_match(connection_, rule, nullptr);
}

void BusConnection::Call(DBusMessage* message, int timeout_ms, Reply reply) {
  DBusPendingCall* pending = nullptr;
  // The send can report success and still leave `pending` null when the connection has already
  // dropped, hence the last test.
  if (!message || !connection_ ||
      !dbus_connection_send_with_reply(connection_, message, &pending, timeout_ms) || !pending) {
    if (message) dbus_message_unref(message);
    // Runs before Call returns, so a caller must be ready for its handler to be entered at once.
    reply(nullptr);
    return;
  }
  dbus_message_unref(message);
  dbus_pending_call_set_notify(pending, Glue::OnReply, new Glue::Pending{alive_, std::move(reply)},
                               Glue::FreePending);
  // Only the local reference goes; libdbus holds its own until the call completes.
  dbus_pending_call_unref(pending);
}

void BusConnection::Dispatch() {
  if (!connection_) return;
  // One message at a time, so the socket and the other sources take turns with a busy bus.
  if (dbus_connection_dispatch(connection_) != DBUS_DISPATCH_DATA_REMAINS && dispatch_event_)
    api_->defer_enable(dispatch_event_, 0);
  // Checked again because a handler run by the dispatch may have called Close.
  if (connection_ && (disconnected_ || !dbus_connection_get_is_connected(connection_))) {
    // Closing first leaves the object clean for lost_, which may call Open again straight away.
    Close();
    lost_();
  }
}

}  // namespace carvox::bridge
