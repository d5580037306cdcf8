// The media players of the session bus (MPRIS over libdbus-1), tracked from their own signals:
// NameOwnerChanged for players that come and go, PropertiesChanged for status, track and
// capabilities, Seeked for the position. One bus connection is one player, whatever names it
// owns. A lost bus is connected to again. The loop's thread.
//
// Covers: players' names, owners, pids, desktop entries and identities, metadata, status,
// position (read when it can have jumped: at start, on a status, rate or track change and a
// Seeked), the current player, transport calls. Leaves out: the players' own Volume (the
// mixer's level is what Carvox sets), Seek, playlists and track lists.
#pragma once

#include <dbus/dbus.h>
#include <pulse/mainloop-api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_connection.h"
#include "current_player.h"
#include "mpris_player.h"

namespace carvox::bridge {

// A D-Bus address without its servers' guids: a bus that restarts on the same path has a new
// one, and libdbus refuses a server whose guid is not the one the address names.
std::string AddressWithoutGuid(const std::string& address);

class MprisClient {
 public:
  using Changed = std::function<void()>;
  using Notice = std::function<void(const std::string&)>;
  MprisClient(pa_mainloop_api* api, Changed changed, Notice notice);
  ~MprisClient();
  MprisClient(const MprisClient&) = delete;
  MprisClient& operator=(const MprisClient&) = delete;

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) and
  // starts listing the players; false and a line in `error` when there is no bus. Once
  // connected, a bus that goes away is tried again, after 0.5 s, then twice as long each time
  // up to 10 s.
  bool Connect(std::string* error);
  bool connected() const { return bus_.open(); }
  const std::string& address() const { return address_; }
  // The first listing is complete: every player found at the start has answered or timed out.
  bool listed() const { return !bus_.open() || (listed_names_ && initial_calls_ == 0); }

  const std::vector<std::unique_ptr<MprisPlayer>>& players() const { return players_; }
  MprisPlayer* Find(uint32_t id);
  uint32_t current() const { return current_.Current(); }

  // Calls a method of org.mpris.MediaPlayer2.Player ("Play", "Pause", "PlayPause", "Next",
  // "Previous"); `done(answered, ok)`: answered false when no reply came within the bound.
  void Transport(uint32_t id, const char* method, std::function<void(bool, bool)> done);

  // The reconnection timer's door; not for callers.
  struct Glue;

 private:
  friend struct Glue;
  bool Connect(std::string* error, const std::string& address);
  void OnMessage(DBusMessage* message);
  void OnLost();
  void Reconnect();
  void Forget();
  bool Subscribe(std::string* error);
  void ListPlayers();
  void AskOwner(const std::string& name);
  void AddName(const std::string& name, const std::string& owner, bool initial);
  void RemoveName(const std::string& name, const std::string& owner);
  void ReadPlayer(uint32_t id, bool initial);
  void ReadPosition(uint32_t id);
  void OnPropertiesChanged(MprisPlayer& player, DBusMessage* message);
  // A seek moved a position: a State now, or at the end of the seeks' interval.
  void SeekChanged();
  MprisPlayer* FindOwner(const char* owner);
  // Counts a call of the first listing; the returned function marks it answered.
  std::function<void()> Initial(bool initial);

  pa_mainloop_api* api_;
  Changed changed_;
  Notice notice_;
  BusConnection bus_;
  std::string address_;
  std::vector<std::unique_ptr<MprisPlayer>> players_;
  CurrentPlayer current_;
  uint32_t next_id_ = 1;
  bool listed_names_ = false;
  int initial_calls_ = 0;
  pa_time_event* retry_ = nullptr;
  int retry_ms_ = 0;
  pa_time_event* seek_flush_ = nullptr;
  int64_t last_seek_change_us_ = INT64_MIN / 2;  // monotonic; long ago
};

}  // namespace carvox::bridge
