// The test MPRIS peer: its connection, its answers, its signals. Its own thread answers; the
// test's thread sends.
#include "mpris_peer.h"

#include <chrono>
#include <cstring>

namespace carvox_test {
namespace {

// Plays a media player on the bus by splitting the work between two threads. Start connects,
// registers and claims the names on the caller's thread, and starts the thread that runs Serve
// last. The Emit methods build a message on the caller's thread and pass it to Send, which queues
// it under mutex_ and waits; Serve takes the queue, writes it out, raises sent_ and wakes the
// waiter, then hands incoming calls to Answer. The destructor joins that thread before it closes
// the connection.
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kRootInterface[] = "org.mpris.MediaPlayer2";
constexpr char kPath[] = "/org/mpris/MediaPlayer2";

}  // namespace

// libdbus wants the address of the char pointer, not the pointer itself, hence the local; it
// copies the bytes into the message.
void MprisPeer::Text(DBusMessageIter* it, const std::string& text) {
  const char* v = text.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &v);
}

void MprisPeer::Entry(DBusMessageIter* dict, const char* key, const char* signature,
                      const std::function<void(DBusMessageIter*)>& value) {
  DBusMessageIter entry, variant;
  // A dict entry takes no signature of its own: libdbus checks it against the array's "{sv}".
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  // The callback must append exactly one complete value of `signature` and close what it opened,
  // since the variant is closed right after.
  value(&variant);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

std::unique_ptr<MprisPeer> MprisPeer::Start(const Setup& setup, std::string* error) {
  dbus_threads_init_default();  // the test's thread sends while the peer's thread answers
  std::unique_ptr<MprisPeer> peer(new MprisPeer);
  peer->setup_ = setup;
  peer->answer_player_ = setup.answer_player;
  DBusError e;
  dbus_error_init(&e);
  peer->connection_ = dbus_connection_open_private(setup.address.c_str(), &e);
  // Opening the connection does not yet join the bus; registering does, and brings the unique
  // name. A private connection must be closed before its last reference goes.
  if (peer->connection_ && !dbus_bus_register(peer->connection_, &e)) {
    dbus_connection_close(peer->connection_);
    dbus_connection_unref(peer->connection_);
    peer->connection_ = nullptr;
  }
  if (!peer->connection_) {
    *error = std::string("the peer cannot connect: ") + (e.message ? e.message : "?");
    dbus_error_free(&e);
    return nullptr;
  }
  // Losing the bus must not end the test process: the read in Serve returns false instead and its
  // loop stops.
  dbus_connection_set_exit_on_disconnect(peer->connection_, FALSE);
  peer->unique_name_ = dbus_bus_get_unique_name(peer->connection_);
  for (const std::string& name : setup.names) {
    // Without queueing, a name held by another connection is refused at once. A name listed twice
    // in the setup fails as well, since the second request answers "already owner".
    if (dbus_bus_request_name(peer->connection_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      *error = "the peer cannot own " + name + ": " + (e.message ? e.message : "taken");
      dbus_error_free(&e);
      return nullptr;
    }
  }
  // Calls that came in while the names were being claimed wait in libdbus's queue until Serve pops
  // them.
  peer->thread_ = std::thread([p = peer.get()] { p->Serve(); });
  return peer;
}

MprisPeer::~MprisPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // What was queued and not taken by Serve still holds its reference; with the thread joined, no
  // lock is needed.
  for (DBusMessage* m : outgoing_) dbus_message_unref(m);
  if (connection_) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
}

void MprisPeer::Serve() {
  // Each turn waits at most 5 ms, so a stop or a signal to send is seen within that. Only this
  // thread touches the connection: libdbus hands its socket to one thread at a time, and a
  // thread that loops on it starves another's send.
  while (!stop_ && dbus_connection_read_write(connection_, 5)) {
    std::vector<DBusMessage*> outgoing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The swap keeps the lock short, so a large message being written does not block a caller
      // that queues another.
      outgoing.swap(outgoing_);
    }
    for (DBusMessage* m : outgoing) {
      dbus_connection_send(connection_, m, nullptr);
      dbus_message_unref(m);
    }
    if (!outgoing.empty()) {
      // Sending only queues inside libdbus; the flush blocks until the bytes are written, so sent_
      // counts messages that have left.
      dbus_connection_flush(connection_);
      std::lock_guard<std::mutex> lock(mutex_);
      sent_ += outgoing.size();
      sent_changed_.notify_all();
    }
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
      if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) Answer(message);
      dbus_message_unref(message);
    }
  }
}

void MprisPeer::Answer(DBusMessage* call) {
  const char* interface = nullptr;
  // Get and GetAll both carry the interface as their first string. It stays null when the call has
  // none, and it points into `call`, so it is not freed.
  dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
  if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "GetAll") && interface &&
      std::strcmp(interface, kPlayerInterface) == 0) {
    // Counted before the check below, so reads left unanswered count too.
    ++player_reads_;
    if (!answer_player_) return;  // a hung player: the caller's bound ends the call
  }
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter it, dict;
  dbus_message_iter_init_append(reply, &it);
  if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "GetAll") && interface) {
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (std::strcmp(interface, kRootInterface) == 0) {
      Entry(&dict, "Identity", "s", [&](DBusMessageIter* v) { Text(v, setup_.identity); });
    } else if (std::strcmp(interface, kPlayerInterface) == 0) {
      // Fixed: a status sent through EmitPlayerChange does not alter what a later GetAll answers.
      Entry(&dict, "PlaybackStatus", "s", [](DBusMessageIter* v) { Text(v, "Paused"); });
      Entry(&dict, "Metadata", "a{sv}", [&](DBusMessageIter* v) {
        DBusMessageIter metadata;
        dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "{sv}", &metadata);
        Entry(&metadata, "xesam:title", "s", [&](DBusMessageIter* t) { Text(t, setup_.title); });
        dbus_message_iter_close_container(v, &metadata);
      });
    }
    dbus_message_iter_close_container(&it, &dict);
  } else if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Get")) {
    DBusMessageIter variant;
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "x", &variant);
    dbus_int64_t position = position_us_;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &position);
    dbus_message_iter_close_container(&it, &variant);
  }
  dbus_connection_send(connection_, reply, nullptr);
  dbus_message_unref(reply);
}

bool MprisPeer::Send(DBusMessage* message) {
  std::unique_lock<std::mutex> lock(mutex_);
  outgoing_.push_back(message);
  const uint64_t mine = sent_ + outgoing_.size();
  // False after ten seconds without the send, or when the connection is gone by then; a message
  // still queued is freed by the destructor.
  return sent_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_ >= mine; }) &&
         dbus_connection_get_is_connected(connection_);
}

bool MprisPeer::EmitPlayerChange(const std::function<void(DBusMessageIter*)>& fill) {
  DBusMessage* m = dbus_message_new_signal(kPath, DBUS_INTERFACE_PROPERTIES, "PropertiesChanged");
  DBusMessageIter it, dict, invalidated;
  dbus_message_iter_init_append(m, &it);
  const char* interface = kPlayerInterface;
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &interface);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  fill(&dict);
  dbus_message_iter_close_container(&it, &dict);
  // The signal's third argument, the invalidated names, has to be there even when empty.
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &invalidated);
  dbus_message_iter_close_container(&it, &invalidated);
  return Send(m);
}

// Leaves position_us_ alone: a test that wants a later Get to agree calls SetPosition too.
bool MprisPeer::EmitSeeked(int64_t position_us) {
  DBusMessage* m = dbus_message_new_signal(kPath, kPlayerInterface, "Seeked");
  dbus_int64_t position = position_us;
  dbus_message_append_args(m, DBUS_TYPE_INT64, &position, DBUS_TYPE_INVALID);
  return Send(m);
}

}  // namespace carvox_test
