// The MPRIS value readers. Pure; any thread.
#include "mpris_values.h"

#include <cmath>
#include <cstring>

#include "bridge_channel/channel.h"

namespace carvox::bridge {
namespace {

// 2^63: every double below it, and at or above 0, converts to an int64 exactly enough.
constexpr double kInt64Limit = 9223372036854775808.0;

template <class T>
T Basic(DBusMessageIter* it) {
  T value{};
  dbus_message_iter_get_basic(it, &value);
  return value;
}

std::optional<int64_t> Micros(int64_t value) {
  if (value < 0) return std::nullopt;
  return value;
}

// The length of `text` cut to `bound` bytes without splitting a character.
size_t CutLength(const char* text, size_t size, size_t bound) {
  if (size <= bound) return size;
  size_t length = bound;
  // Continuation bytes (10xxxxxx) belong to the character that starts before them.
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

}  // namespace

std::string CutText(std::string_view text) {
  return std::string(text.data(),
                     CutLength(text.data(), text.size(), bridge_channel::kMaxTextBytes));
}

std::optional<int64_t> ReadMicros(DBusMessageIter* it) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_INT64:
      return Micros(Basic<dbus_int64_t>(it));
    case DBUS_TYPE_UINT64: {
      const dbus_uint64_t v = Basic<dbus_uint64_t>(it);
      if (v > static_cast<dbus_uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    case DBUS_TYPE_INT32:
      return Micros(Basic<dbus_int32_t>(it));
    case DBUS_TYPE_UINT32:
      return static_cast<int64_t>(Basic<dbus_uint32_t>(it));
    case DBUS_TYPE_DOUBLE: {
      // Checked before the cast: converting NaN or 1e300 to an integer is undefined.
      const double v = Basic<double>(it);
      if (!std::isfinite(v) || v < 0 || v >= kInt64Limit) return std::nullopt;
      return static_cast<int64_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<double> ReadRate(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_DOUBLE) return std::nullopt;
  const double v = Basic<double>(it);
  if (!std::isfinite(v) || std::fabs(v) > bridge_channel::kMaxRate) return std::nullopt;
  return v;
}

std::optional<std::string> ReadText(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* v = Basic<const char*>(it);
  if (!v) return std::string();
  // libdbus has checked that the text is UTF-8; only its size is ours to bound.
  return CutText(std::string_view(v, strnlen(v, bridge_channel::kMaxTextBytes + 1)));
}

std::optional<std::string> ReadTexts(DBusMessageIter* it) {
  if (std::optional<std::string> one = ReadText(it)) return one;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter items;
  dbus_message_iter_recurse(it, &items);
  std::string joined;
  // Once the bound is reached the rest of the list cannot show, so it is not read.
  while (joined.size() < bridge_channel::kMaxTextBytes &&
         dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID) {
    std::optional<std::string> text = ReadText(&items);
    if (text && !text->empty()) {
      if (!joined.empty()) joined += ", ";
      joined += *text;
    }
    dbus_message_iter_next(&items);
  }
  return CutText(joined);
}

std::optional<bool> ReadBool(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_BOOLEAN) return std::nullopt;
  return Basic<dbus_bool_t>(it) != 0;
}

std::optional<std::string> ReadStatus(DBusMessageIter* it) {
  std::optional<std::string> status = ReadText(it);
  if (status && (*status == "Playing" || *status == "Paused" || *status == "Stopped"))
    return status;
  return std::nullopt;
}

}  // namespace carvox::bridge
