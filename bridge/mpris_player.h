// One media player as the bridge knows it: one bus connection, whatever names it owns, and
// what its MPRIS properties said, each value checked as it was read. Pure; the loop's thread.
#pragma once

#include <dbus/dbus.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace carvox::bridge {

struct MprisPlayer {
  uint32_t id = 0;                 // this bridge's number for it, new for each connection
  std::string owner;               // its unique connection name, the sender of its signals
  std::vector<std::string> names;  // the org.mpris.MediaPlayer2.* names it owns
  std::string bus_name;            // the one of them it is called at (see ChooseBusName)
  pid_t pid = 0;                   // from the bus daemon; 0 until known
  std::string desktop_entry;
  std::string identity;
  bool ready = false;                        // its Player properties have been read
  bool reading = false, read_again = false;  // a read of them is on its way; another is due
  std::string status;                        // "Playing", "Paused", "Stopped"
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
  // Picks bus_name among names: the first without an ".instance" part (VLC's
  // "org.mpris.MediaPlayer2.vlc" beside its ".instance<pid>"), else the first.
  void ChooseBusName();
};

// What a set of Player properties changed that matters to the position.
struct PlayerChange {
  bool status = false, track = false, rate = false, position = false;
};

// The org.mpris.MediaPlayer2.Player properties of an a{sv} at `it`, as GetAll or
// PropertiesChanged carry them. A value that does not check out counts as absent: no rate is
// 1, no length is unknown, no position is 0; a status or flag of the wrong type is ignored.
PlayerChange ReadPlayerProperties(DBusMessageIter* it, MprisPlayer& player, int64_t now_unix_us);
// The org.mpris.MediaPlayer2 properties (DesktopEntry, Identity) of an a{sv} at `it`.
void ReadRootProperties(DBusMessageIter* it, MprisPlayer& player);
// The Seeked signal's position, none when the message carries none that checks out.
std::optional<int64_t> SeekedPosition(DBusMessage* message);
// Whether a position read at `now_unix_us` is where the last one read, moved on at the rate
// while playing, says it is (within kSeekToleranceUs): the module extrapolates the same way, so
// such a seek tells it nothing.
inline constexpr int64_t kSeekToleranceUs = 50'000;
bool LandsWhereExpected(const MprisPlayer& player, int64_t position_us, int64_t now_unix_us);

}  // namespace carvox::bridge
