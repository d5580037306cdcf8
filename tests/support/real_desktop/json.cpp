// The JSON reader: recursive descent over the whole text, bounded in depth. Any thread.
#include "support/real_desktop/json.h"

#include <cstdlib>

namespace carvox_test {
namespace {

// Turns a JSON text into a tree of JsonValue. ParseJson runs one Reader, whose methods share a
// single cursor, at_, into the caller's text and return false at the first error; that false goes
// straight up, so a half-filled tree is dropped. Value looks at the next character to pick the
// kind and calls itself for what is nested. Lookups on the tree do not fail: an absent member
// reads as null.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Document(JsonValue* out) {
    if (!Value(out, 0)) return false;
    Space();
    // Anything but white space after the value makes the whole document invalid, so "1 2" is
    // refused.
    return at_ == text_.size();
  }

 private:
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  // The code point's size picks one to four bytes: 0xE9 is under 0x800 and becomes C3 A9.
  static void Utf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  bool Hex4(unsigned* code) {
    if (at_ + 4 > text_.size()) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      *code = *code * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Raw control characters, a line break among them, must be escaped inside a JSON string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
            // Two escapes make one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(code, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Number(JsonValue* out) {
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    out->number = std::strtod(start, &end);
    // Number is Value's last resort, so a character that starts no known value ends up here and
    // fails.
    if (end == start) return false;
    out->kind = JsonValue::Kind::kNumber;
    at_ += static_cast<size_t>(end - start);
    return true;
  }
  bool Value(JsonValue* out, int depth) {
    // The outermost value has depth 0, so a value inside 64 containers is read and one inside 65
    // is refused, which bounds the stack used.
    if (depth > kMaxDepth) return false;
    Space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      out->kind = JsonValue::Kind::kString;
      return String(&out->text);
    }
    if (c == '{') {
      ++at_;
      out->kind = JsonValue::Kind::kObject;
      if (Take('}')) return true;
      do {
        std::string key;
        if (!String(&key) || !Take(':')) return false;
        JsonValue member;
        if (!Value(&member, depth + 1)) return false;
        // Of two members with the same name the later one wins. A comma before the closing brace
        // fails, as the loop then wants another key.
        out->members[key] = std::move(member);
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      out->kind = JsonValue::Kind::kArray;
      if (Take(']')) return true;
      do {
        out->items.emplace_back();
        // The item is read in place; nested values grow their own vectors, so this pointer holds
        // during the call.
        if (!Value(&out->items.back(), depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (Word("true") || Word("false")) {
      out->kind = JsonValue::Kind::kBool;
      // The cursor is just past the word: "true" ends in "ue" and "false" in "se".
      out->boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    // A fresh JsonValue is already null, so there is nothing to set.
    if (Word("null")) return true;
    return Number(out);
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // One shared null that outlives the call, so lookups can be chained through absent members.
  static const JsonValue kNone;
  auto it = members.find(key);
  return it == members.end() ? kNone : it->second;
}

std::string JsonValue::Text(const std::string& fallback) const {
  return kind == Kind::kString ? text : fallback;
}

std::optional<JsonValue> ParseJson(const std::string& text) {
  JsonValue value;
  if (!Reader(text).Document(&value)) return std::nullopt;
  return value;
}

}  // namespace carvox_test
