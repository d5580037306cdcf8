// The values of MPRIS properties, read out of libdbus message iterators and checked where they
// are read: a number the channel cannot carry is absent, a text is cut at the channel's bound on
// a character boundary, a value of the wrong type is absent. Pure; any thread.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carvox::bridge {

// Microseconds (a length, a position) from any integer type or a double: none unless it is a
// finite number from 0 to what an int64 holds.
std::optional<int64_t> ReadMicros(DBusMessageIter* it);
// A playback rate (a double): none unless finite and at most a hundredfold either way, the
// most the channel carries.
std::optional<double> ReadRate(DBusMessageIter* it);
// A string or an object path, cut.
std::optional<std::string> ReadText(DBusMessageIter* it);
// A text, or a list of texts joined by ", " (xesam:artist is a list), cut.
std::optional<std::string> ReadTexts(DBusMessageIter* it);
std::optional<bool> ReadBool(DBusMessageIter* it);
// "Playing", "Paused" or "Stopped"; none for any other value or type.
std::optional<std::string> ReadStatus(DBusMessageIter* it);

// At most the channel's kMaxTextBytes of `text`, never half a character.
std::string CutText(std::string_view text);

// Calls `entry(key, value)` for each entry of an a{sv} at `it`, the value already inside its
// variant; entries of another shape are skipped.
template <class F>
void ForEachEntry(DBusMessageIter* it, F entry) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter entries;
  dbus_message_iter_recurse(it, &entries);
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter pair, variant;
    dbus_message_iter_recurse(&entries, &pair);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&pair, &key);
      dbus_message_iter_next(&pair);
      if (key && dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&pair, &variant);
        entry(std::string_view(key), &variant);
      }
    }
    dbus_message_iter_next(&entries);
  }
}

}  // namespace carvox::bridge
