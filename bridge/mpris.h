// The media players of the session bus (MPRIS over libdbus-1), tracked from their own signals:
// NameOwnerChanged for players that come and go, PropertiesChanged for status, track and
// capabilities, Seeked for the position. The bus connection runs on the loop (a pa_mainloop).
// The loop's thread.
//
// Covers: players' names, owners, pids, desktop entries and identities, metadata, status,
// position (read when it can have jumped: at start, on a status, rate or track change and a
// Seeked), the current player, transport calls. Leaves out: the players' own Volume (the
// mixer's level is what Carvox sets), Seek, playlists and track lists.
#pragma once

#include <dbus/dbus.h>
#include <pulse/mainloop-api.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "current_player.h"

namespace carvox::bridge {

struct MprisPlayer {
  uint32_t id = 0;       // this bridge's number for it, new each time a name appears
  std::string bus_name;  // org.mpris.MediaPlayer2.*
  std::string owner;     // its unique connection name, the sender of its signals
  pid_t pid = 0;         // from the bus daemon; 0 until known
  std::string desktop_entry;
  std::string identity;
  bool ready = false;  // its Player properties have been read
  std::string status;  // "Playing", "Paused", "Stopped"
  std::string title, artist, album, art_url, track_id;
  int64_t length_us = -1;
  int64_t position_us = -1;
  double rate = 1.0;
  int64_t read_at_unix_us = 0;  // when position_us was read
  bool can_play = false, can_pause = false, can_next = false, can_previous = false;
  bool can_control = true;

  // The app id the module's naming uses: the desktop entry, else the name after the prefix
  // without an ".instanceN" part.
  std::string AppId() const;
};

class MprisClient {
 public:
  using Changed = std::function<void()>;
  using Notice = std::function<void(const std::string&)>;
  MprisClient(pa_mainloop_api* api, Changed changed, Notice notice);
  ~MprisClient();
  MprisClient(const MprisClient&) = delete;
  MprisClient& operator=(const MprisClient&) = delete;

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) and
  // starts listing the players; false and a line in `error` when there is no bus.
  bool Connect(std::string* error);
  bool connected() const { return connection_ != nullptr; }
  const std::string& address() const { return address_; }
  // The first listing is complete: every player found at the start has answered or timed out.
  bool listed() const { return connection_ == nullptr || (listed_names_ && initial_calls_ == 0); }

  const std::vector<std::unique_ptr<MprisPlayer>>& players() const { return players_; }
  MprisPlayer* Find(uint32_t id);
  uint32_t current() const { return current_.Current(); }

  // Calls a method of org.mpris.MediaPlayer2.Player ("Play", "Pause", "PlayPause", "Next",
  // "Previous"); `done(answered, ok)`: answered false when no reply came within the bound.
  void Transport(uint32_t id, const char* method, std::function<void(bool, bool)> done);

  // The bus glue's entry points; public for the C callbacks only.
  struct Glue;
  void Dispatch();

 private:
  friend struct Glue;
  using ReplyHandler = std::function<void(DBusMessage* reply)>;  // null: error or time-out
  void Call(DBusMessage* message, int timeout_ms, ReplyHandler handler);
  DBusHandlerResult OnMessage(DBusMessage* message);
  void ListPlayers();
  void AddPlayer(const std::string& name, const std::string& owner, bool initial);
  void RemovePlayer(const std::string& name);
  void ReadPlayer(uint32_t id, bool initial);
  void ReadPosition(uint32_t id);
  void OnPropertiesChanged(MprisPlayer& player, DBusMessage* message);
  void Lost();

  pa_mainloop_api* api_;
  Changed changed_;
  Notice notice_;
  DBusConnection* connection_ = nullptr;
  pa_defer_event* dispatch_event_ = nullptr;
  std::string address_;
  std::vector<std::unique_ptr<MprisPlayer>> players_;
  CurrentPlayer current_;
  uint32_t next_id_ = 1;
  bool listed_names_ = false;
  bool lost_ = false;
  int initial_calls_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace carvox::bridge
