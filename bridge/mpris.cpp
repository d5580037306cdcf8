// The MPRIS client: which connections are players, their calls and signals. The loop's thread.
#include "mpris.h"

#include <pulse/timeval.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mpris_values.h"

namespace carvox::bridge {
namespace {

// The trailing dot is part of the match: "org.mpris.MediaPlayer2" alone, which is also the root
// interface's name, is no player's bus name.
constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char kRootInterface[] = "org.mpris.MediaPlayer2";
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectPath[] = "/org/mpris/MediaPlayer2";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// A player that does not answer within this is left out of the answer it was asked for, so
// a hung player delays nothing else for longer.
constexpr int kCallTimeoutMs = 1500;
// A lost bus is tried again after the first, then twice as long each time, up to the last.
constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 10000;
// A player that seeks many times a second sends at most one State per this for its seeks;
// every other change goes at once, and carries the latest position with it.
constexpr int64_t kSeekIntervalUs = 200'000;

bool IsPlayerName(const char* name) {
  // sizeof counts the terminating zero, so the prefix is 23 characters and name[23] is the first
  // one after it. A name equal to the bare prefix has the zero there and is refused. The index is
  // read only after the prefix has matched, so it stays inside the string.
  return name && std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0 && name[sizeof kPrefix - 1];
}

// Used for the spacing of seeks, where a change of the wall clock must not stretch or shrink the
// interval.
int64_t MonotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Wall-clock time, the stamp stored beside each position so that the position can later be carried
// forward from the moment it was read.
int64_t UnixMicros() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

DBusMessage* BusCall(const char* method, const std::string& argument) {
  DBusMessage* m = dbus_message_new_method_call(kBusName, kBusPath, kBusName, method);
  const char* text = argument.c_str();
  // libdbus takes strings by the address of a char pointer, hence the local `text`. A null message
  // (out of memory) is returned as it is.
  if (m) dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return m;
}

DBusMessage* GetAll(const std::string& destination, const char* interface) {
  DBusMessage* m = dbus_message_new_method_call(destination.c_str(), kObjectPath,
                                                kPropertiesInterface, "GetAll");
  if (m) dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
  return m;
}

std::string SessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as unset and falls through to the runtime directory.
  if (env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // Where systemd's user session puts the bus when nothing names it.
    const std::string path = std::string(runtime) + "/bus";
    struct stat st;
    // With XDG_RUNTIME_DIR=/run/user/1000 this gives "unix:path=/run/user/1000/bus", but only if a
    // socket is there now. Otherwise the empty result makes Connect fail with its explanation.
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return "";
}

}  // namespace

struct MprisClient::Glue {
  static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    // The event is freed and forgotten before Reconnect runs, because a failed Reconnect stores a
    // new timer in retry_. Clearing it afterwards would lose that timer, and leaving the old
    // pointer would let the destructor free it twice.
    api->time_free(event);
    self->retry_ = nullptr;
    self->Reconnect();
  }
  static void OnSeekFlush(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<MprisClient*>(data);
    api->time_free(event);
    self->seek_flush_ = nullptr;
    // The interval restarts from the moment the delayed change really goes out, so the next seek
    // is spaced from this one and not from the one that armed the timer.
    self->last_seek_change_us_ = MonotonicMicros();
    self->changed_();
  }
};

// Drops the guid pair from each entry of an address list and keeps the rest in order:
// "unix:path=/a,guid=1;tcp:host=b" becomes "unix:path=/a;tcp:host=b". Reconnect needs this because
// a guid names one server instance, and a restarted bus comes up with another, which a client
// holding the old guid would refuse.
std::string AddressWithoutGuid(const std::string& address) {
  std::string out;
  size_t entry_at = 0;
  while (entry_at < address.size()) {
    size_t entry_end = address.find(';', entry_at);
    if (entry_end == std::string::npos) entry_end = address.size();
    const std::string entry = address.substr(entry_at, entry_end - entry_at);
    entry_at = entry_end + 1;
    // method:key=value,key=value
    const size_t colon = entry.find(':');
    // Starts with the method and its colon, "unix:" for instance. An entry without a colon is kept
    // whole and the pair loop is not entered.
    std::string kept = entry.substr(0, colon == std::string::npos ? entry.size() : colon + 1);
    bool first = true;
    for (size_t at = kept.size(); colon != std::string::npos && at < entry.size();) {
      size_t end = entry.find(',', at);
      if (end == std::string::npos) end = entry.size();
      const std::string pair = entry.substr(at, end - at);
      at = end + 1;
      if (pair.rfind("guid=", 0) == 0) continue;
      // The comma is tied to the pairs kept, not to those read, so a guid in first place leaves no
      // stray comma behind.
      kept += (first ? "" : ",") + pair;
      first = false;
    }
    out += (out.empty() ? "" : ";") + kept;
  }
  return out;
}

MprisClient::MprisClient(pa_mainloop_api* api, Changed changed, Notice notice)
    : api_(api),
      changed_(std::move(changed)),
      notice_(std::move(notice)),
      bus_(
          api, [this](DBusMessage* message) { OnMessage(message); }, [this] { OnLost(); }) {}

MprisClient::~MprisClient() {
  // The connection goes first, since its callbacks capture `this`. The timers hold `this` too and
  // must be freed before the object is gone.
  Forget();
  if (retry_) api_->time_free(retry_);
  if (seek_flush_) api_->time_free(seek_flush_);
}

bool MprisClient::Connect(std::string* error) {
  return Connect(error, SessionBusAddress());
}

// Arms no retry timer of its own: Reconnect does that for its failed tries, and the caller of a
// first Connect learns of a failure from the result and `error`.
bool MprisClient::Connect(std::string* error, const std::string& address) {
  address_ = address;
  if (address_.empty()) {
    *error =
        "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus is not "
        "there, so no media players can be seen";
    return false;
  }
  // The matches and the listing wait for the bus's welcome: Flatpak's bus filter
  // (xdg-dbus-proxy) with a wildcard rule loses the reply to a ListNames sent before it.
  auto welcomed = [this] {
    // The matches go out before the listing, so no player that appears meanwhile is missed.
    bus_.AddMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
        "NameOwnerChanged',arg0namespace='org.mpris.MediaPlayer2'");
    // This rule names no sender, so the signal may come from a connection that is no player.
    // OnMessage drops those whose sender owns no known player.
    bus_.AddMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path='/org/mpris/MediaPlayer2'");
    bus_.AddMatch(
        "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked',path='/org/"
        "mpris/MediaPlayer2'");
    ListPlayers();
  };
  if (!bus_.Open(address_, error, welcomed)) return false;
  retry_ms_ = 0;
  return true;
}

// The one teardown, for the end and for a lost bus: the connection with its pending calls,
// then the players.
void MprisClient::Forget() {
  bus_.Close();
  // current_ refers to players by id, so it is told of each one before the list is emptied.
  // next_id_ is left alone: a player found again after a reconnect gets a new id.
  for (auto& player : players_) current_.Vanished(player->id);
  players_.clear();
  listed_names_ = false;
  // Reset by hand, because a call dropped with the connection may never run the closure that would
  // count it down.
  initial_calls_ = 0;
}

void MprisClient::OnLost() {
  notice_("the session bus closed the connection: connecting to it again");
  Forget();
  retry_ms_ = kFirstRetryMs;
  timeval when;
  pa_gettimeofday(&when);
  // The delay is kept in milliseconds and pa_timeval_add takes microseconds: 500 becomes 500,000.
  pa_timeval_add(&when, static_cast<pa_usec_t>(retry_ms_) * 1000);
  if (!retry_) retry_ = api_->time_new(api_, &when, Glue::OnRetry, this);
  // Sent after Forget, so whoever is told finds no players instead of stale ones.
  changed_();
}

// Looks the address up afresh on each try, so a bus socket that reappears in the runtime directory
// is found.
void MprisClient::Reconnect() {
  std::string error;
  if (Connect(&error, AddressWithoutGuid(SessionBusAddress()))) {
    notice_("the session bus is back at " + address_);
    changed_();
    return;
  }
  // With the first wait of 500 ms set by OnLost, failed tries wait 1000, 2000, 4000, 8000 and then
  // 10000 ms, where 16000 is cut to the limit.
  retry_ms_ = std::min(retry_ms_ * 2, kLastRetryMs);
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(retry_ms_) * 1000);
  retry_ = api_->time_new(api_, &when, Glue::OnRetry, this);
}

// The caller stores the new position before calling this, as a pending flush carries whatever the
// player holds when it fires.
void MprisClient::SeekChanged() {
  if (seek_flush_) return;  // it will send the latest
  const int64_t now = MonotonicMicros();
  const int64_t since = now - last_seek_change_us_;
  // A seek 50,000 µs after the last one sent is not sent now but arms a timer for the remaining
  // 150,000 µs. A negative difference counts as long enough, so it can't produce an overlong wait.
  if (since >= kSeekIntervalUs || since < 0) {
    last_seek_change_us_ = now;
    changed_();
    return;
  }
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(kSeekIntervalUs - since));
  seek_flush_ = api_->time_new(api_, &when, Glue::OnSeekFlush, this);
}

// Counts a call of the first listing as outstanding at once, and returns the closure that takes it
// off again. The closure must run exactly once per call, before the changed_() that reports the
// answer. For later calls it does nothing, so callers need no branch.
std::function<void()> MprisClient::Initial(bool initial) {
  if (!initial) return [] {};
  ++initial_calls_;
  return [this] { --initial_calls_; };
}

// Reply callbacks keep the id and look the player up again here, since it may have left while the
// call was under way. A null result is therefore an ordinary case.
MprisPlayer* MprisClient::Find(uint32_t id) {
  for (auto& player : players_)
    if (player->id == id) return player.get();
  return nullptr;
}

MprisPlayer* MprisClient::FindOwner(const char* owner) {
  if (!owner) return nullptr;
  for (auto& player : players_)
    if (player->owner == owner) return player.get();
  return nullptr;
}

void MprisClient::ListPlayers() {
  auto done = Initial(true);
  bus_.Call(dbus_message_new_method_call(kBusName, kBusPath, kBusName, "ListNames"), kCallTimeoutMs,
            [this, done](DBusMessage* reply) {
              done();
              // Set whether or not the reply can be used: a failed listing is finished too, with
              // no players from it.
              listed_names_ = true;
              DBusMessageIter it, names;
              if (Returned(reply) && dbus_message_iter_init(reply, &it) &&
                  dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
                dbus_message_iter_recurse(&it, &names);
                const char* name = nullptr;
                while (dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING) {
                  dbus_message_iter_get_basic(&names, &name);
                  // The bus lists every connection's names, unique ones such as ":1.42" included,
                  // so most are passed over. `name` points into the reply; AskOwner takes its own
                  // copy.
                  if (IsPlayerName(name)) AskOwner(name);
                  dbus_message_iter_next(&names);
                }
              } else {
                notice_("the session bus did not list its names");
              }
              // Comes after the loop, so the owner calls just started are already counted when the
              // change is reported.
              changed_();
            });
}

// A name of the first listing: its owner tells which player it belongs to.
void MprisClient::AskOwner(const std::string& name) {
  auto done = Initial(true);
  bus_.Call(BusCall("GetNameOwner", name), kCallTimeoutMs, [this, name, done](DBusMessage* reply) {
    const char* owner = nullptr;
    if (Returned(reply) &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) &&
        owner && *owner)
      AddName(name, owner, true);
    // Runs after AddName, which starts three counted calls for a new player. With one name the
    // count goes 1, 4, 3; the other order would touch 0 while the player is still unread.
    done();
    changed_();
  });
}

void MprisClient::AddName(const std::string& name, const std::string& owner, bool initial) {
  // One connection is one player: a second name with the same owner joins the existing record. The
  // same name can arrive twice, from the listing and from NameOwnerChanged, hence the search
  // before adding.
  if (MprisPlayer* p = FindOwner(owner.c_str())) {
    if (std::find(p->names.begin(), p->names.end(), name) == p->names.end()) {
      p->names.push_back(name);
      p->ChooseBusName();
      changed_();
    }
    return;
  }
  auto player = std::make_unique<MprisPlayer>();
  player->id = next_id_++;
  player->owner = owner;
  player->names = {name};
  player->ChooseBusName();
  // Copied before the move below empties `player`; the callbacks need it.
  const uint32_t id = player->id;
  players_.push_back(std::move(player));

  // The three calls that follow are independent. Each reply fills its own part and reports a
  // change, and one that fails leaves its fields as they were.
  auto pid_done = Initial(initial);
  bus_.Call(
      BusCall("GetConnectionUnixProcessID", owner), kCallTimeoutMs,
      [this, id, pid_done](DBusMessage* reply) {
        pid_done();
        // A process id above INT32_MAX is ignored, as it would turn negative in pid_t.
        dbus_uint32_t pid = 0;
        MprisPlayer* p = Find(id);
        if (p && Returned(reply) &&
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID) &&
            pid <= static_cast<dbus_uint32_t>(INT32_MAX))
          p->pid = static_cast<pid_t>(pid);
        changed_();
      });
  auto root_done = Initial(initial);
  bus_.Call(GetAll(name, kRootInterface), kCallTimeoutMs,
            [this, id, root_done](DBusMessage* reply) {
              root_done();
              MprisPlayer* p = Find(id);
              DBusMessageIter it;
              if (p && Returned(reply) && dbus_message_iter_init(reply, &it))
                ReadRootProperties(&it, *p);
              changed_();
            });
  ReadPlayer(id, initial);
}

// Takes one name from its owner. The player stays while it has another name, with its bus name
// chosen anew in case the lost one was in use, and goes with its last.
void MprisClient::RemoveName(const std::string& name, const std::string& owner) {
  MprisPlayer* p = FindOwner(owner.c_str());
  if (!p) return;
  p->names.erase(std::remove(p->names.begin(), p->names.end(), name), p->names.end());
  if (!p->names.empty()) {
    p->ChooseBusName();
  } else {
    // Copied because `p` dangles once the record is erased.
    const uint32_t id = p->id;
    current_.Vanished(id);
    players_.erase(std::find_if(players_.begin(), players_.end(),
                                [&](const auto& player) { return player->id == id; }));
  }
  changed_();
}

void MprisClient::ReadPlayer(uint32_t id, bool initial) {
  MprisPlayer* p = Find(id);
  if (!p) return;
  // One read at a time: a player that signals faster than it answers gets one more read after
  // the current one, not a call per signal.
  if (p->reading) {
    // Returns before Initial, so a read folded into the running one is not counted as outstanding.
    p->read_again = true;
    return;
  }
  p->reading = true;
  auto done = Initial(initial);
  bus_.Call(
      GetAll(p->bus_name, kPlayerInterface), kCallTimeoutMs, [this, id, done](DBusMessage* reply) {
        done();
        MprisPlayer* p = Find(id);
        DBusMessageIter it;
        // Reported even though the player is gone, because done() may have changed the count of
        // outstanding calls.
        if (!p) return changed_();
        // Cleared for errors and timeouts as well; otherwise one unanswered read would block every
        // later read of this player.
        p->reading = false;
        if (Returned(reply) && dbus_message_iter_init(reply, &it)) {
          // Taken before ReadPlayerProperties overwrites the status. current_ hears of a player at
          // its first good answer, and after that only when it starts or stops being "Playing".
          const bool was_playing = p->status == "Playing";
          const bool first = !p->ready;
          ReadPlayerProperties(&it, *p, UnixMicros());
          p->ready = true;
          if (first) {
            current_.Appeared(id, p->status == "Playing");
          } else if ((p->status == "Playing") != was_playing) {
            current_.Status(id, p->status == "Playing");
          }
        } else if (!p->ready) {
          notice_("the player " + p->bus_name + " did not answer; it is left out until it signals");
        }
        // The flag is cleared before the new read starts, so a signal that arrives during that
        // read can set it again.
        if (std::exchange(p->read_again, false)) ReadPlayer(id, false);
        changed_();
      });
}

void MprisClient::ReadPosition(uint32_t id) {
  MprisPlayer* p = Find(id);
  if (!p) return;
  DBusMessage* m =
      dbus_message_new_method_call(p->bus_name.c_str(), kObjectPath, kPropertiesInterface, "Get");
  const char* interface = kPlayerInterface;
  const char* property = "Position";
  if (m)
    dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
  bus_.Call(m, kCallTimeoutMs, [this, id](DBusMessage* reply) {
    MprisPlayer* p = Find(id);
    DBusMessageIter it, variant;
    if (!p || !Returned(reply) || !dbus_message_iter_init(reply, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
      return;
    dbus_message_iter_recurse(&it, &variant);
    // An unreadable value becomes 0. Position and time are replaced together, since one means
    // nothing without the other; a failed call leaves the old pair.
    p->position_us = ReadMicros(&variant).value_or(0);
    p->read_at_unix_us = UnixMicros();
    changed_();
  });
}

void MprisClient::Transport(uint32_t id, const char* method, std::function<void(bool, bool)> done) {
  MprisPlayer* p = Find(id);
  // With no such player or no open bus, `done` runs at once, inside this call, as answered but not
  // successful.
  if (!p || !bus_.open()) return done(true, false);
  bus_.Call(
      dbus_message_new_method_call(p->bus_name.c_str(), kObjectPath, kPlayerInterface, method),
      kCallTimeoutMs, [done = std::move(done)](DBusMessage* reply) {
        // Only NoReply, the error libdbus gives for a timeout, counts as no answer. A player that
        // refuses with another error did answer, and the second flag tells the failure.
        const bool answered = !reply || !dbus_message_is_error(reply, DBUS_ERROR_NO_REPLY);
        done(answered, Returned(reply));
      });
}

void MprisClient::OnMessage(DBusMessage* message) {
  if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                              &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
        IsPlayerName(name)) {
      // An empty owner means none, so a new name has only the second step and a vanished one only
      // the first. When a name passes from :1.5 to :1.9, it leaves the old player before it joins
      // the new one.
      if (old_owner && *old_owner) RemoveName(name, old_owner);
      if (new_owner && *new_owner) AddName(name, new_owner, false);
    }
    return;
  }
  const bool properties =
      dbus_message_is_signal(message, kPropertiesInterface, "PropertiesChanged");
  const bool seeked = dbus_message_is_signal(message, kPlayerInterface, "Seeked");
  if (!properties && !seeked) return;
  // The sender is a connection, and one connection is one player: read once, whatever
  // number of names it owns.
  MprisPlayer* p = FindOwner(dbus_message_get_sender(message));
  if (!p) return;
  if (properties) return OnPropertiesChanged(*p, message);
  const std::optional<int64_t> position = SeekedPosition(message);
  const int64_t now = UnixMicros();
  // A Seeked signal that agrees with the position already expected for this moment changes nothing
  // and is not reported.
  if (!position || LandsWhereExpected(*p, *position, now)) return;
  p->position_us = *position;
  p->read_at_unix_us = now;
  SeekChanged();
}

// The signal has three arguments, walked in order with one iterator: the interface, the changed
// properties with their values, and the names of properties sent without values.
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
    ReadRootProperties(&it, player);
    changed_();
    return;
  }
  if (std::strcmp(interface, kPlayerInterface) != 0) return;
  if (!player.ready) return ReadPlayer(id, false);  // its first answer will have it all
  dbus_message_iter_next(&it);
  const bool was_playing = player.status == "Playing";
  const PlayerChange change = ReadPlayerProperties(&it, player, UnixMicros());
  dbus_message_iter_next(&it);
  bool invalidated = false;
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    DBusMessageIter names;
    dbus_message_iter_recurse(&it, &names);
    // An iterator into an empty array reports DBUS_TYPE_INVALID at once, so this is true when at
    // least one name is listed.
    invalidated = dbus_message_iter_get_arg_type(&names) != DBUS_TYPE_INVALID;
  }
  if ((player.status == "Playing") != was_playing) current_.Status(id, player.status == "Playing");
  // Properties sent without their values are read afresh; the position is read whenever it
  // may have jumped, since players do not signal its steady advance.
  if (invalidated) {
    ReadPlayer(id, false);
  } else if ((change.status || change.track || change.rate) && !change.position) {
    // A signal that only turns the status to "Playing" costs one small Get for the position; one
    // that carries the position costs none. The branch above needs no separate call, as its GetAll
    // covers the position too.
    ReadPosition(id);
  }
  // Reports what the signal itself brought without waiting; a read started above reports again
  // when it is answered.
  changed_();
}

}  // namespace carvox::bridge
