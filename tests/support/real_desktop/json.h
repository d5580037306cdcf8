// A small JSON reader for what the desktop's tools print in their machine formats (pactl -f
// json, busctl --json=short), so that no translated text is parsed. Any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace carvox_test {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member, or a null value for none (or for a value that is no object).
  const JsonValue& operator[](const std::string& key) const;
  // The string, or `fallback` for any other kind.
  std::string Text(const std::string& fallback = "") const;
  bool IsNull() const { return kind == Kind::kNull; }
};

// The document, or none when it is not well formed JSON (nesting deeper than 64 included).
std::optional<JsonValue> ParseJson(const std::string& text);

}  // namespace carvox_test
