// The MPRIS client and its glue between libdbus-1 and the pa_mainloop. The loop's thread.
#include "mpris.h"

#include <pulse/timeval.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace carvox::bridge {
namespace {

// Ends in a dot, unlike the root interface's name. `sizeof kPrefix - 1` is its length without the
// closing zero: 23.
constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char kRootInterface[] = "org.mpris.MediaPlayer2";
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kObjectPath[] = "/org/mpris/MediaPlayer2";
// Serves both as the bus's own name and as the interface its methods and signals belong to.
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// A player that does not answer within this is left out of the answer it was asked for, so
// a hung player delays nothing else for longer.
constexpr int kCallTimeoutMs = 1500;

// Something must follow the prefix: "org.mpris.MediaPlayer2.foo" passes, while the prefix alone
// does not.
bool IsPlayerName(const char* name) {
  return name && std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0 && name[sizeof kPrefix - 1];
}

// Wall clock time, stored beside each position to say when that position held. The cast comes
// before the multiplication, so the product is 64 bits wide even where tv_sec is not.
int64_t UnixMicros() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// --- Reading values out of variants -----------------------------------------------------------

bool ReadInteger(DBusMessageIter* it, int64_t* out) {
  // The type sent decides how it is read: libdbus writes as many bytes as that type has, so each
  // case reads into a variable of exactly that type. Any other type gives false and leaves `out`
  // alone.
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_INT64: {
      dbus_int64_t v;
      dbus_message_iter_get_basic(it, &v);
      *out = v;
      return true;
    }
    case DBUS_TYPE_UINT64: {
      // Values beyond the signed range stop at INT64_MAX instead of turning negative.
      dbus_uint64_t v;
      dbus_message_iter_get_basic(it, &v);
      *out = v > static_cast<dbus_uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
      return true;
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t v;
      dbus_message_iter_get_basic(it, &v);
      *out = v;
      return true;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v;
      dbus_message_iter_get_basic(it, &v);
      *out = v;
      return true;
    }
    // The fraction is cut off: 1.9 gives 1.
    case DBUS_TYPE_DOUBLE: {
      double v;
      dbus_message_iter_get_basic(it, &v);
      *out = static_cast<int64_t>(v);
      return true;
    }
  }
  return false;
}

bool ReadText(DBusMessageIter* it, std::string* out) {
  // Object paths are taken too, since a track id may come as one. On any other type `out` keeps
  // its old value.
  const int type = dbus_message_iter_get_arg_type(it);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return false;
  // The pointer leads into the message, so the text is copied before the message can go.
  const char* v = nullptr;
  dbus_message_iter_get_basic(it, &v);
  *out = v ? v : "";
  return true;
}

// A text, or a list of texts joined by ", " (xesam:artist is a list).
bool ReadTexts(DBusMessageIter* it, std::string* out) {
  // A plain text is taken as it is; only an array goes on to the joining.
  if (ReadText(it, out)) return true;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return false;
  DBusMessageIter items;
  dbus_message_iter_recurse(it, &items);
  std::string joined;
  std::string one;
  while (dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID) {
    // Items that are empty or not texts are left out, separator and all: "A", "" and "B" give "A,
    // B". An empty list gives an empty text and still counts as read.
    if (ReadText(&items, &one) && !one.empty()) joined += (joined.empty() ? "" : ", ") + one;
    dbus_message_iter_next(&items);
  }
  *out = joined;
  return true;
}

bool ReadBool(DBusMessageIter* it, bool* out) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_BOOLEAN) return false;
  // dbus_bool_t is wider than bool, so libdbus must not write straight into `out`.
  dbus_bool_t v;
  dbus_message_iter_get_basic(it, &v);
  *out = v != 0;
  return true;
}

bool ReadDouble(DBusMessageIter* it, double* out) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_DOUBLE) return false;
  dbus_message_iter_get_basic(it, out);
  return true;
}

// Calls `entry(key, value)` for each entry of an a{sv} at `it`, the value already inside its
// variant.
template <class F>
void ForEachEntry(DBusMessageIter* it, F entry) {
  // Anything but an array, such as an error's text or a missing argument, has no entries, so
  // callers need not check first.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter entries;
  dbus_message_iter_recurse(it, &entries);
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter pair, variant;
    dbus_message_iter_recurse(&entries, &pair);
    const char* key = nullptr;
    // An entry whose key is not a text or whose value is not a variant is skipped, and the walk
    // goes on with the next.
    if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&pair, &key);
      dbus_message_iter_next(&pair);
      if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_VARIANT) {
        // The iterator given to `entry` points into the message and is good only during that call.
        dbus_message_iter_recurse(&pair, &variant);
        entry(std::string(key ? key : ""), &variant);
      }
    }
    dbus_message_iter_next(&entries);
  }
}

// A Metadata value describes the whole track, so everything is cleared first; otherwise a track
// without an album would keep the album of the one before. A length of -1 means unknown.
void ReadMetadata(DBusMessageIter* it, MprisPlayer& p) {
  p.title.clear(), p.artist.clear(), p.album.clear(), p.art_url.clear(), p.track_id.clear();
  p.length_us = -1;
  ForEachEntry(it, [&](const std::string& key, DBusMessageIter* value) {
    if (key == "xesam:title") ReadTexts(value, &p.title);
    if (key == "xesam:artist") ReadTexts(value, &p.artist);
    if (key == "xesam:album") ReadTexts(value, &p.album);
    if (key == "mpris:artUrl") ReadText(value, &p.art_url);
    if (key == "mpris:trackid") ReadText(value, &p.track_id);
    // A length that is not a number, or is negative, is treated as unknown.
    if (key == "mpris:length" && (!ReadInteger(value, &p.length_us) || p.length_us < 0))
      p.length_us = -1;
  });
}

// The Player interface's properties; what the entry changed that matters to the position.
struct PlayerChange {
  // status, track and rate are set only when the value differs from the one held; position is set
  // whenever one was read, even an equal one.
  bool status = false, track = false, rate = false, position = false;
};

// Keys that are missing leave their fields alone, so this serves both the full answer to GetAll
// and the partial list in a PropertiesChanged signal.
PlayerChange ReadPlayerProperties(DBusMessageIter* it, MprisPlayer& p) {
  PlayerChange change;
  ForEachEntry(it, [&](const std::string& key, DBusMessageIter* value) {
    if (key == "PlaybackStatus") {
      std::string status;
      if (ReadText(value, &status) && status != p.status) {
        p.status = status;
        change.status = true;
      }
    } else if (key == "Metadata") {
      // Track id, title and art together stand for the track, because a player may give the same
      // id, or none, to different tracks. The newlines keep neighbouring fields from running
      // together: "ab" and "c" differ from "a" and "bc". A change of artist, album or length alone
      // does not count.
      const std::string before = p.track_id + '\n' + p.title + '\n' + p.art_url;
      ReadMetadata(value, p);
      change.track = before != p.track_id + '\n' + p.title + '\n' + p.art_url;
    } else if (key == "Rate") {
      double rate = 1.0;
      if (ReadDouble(value, &rate) && rate != p.rate) {
        p.rate = rate;
        change.rate = true;
      }
    } else if (key == "Position") {
      // The position and its time stamp are set together: a position says little without the
      // moment it held.
      int64_t position = -1;
      if (ReadInteger(value, &position)) {
        p.position_us = position;
        p.read_at_unix_us = UnixMicros();
        change.position = true;
      }
    } else if (key == "CanPlay") {
      // A value of the wrong type leaves the flag as it was; the same goes for the flags below.
      ReadBool(value, &p.can_play);
    } else if (key == "CanPause") {
      ReadBool(value, &p.can_pause);
    } else if (key == "CanGoNext") {
      ReadBool(value, &p.can_next);
    } else if (key == "CanGoPrevious") {
      ReadBool(value, &p.can_previous);
    } else if (key == "CanControl") {
      ReadBool(value, &p.can_control);
    }
  });
  return change;
}

}  // namespace

std::string MprisPlayer::AppId() const {
  if (!desktop_entry.empty()) return desktop_entry;
  // The min keeps substr from throwing on a name shorter than the prefix; such a name gives an
  // empty text.
  std::string name = bus_name.substr(std::min(bus_name.size(), sizeof kPrefix - 1));
  // Players that run several times add an instance suffix: "org.mpris.MediaPlayer2.foo.instance42"
  // gives "foo", so all instances share one id.
  const size_t instance = name.find(".instance");
  if (instance != std::string::npos) name.resize(instance);
  return name;
}

// --- The glue: libdbus's watches and timeouts as the mainloop's io and time events ----------

struct MprisClient::Glue {
  // A disabled watch keeps its io event but listens for nothing. An enabled one also hears hangups
  // and errors, whichever direction it was made for.
  static pa_io_event_flags_t WatchEvents(DBusWatch* watch) {
    if (!dbus_watch_get_enabled(watch)) return PA_IO_EVENT_NULL;
    const unsigned flags = dbus_watch_get_flags(watch);
    int events = PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR;
    if (flags & DBUS_WATCH_READABLE) events |= PA_IO_EVENT_INPUT;
    if (flags & DBUS_WATCH_WRITABLE) events |= PA_IO_EVENT_OUTPUT;
    return static_cast<pa_io_event_flags_t>(events);
  }
  // The way back from WatchEvents. dbus_watch_handle only moves bytes between the socket and
  // libdbus's queues; the messages are handed out later, by Dispatch.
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
    auto* self = static_cast<MprisClient*>(data);
    pa_io_event* event = self->api_->io_new(self->api_, dbus_watch_get_unix_fd(watch),
                                            WatchEvents(watch), OnIo, watch);
    // The event is kept in the watch itself, where RemoveWatch and ToggleWatch find it. No free
    // function is given, because RemoveWatch frees the event.
    dbus_watch_set_data(watch, event, nullptr);
    return TRUE;
  }
  static void RemoveWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    if (auto* event = static_cast<pa_io_event*>(dbus_watch_get_data(watch)))
      self->api_->io_free(event);
    // Cleared so that a later toggle or removal does not touch a freed event.
    dbus_watch_set_data(watch, nullptr, nullptr);
  }
  static void ToggleWatch(DBusWatch* watch, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    if (auto* event = static_cast<pa_io_event*>(dbus_watch_get_data(watch)))
      self->api_->io_enable(event, WatchEvents(watch));
  }

  // Sets the event to fire one interval from now. The mainloop's time events fire once, so OnTime
  // has to arm them again for libdbus's repeating timeouts.
  static void Arm(pa_mainloop_api* api, pa_time_event* event, DBusTimeout* timeout) {
    if (!dbus_timeout_get_enabled(timeout)) {
      // A null time switches the event off but keeps it, ready for a later toggle.
      api->time_restart(event, nullptr);
      return;
    }
    timeval when;
    pa_gettimeofday(&when);
    // libdbus counts in milliseconds and libpulse in microseconds: 1500 becomes 1500000.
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
    auto* self = static_cast<MprisClient*>(data);
    timeval never{};
    pa_time_event* event = self->api_->time_new(self->api_, &never, OnTime, timeout);
    dbus_timeout_set_data(timeout, event, nullptr);
    // Must happen before the loop runs again: the zero time the event was made with lies in the
    // past and would fire at once.
    Arm(self->api_, event, timeout);
    return TRUE;
  }
  static void RemoveTimeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    if (auto* event = static_cast<pa_time_event*>(dbus_timeout_get_data(timeout)))
      self->api_->time_free(event);
    dbus_timeout_set_data(timeout, nullptr, nullptr);
  }
  static void ToggleTimeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    if (auto* event = static_cast<pa_time_event*>(dbus_timeout_get_data(timeout)))
      Arm(self->api_, event, timeout);
  }

  // libdbus forbids dispatching from within this callback, so it only switches the deferred event
  // on or off; the loop then calls Dispatch.
  static void OnDispatchStatus(DBusConnection*, DBusDispatchStatus status, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    if (self->dispatch_event_)
      self->api_->defer_enable(self->dispatch_event_, status == DBUS_DISPATCH_DATA_REMAINS);
  }
  static void OnDefer(pa_mainloop_api*, pa_defer_event*, void* data) {
    static_cast<MprisClient*>(data)->Dispatch();
  }
  static DBusHandlerResult OnFilter(DBusConnection*, DBusMessage* message, void* data) {
    return static_cast<MprisClient*>(data)->OnMessage(message);
  }
  // Runs when a reply arrives, and also when the call times out, for which libdbus makes an error
  // reply of its own. The handler sees both kinds of failure as null.
  static void OnReply(DBusPendingCall* pending, void* data) {
    auto* handler = static_cast<ReplyHandler*>(data);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    const bool ok = reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    (*handler)(ok ? reply : nullptr);
    // The reply is released as soon as the handler returns, so a handler copies what it wants to
    // keep.
    if (reply) dbus_message_unref(reply);
  }
  // libdbus calls this when it lets the pending call go, so the handler is freed even if no reply
  // ever came.
  static void FreeHandler(void* data) { delete static_cast<ReplyHandler*>(data); }
};

MprisClient::MprisClient(pa_mainloop_api* api, Changed changed, Notice notice)
    : api_(api),
      changed_(std::move(changed)),
      notice_(std::move(notice)),
      alive_(std::make_shared<bool>(true)) {}

MprisClient::~MprisClient() {
  *alive_ = false;
  // Closing and letting go of the connection calls RemoveWatch and RemoveTimeout, which still need
  // api_. A reply handler that runs meanwhile sees alive_ as false and returns.
  if (connection_) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  // Freed after the connection, whose status callback may still use this event while closing.
  if (dispatch_event_) api_->defer_free(dispatch_event_);
}

// Opening and registering block until the bus answers. True means only that the bus is there: the
// players come in later through the replies, each followed by changed_. On false, `error` holds a
// line to show.
bool MprisClient::Connect(std::string* error) {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as not set.
  if (env && *env) {
    address_ = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // Where systemd's user session puts the bus when nothing names it.
    const std::string path = std::string(runtime) + "/bus";
    // The path is taken only if a socket is there, so a missing bus gives the plain message below
    // and not a connection error.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) address_ = "unix:path=" + path;
  }
  if (address_.empty()) {
    *error =
        "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus is not "
        "there, so no media players can be seen";
    return false;
  }
  DBusError dbus_error;
  dbus_error_init(&dbus_error);
  // A private connection belongs to this client alone, which is what allows it to be closed;
  // libdbus does not permit closing a shared one.
  DBusConnection* connection = dbus_connection_open_private(address_.c_str(), &dbus_error);
  // A connection opened by address must be registered before use; this is where the bus gives it
  // its unique name.
  if (connection && !dbus_bus_register(connection, &dbus_error)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
  }
  if (!connection) {
    *error = "no session bus at " + address_ + ": " +
             (dbus_error_is_set(&dbus_error) ? dbus_error.message : "it did not answer");
    // Only after the message has been copied into `error`, since this frees its text.
    dbus_error_free(&dbus_error);
    return false;
  }
  connection_ = connection;
  // With this on, libdbus would end the whole process when the bus goes away. Here the loss is to
  // arrive as the Disconnected signal in OnMessage.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  // Made before the callbacks that use it, and switched on at once because messages read during
  // registration may already be waiting. If there are none, the first Dispatch switches it off.
  dispatch_event_ = api_->defer_new(api_, Glue::OnDefer, this);
  api_->defer_enable(dispatch_event_, 1);
  // libdbus calls AddWatch at once for the watches it already has, and the timeouts work alike, so
  // the socket joins the loop here.
  dbus_connection_set_watch_functions(connection_, Glue::AddWatch, Glue::RemoveWatch,
                                      Glue::ToggleWatch, this, nullptr);
  dbus_connection_set_timeout_functions(connection_, Glue::AddTimeout, Glue::RemoveTimeout,
                                        Glue::ToggleTimeout, this, nullptr);
  dbus_connection_set_dispatch_status_function(connection_, Glue::OnDispatchStatus, this, nullptr);
  dbus_connection_add_filter(connection_, Glue::OnFilter, this, nullptr);
  // The matches go out before the listing, so no player that appears meanwhile is missed.
  dbus_bus_add_match(connection_,
                     "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                     "DBus',member='NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'",
                     nullptr);
  // With a null error pointer the rule is sent without waiting for an answer. It names no sender,
  // so OnMessage sorts out whose signal it is by the owner's unique name.
  dbus_bus_add_match(connection_,
                     "type='signal',interface='org.freedesktop.DBus.Properties',member="
                     "'PropertiesChanged',path='/org/mpris/MediaPlayer2'",
                     nullptr);
  dbus_bus_add_match(connection_,
                     "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked',"
                     "path='/org/mpris/MediaPlayer2'",
                     nullptr);
  ListPlayers();
  return true;
}

void MprisClient::Dispatch() {
  // The connection is gone after Lost.
  if (!connection_) return;
  // One message at a time, so the socket and the other sources take turns with a busy bus.
  if (dbus_connection_dispatch(connection_) != DBUS_DISPATCH_DATA_REMAINS && dispatch_event_)
    api_->defer_enable(dispatch_event_, 0);
  // The loss is dealt with here, after the dispatch has returned, because Lost closes the
  // connection that was being dispatched.
  if (connection_ && (lost_ || !dbus_connection_get_is_connected(connection_))) Lost();
}

// Takes over the caller's reference to `message`. If nothing can be sent, the handler runs with
// null before Call returns, so whatever it relies on must be set up first.
void MprisClient::Call(DBusMessage* message, int timeout_ms, ReplyHandler handler) {
  DBusPendingCall* pending = nullptr;
  // On a connection already lost, libdbus reports success but leaves `pending` null, so both are
  // checked.
  if (!connection_ ||
      !dbus_connection_send_with_reply(connection_, message, &pending, timeout_ms) || !pending) {
    dbus_message_unref(message);
    handler(nullptr);
    return;
  }
  dbus_message_unref(message);
  // libdbus owns the handler from here on and frees it through FreeHandler.
  dbus_pending_call_set_notify(pending, Glue::OnReply, new ReplyHandler(std::move(handler)),
                               Glue::FreeHandler);
  // The connection holds its own reference until the reply or the timeout, so the call goes on.
  dbus_pending_call_unref(pending);
}

// Replies look their player up by id each time, because it may have been removed while the call
// was out; null then means there is nothing left to update.
MprisPlayer* MprisClient::Find(uint32_t id) {
  for (auto& player : players_)
    if (player->id == id) return player.get();
  return nullptr;
}

void MprisClient::ListPlayers() {
  // Raised before Call, which may run the handler at once and lower it again. It counts the
  // requests of the first listing that are still out.
  ++initial_calls_;
  Call(dbus_message_new_method_call(kBusName, kBusPath, kBusName, "ListNames"), kCallTimeoutMs,
       [this, alive = alive_](DBusMessage* reply) {
         // Checked before any member is touched: the captured copy of alive_ outlives the client,
         // `this` may not.
         if (!*alive) return;
         --initial_calls_;
         listed_names_ = true;
         DBusMessageIter it, names;
         if (reply && dbus_message_iter_init(reply, &it) &&
             dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
           dbus_message_iter_recurse(&it, &names);
           std::string name;
           // Stops at the first item that is not a text, which is the end of the array.
           while (ReadText(&names, &name)) {
             if (IsPlayerName(name.c_str())) AddPlayer(name, "", true);
             dbus_message_iter_next(&names);
           }
         } else if (!reply) {
           notice_("the session bus did not list its names");
         }
         changed_();
       });
}

void MprisClient::AddPlayer(const std::string& name, const std::string& owner, bool initial) {
  // A player that appears during the listing can be met twice, through its signal and in the list;
  // removing the earlier entry keeps one per name.
  RemovePlayer(name);
  auto player = std::make_unique<MprisPlayer>();
  // Each entry gets a new id, so a late reply meant for a removed player finds nothing, even if
  // the same name is back.
  player->id = next_id_++;
  player->bus_name = name;
  player->owner = owner;
  const uint32_t id = player->id;
  players_.push_back(std::move(player));

  // count and done bracket each request, but only for players of the first listing; those that
  // turn up later leave initial_calls_ alone.
  auto count = [this, initial] {
    if (initial) ++initial_calls_;
  };
  auto done = [this, initial] {
    if (initial) --initial_calls_;
  };
  const char* name_text = name.c_str();
  // NameOwnerChanged already brings the owner; only a name from the listing needs this question.
  if (owner.empty()) {
    count();
    DBusMessage* m = dbus_message_new_method_call(kBusName, kBusPath, kBusName, "GetNameOwner");
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name_text, DBUS_TYPE_INVALID);
    Call(m, kCallTimeoutMs, [this, id, done, alive = alive_](DBusMessage* reply) {
      if (!*alive) return;
      done();
      const char* unique = nullptr;
      // The owner is the unique name, such as ":1.42", that signals carry as their sender. Until
      // it is known, OnMessage cannot match this player's signals to it.
      MprisPlayer* p = Find(id);
      if (p && reply &&
          dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID))
        p->owner = unique;
      changed_();
    });
  }
  // The process id is asked of the bus, not of the player, so a player that hangs can still be
  // given one.
  count();
  DBusMessage* m =
      dbus_message_new_method_call(kBusName, kBusPath, kBusName, "GetConnectionUnixProcessID");
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name_text, DBUS_TYPE_INVALID);
  Call(m, kCallTimeoutMs, [this, id, done, alive = alive_](DBusMessage* reply) {
    if (!*alive) return;
    done();
    dbus_uint32_t pid = 0;
    MprisPlayer* p = Find(id);
    if (p && reply &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID))
      p->pid = static_cast<pid_t>(pid);
    changed_();
  });
  count();
  m = dbus_message_new_method_call(name.c_str(), kObjectPath, "org.freedesktop.DBus.Properties",
                                   "GetAll");
  // dbus_message_append_args takes the address of a char pointer, so the constant needs a variable
  // of its own.
  const char* root = kRootInterface;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &root, DBUS_TYPE_INVALID);
  Call(m, kCallTimeoutMs, [this, id, done, alive = alive_](DBusMessage* reply) {
    if (!*alive) return;
    done();
    MprisPlayer* p = Find(id);
    DBusMessageIter it;
    if (p && reply && dbus_message_iter_init(reply, &it)) {
      ForEachEntry(&it, [&](const std::string& key, DBusMessageIter* value) {
        if (key == "DesktopEntry") ReadText(value, &p->desktop_entry);
        if (key == "Identity") ReadText(value, &p->identity);
      });
    }
    changed_();
  });
  // Last comes the part that makes the player ready; the requests above only fill in its details,
  // in whatever order they are answered.
  ReadPlayer(id, initial);
}

// Used for a new player, for one that signals before it was ever read, and when a signal names
// properties without their values. Each successful read replaces what the answer holds.
void MprisClient::ReadPlayer(uint32_t id, bool initial) {
  MprisPlayer* p = Find(id);
  if (!p) return;
  if (initial) ++initial_calls_;
  DBusMessage* m = dbus_message_new_method_call(p->bus_name.c_str(), kObjectPath,
                                                "org.freedesktop.DBus.Properties", "GetAll");
  const char* interface = kPlayerInterface;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
  Call(m, kCallTimeoutMs, [this, id, initial, alive = alive_](DBusMessage* reply) {
    if (!*alive) return;
    // Before the lookup, so the count comes out right even if the player has vanished. For the
    // same reason changed_ is called in that case too.
    if (initial) --initial_calls_;
    MprisPlayer* p = Find(id);
    DBusMessageIter it;
    if (!p) return changed_();
    if (reply && dbus_message_iter_init(reply, &it)) {
      // Both are noted before the answer overwrites them.
      const bool was_playing = p->status == "Playing";
      const bool first = !p->ready;
      ReadPlayerProperties(&it, *p);
      p->ready = true;
      // Appeared is told once per id, at the first answer. After that only going into or out of
      // "Playing" is told; from "Paused" to "Stopped" is not.
      if (first) {
        current_.Appeared(id, p->status == "Playing");
      } else if ((p->status == "Playing") != was_playing) {
        current_.Status(id, p->status == "Playing");
      }
    } else if (!p->ready) {
      // Told only while the player has never answered. One that was read before keeps its old
      // values if a later read fails.
      notice_("the player " + p->bus_name + " did not answer; it is left out until it signals");
    }
    changed_();
  });
}

// Asks for the position alone. A failed read is passed over, and the position and stamp held
// before stay.
void MprisClient::ReadPosition(uint32_t id) {
  MprisPlayer* p = Find(id);
  if (!p) return;
  DBusMessage* m = dbus_message_new_method_call(p->bus_name.c_str(), kObjectPath,
                                                "org.freedesktop.DBus.Properties", "Get");
  const char* interface = kPlayerInterface;
  const char* property = "Position";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                           DBUS_TYPE_INVALID);
  Call(m, kCallTimeoutMs, [this, id, alive = alive_](DBusMessage* reply) {
    if (!*alive) return;
    MprisPlayer* p = Find(id);
    DBusMessageIter it, variant;
    if (!p || !reply || !dbus_message_iter_init(reply, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
      return;
    // Get answers with a single variant, unlike GetAll's map, so it is opened here by hand.
    dbus_message_iter_recurse(&it, &variant);
    int64_t position = -1;
    if (ReadInteger(&variant, &position)) {
      p->position_us = position;
      p->read_at_unix_us = UnixMicros();
      changed_();
    }
  });
}

void MprisClient::RemovePlayer(const std::string& name) {
  auto it = std::find_if(players_.begin(), players_.end(),
                         [&](const auto& player) { return player->bus_name == name; });
  // A name that is not listed changes nothing and stays silent, which lets AddPlayer call this for
  // every new name.
  if (it == players_.end()) return;
  // Told before the erase, while the entry can still give its id.
  current_.Vanished((*it)->id);
  players_.erase(it);
  changed_();
}

// `done(answered, ok)`: (true, true) when the player accepted, (true, false) when it refused or
// nothing could be sent, (false, false) when no reply came in time. Call is not used because it
// gives null for a refusal and a timeout alike.
void MprisClient::Transport(uint32_t id, const char* method, std::function<void(bool, bool)> done) {
  MprisPlayer* p = Find(id);
  if (!p || !connection_) return done(true, false);
  DBusMessage* m =
      dbus_message_new_method_call(p->bus_name.c_str(), kObjectPath, kPlayerInterface, method);
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(connection_, m, &pending, kCallTimeoutMs) || !pending) {
    dbus_message_unref(m);
    return done(true, false);
  }
  dbus_message_unref(m);
  // Captures only `done` and not the client, so it has no need of alive_.
  auto handler = [done = std::move(done)](DBusPendingCall* call) {
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    bool answered = true, ok = false;
    if (reply) {
      ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
      // libdbus itself makes this error when the time runs out, which tells silence apart from a
      // refusal.
      if (!ok && dbus_message_is_error(reply, DBUS_ERROR_NO_REPLY)) answered = false;
      dbus_message_unref(reply);
    }
    done(answered, ok);
  };
  using Handler = decltype(handler);
  // A lambda with captures cannot be a C callback, so the handler travels as the data pointer, and
  // two lambdas without captures call and delete it.
  dbus_pending_call_set_notify(
      pending, [](DBusPendingCall* call, void* data) { (*static_cast<Handler*>(data))(call); },
      new Handler(std::move(handler)), [](void* data) { delete static_cast<Handler*>(data); });
  dbus_pending_call_unref(pending);
}

// Sees every message before libdbus's own handling. The signals are passed on as not yet handled,
// so other filters would get them too.
DBusHandlerResult MprisClient::OnMessage(DBusMessage* message) {
  if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    lost_ = true;  // handled once the dispatch that brought it has returned
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                              &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        IsPlayerName(name)) {
      // An empty old owner means the name is new, an empty new one that it is gone. With both set
      // the name changed hands: the old entry goes and a fresh one, with a new id, is read from
      // the start.
      if (old_owner && *old_owner) RemovePlayer(name);
      if (new_owner && *new_owner) AddPlayer(name, new_owner, false);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* sender = dbus_message_get_sender(message);
  if (!sender) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const bool properties =
      dbus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged");
  const bool seeked = dbus_message_is_signal(message, kPlayerInterface, "Seeked");
  if (!properties && !seeked) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  // One connection may own several player names; each of them hears it.
  std::vector<uint32_t> ids;
  // Ids are gathered first and looked up again one by one, because handling one player can change
  // the list.
  for (auto& player : players_)
    if (player->owner == sender) ids.push_back(player->id);
  for (uint32_t id : ids) {
    MprisPlayer* p = Find(id);
    if (!p) continue;
    if (seeked) {
      dbus_int64_t position = 0;
      if (dbus_message_get_args(message, nullptr, DBUS_TYPE_INT64, &position, DBUS_TYPE_INVALID)) {
        // The signal carries the new position itself, so no read is needed.
        p->position_us = position;
        p->read_at_unix_us = UnixMicros();
        changed_();
      }
    } else {
      OnPropertiesChanged(*p, message);
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The signal holds three arguments in order: the interface, a map of changed values, and a list of
// names whose values were not sent. The iterator steps through them, so each must be read before
// moving on.
void MprisClient::OnPropertiesChanged(MprisPlayer& player, DBusMessage* message) {
  DBusMessageIter it;
  const char* interface = nullptr;
  if (!dbus_message_iter_init(message, &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
    return;
  dbus_message_iter_get_basic(&it, &interface);
  const uint32_t id = player.id;
  if (!interface) return;
  if (std::strcmp(interface, kRootInterface) == 0) {
    dbus_message_iter_next(&it);
    ForEachEntry(&it, [&](const std::string& key, DBusMessageIter* value) {
      if (key == "DesktopEntry") ReadText(value, &player.desktop_entry);
      if (key == "Identity") ReadText(value, &player.identity);
    });
    changed_();
    return;
  }
  if (std::strcmp(interface, kPlayerInterface) != 0) return;
  if (!player.ready) return ReadPlayer(id, false);  // its first answer will have it all
  dbus_message_iter_next(&it);
  // Taken before the new values go in, for the comparison below.
  const bool was_playing = player.status == "Playing";
  const PlayerChange change = ReadPlayerProperties(&it, player);
  dbus_message_iter_next(&it);
  bool invalidated = false;
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    DBusMessageIter names;
    dbus_message_iter_recurse(&it, &names);
    // Which names are listed does not matter; a single one is enough to read everything again.
    invalidated = dbus_message_iter_get_arg_type(&names) != DBUS_TYPE_INVALID;
  }
  if ((player.status == "Playing") != was_playing) current_.Status(id, player.status == "Playing");
  // Properties sent without their values are read afresh; the position is read whenever it
  // may have jumped, since players do not signal its steady advance.
  if (invalidated) {
    // The full read brings the position as well, so ReadPosition is not needed besides.
    ReadPlayer(id, false);
  } else if ((change.status || change.track || change.rate) && !change.position) {
    // Skipped when the signal brought the position itself. Otherwise the old one no longer holds:
    // after a pause, say, it would still carry the stamp of the last read.
    ReadPosition(id);
  }
  changed_();
}

void MprisClient::Lost() {
  if (!connection_) return;
  notice_("the session bus closed the connection: no media players from now on");
  // Each player is reported as gone while its id is still at hand.
  for (auto& player : players_) current_.Vanished(player->id);
  players_.clear();
  DBusConnection* connection = connection_;
  // Cleared before the closing, so that a call made from here on fails at once instead of using a
  // dying connection.
  connection_ = nullptr;
  // Taking the functions away makes libdbus remove its watches and timeouts through the old ones,
  // which frees their events in the loop.
  dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
  // Only switched off: Lost runs inside this event's own callback, by way of Dispatch, and the
  // destructor frees it.
  api_->defer_enable(dispatch_event_, 0);
  // A private connection has to be closed before its last reference is dropped.
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  changed_();
}

}  // namespace carvox::bridge
