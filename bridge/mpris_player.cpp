// The player model and the reading of its property sets. Pure; the loop's thread.
#include "mpris_player.h"

#include <algorithm>
#include <cmath>

#include "mpris_values.h"

namespace carvox::bridge {
namespace {

// Merges D-Bus property sets into a player in place, so a key the message leaves out keeps its
// stored value. ReadPlayerProperties also reports which changes bear on the position. The
// position, read time, rate and status it stores are the base from which LandsWhereExpected
// extrapolates. AppId falls back on bus_name, so without a desktop entry it needs ChooseBusName to
// have run since the names last changed.
constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char kInstance[] = ".instance";

// Metadata is replaced whole: everything is cleared first, or a track without an artist or cover
// would keep the previous track's.
void ReadMetadata(DBusMessageIter* it, MprisPlayer& p) {
  p.title.clear(), p.artist.clear(), p.album.clear(), p.art_url.clear(), p.track_id.clear();
  p.length_us = -1;
  ForEachEntry(it, [&](std::string_view key, DBusMessageIter* value) {
    if (key == "xesam:title") {
      p.title = ReadTexts(value).value_or("");
    } else if (key == "xesam:artist") {
      p.artist = ReadTexts(value).value_or("");
    } else if (key == "xesam:album") {
      p.album = ReadTexts(value).value_or("");
    } else if (key == "mpris:artUrl") {
      p.art_url = ReadText(value).value_or("");
    } else if (key == "mpris:trackid") {
      p.track_id = ReadText(value).value_or("");
    } else if (key == "mpris:length") {
      p.length_us = ReadMicros(value).value_or(-1);
    }
  });
}

void ReadFlag(DBusMessageIter* value, bool& flag) {
  if (std::optional<bool> v = ReadBool(value)) flag = *v;
}

}  // namespace

std::string MprisPlayer::AppId() const {
  if (!desktop_entry.empty()) return desktop_entry;
  // The min keeps substr from throwing on a bus_name shorter than the prefix, such as an empty
  // one. "org.mpris.MediaPlayer2.vlc.instance42" gives "vlc".
  std::string name = bus_name.substr(std::min(bus_name.size(), sizeof kPrefix - 1));
  const size_t instance = name.find(kInstance);
  if (instance != std::string::npos) name.resize(instance);
  return name;
}

void MprisPlayer::ChooseBusName() {
  auto plain = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return name.find(kInstance, sizeof kPrefix - 1) == std::string::npos;
  });
  // With no names left, bus_name becomes empty.
  bus_name = plain != names.end() ? *plain : names.empty() ? std::string() : names.front();
}

PlayerChange ReadPlayerProperties(DBusMessageIter* it, MprisPlayer& p, int64_t now_unix_us) {
  PlayerChange change;
  ForEachEntry(it, [&](std::string_view key, DBusMessageIter* value) {
    if (key == "PlaybackStatus") {
      std::optional<std::string> status = ReadStatus(value);
      if (status && *status != p.status) {
        p.status = std::move(*status);
        change.status = true;
      }
    } else if (key == "Metadata") {
      // Id, title and cover together identify the track; a new artist, album or length alone is
      // stored but not reported as a track change.
      const std::string before = p.track_id + '\n' + p.title + '\n' + p.art_url;
      ReadMetadata(value, p);
      change.track = before != p.track_id + '\n' + p.title + '\n' + p.art_url;
    } else if (key == "Rate") {
      const double rate = ReadRate(value).value_or(1.0);
      if (rate != p.rate) {
        p.rate = rate;
        change.rate = true;
      }
    } else if (key == "Position") {
      // Value and read time are set together, since extrapolation needs both. The change is
      // reported even when the value is the same.
      p.position_us = ReadMicros(value).value_or(0);
      p.read_at_unix_us = now_unix_us;
      change.position = true;
    } else if (key == "CanPlay") {
      ReadFlag(value, p.can_play);
    } else if (key == "CanPause") {
      ReadFlag(value, p.can_pause);
    } else if (key == "CanGoNext") {
      ReadFlag(value, p.can_next);
    } else if (key == "CanGoPrevious") {
      ReadFlag(value, p.can_previous);
    } else if (key == "CanControl") {
      ReadFlag(value, p.can_control);
    }
  });
  return change;
}

void ReadRootProperties(DBusMessageIter* it, MprisPlayer& p) {
  ForEachEntry(it, [&](std::string_view key, DBusMessageIter* value) {
    if (key == "DesktopEntry") p.desktop_entry = ReadText(value).value_or("");
    if (key == "Identity") p.identity = ReadText(value).value_or("");
  });
}

std::optional<int64_t> SeekedPosition(DBusMessage* message) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(message, &it)) return std::nullopt;
  return ReadMicros(&it);
}

bool LandsWhereExpected(const MprisPlayer& p, int64_t position_us, int64_t now_unix_us) {
  // No position has been read yet, so there is nothing to extrapolate from.
  if (p.position_us < 0 || p.read_at_unix_us <= 0) return false;
  // From 10,000,000 at rate 1.5, two seconds of playing give 13,000,000: a seek to 13,040,000
  // lands as expected, one to 13,060,000 does not. Unless playing, the expected position stays at
  // 10,000,000.
  double expected = static_cast<double>(p.position_us);
  if (p.status == "Playing")
    expected += static_cast<double>(now_unix_us - p.read_at_unix_us) * p.rate;
  return std::fabs(static_cast<double>(position_us) - expected) <=
         static_cast<double>(kSeekToleranceUs);
}

}  // namespace carvox::bridge
