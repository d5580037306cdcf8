// The channel's byte codec: bounded, strict decoding of untrusted frames and the encoder that
// only ever writes what the decoder takes. Any thread.
#include "bridge_channel/channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace carvox::bridge_channel {
namespace {

// std::bit_cast's job for the two float widths; carvox-bridge is also built with g++ 10, whose
// library has no std::bit_cast.
template <typename To, typename From>
To BitCopy(From from) {
  // Copying the bytes keeps the bit pattern without breaking the aliasing rules, as a pointer cast
  // would. The sizes must match, or memcpy would read or write past one of the two objects.
  static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<From>);
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

// --- Writing --------------------------------------------------------------------------------

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Little(v, 2); }
  void U32(uint32_t v) { Little(v, 4); }
  void I64(int64_t v) { Little(static_cast<uint64_t>(v), 8); }
  void F32(float v) { U32(BitCopy<uint32_t>(v)); }
  void F64(double v) { Little(BitCopy<uint64_t>(v), 8); }
  void Bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }
  void Text(std::string_view text);
  // Handed out by reference so that EncodeFrame can patch the header bytes in place and then move
  // the buffer away.
  std::vector<uint8_t>& out() { return out_; }

 private:
  // Lowest byte first whatever the host's byte order: 0x0102 in two bytes goes out as 02 01, and
  // Reader::Little puts it together again.
  void Little(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> out_;
};

// Length of the valid UTF-8 character at text[0] (1..4), or 0 when none starts there.
size_t CharLength(const uint8_t* text, size_t size) {
  // The first byte is read before size is looked at, so size must be at least 1; both callers ask
  // only while bytes remain.
  const uint8_t c = text[0];
  // NUL is valid UTF-8 but is refused here, so a decoded text holds no NUL that would cut it short
  // as a C string.
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  size_t length = 0;
  // min is the smallest code point that needs this length. It catches overlong forms: C0 80 has
  // the shape of two bytes but yields 0, below 0x80.
  uint32_t min = 0, code = 0;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to text[length - 1].
  if (length > size) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
    code = (code << 6) | (text[i] & 0x3F);
  }
  // Overlong forms, values past the end of Unicode and UTF-16 surrogates have well-formed bytes,
  // so they can be told only from the finished code.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// An empty text is valid.
bool ValidText(const uint8_t* text, size_t size) {
  for (size_t i = 0; i < size;) {
    const size_t length = CharLength(text + i, size - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// What the encoder sends of a text: whole valid characters up to the bound; a broken
// character or a NUL ends it, so the receiver never refuses a frame for its texts.
size_t SendableLength(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = std::min(text.size(), kMaxTextBytes);
  size_t i = 0;
  while (i < size) {
    const size_t length = CharLength(bytes + i, text.size() - i);
    // A character that straddles the bound is dropped whole: three bytes starting one byte before
    // it would end two past it, so the text stops in front of them.
    if (length == 0 || i + length > size) break;
    i += length;
  }
  return i;
}

// The prefix is the sendable length, not text.size(), so it matches the bytes that follow. The
// cast relies on kMaxTextBytes fitting in 16 bits.
void Writer::Text(std::string_view text) {
  const size_t size = SendableLength(text);
  U16(static_cast<uint16_t>(size));
  Bytes(reinterpret_cast<const uint8_t*>(text.data()), size);
}

// Each EncodeBody writes its fields in the order and widths that the DecodeFields of the same type
// reads. The frame carries no field tags, so a change to one side needs the same change to the
// other.
void EncodeBody(Writer& w, const Hello& m) {
  w.U32(kMagic);
  w.U16(m.version);
  w.Bytes(m.token.data(), m.token.size());
  w.Text(m.bridge_version);
}

void EncodeBody(Writer& w, const Welcome& m) {
  w.U16(m.version);
  w.U32(m.game_pid);
}

void EncodeBody(Writer& w, const Refused& m) {
  w.U8(static_cast<uint8_t>(m.reason));
  w.U16(m.version);
  w.Text(m.text);
}

void EncodeBody(Writer& w, const State& m) {
  const size_t count = std::min(m.players.size(), kMaxPlayers);
  w.U8(m.flags);
  w.U32(m.current_player);
  w.U8(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const Player& p = m.players[i];
    w.U32(p.id);
    w.U32(p.pid);
    w.U8(static_cast<uint8_t>(p.status));
    w.U8(p.flags);
    w.Text(p.app_id);
    w.Text(p.identity);
    w.Text(p.title);
    w.Text(p.artist);
    w.Text(p.album);
    w.I64(p.length_us);
    w.I64(p.position_us);
    w.F64(p.rate);
    w.I64(p.read_at_unix_us);
    w.U32(p.art_serial);
  }
}

void EncodeBody(Writer& w, const Notice& m) {
  w.Text(m.text);
}

void EncodeBody(Writer& w, const Request& m) {
  w.U32(m.id);
  w.U8(static_cast<uint8_t>(m.kind));
  w.U32(m.player);
  w.F32(m.level);
  w.U32(m.art_serial);
}

void EncodeBody(Writer& w, const Reply& m) {
  // Art past kMaxArtBytes is cut, and the count written ahead of it is the cut one, so the
  // receiver finds exactly the bytes announced.
  const size_t art = std::min(m.art.size(), kMaxArtBytes);
  w.U32(m.id);
  w.U8(static_cast<uint8_t>(m.kind));
  w.U32(m.code);
  w.U8(m.accepted ? 1 : 0);
  w.F32(m.level);
  w.U32(static_cast<uint32_t>(art));
  w.Bytes(m.art.data(), art);
}

// A type added to Message needs a line here: without one the lambda would return void for it, and
// std::visit does not compile with differing return types.
MessageType TypeOf(const Message& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) return MessageType::kHello;
        if constexpr (std::is_same_v<T, Welcome>) return MessageType::kWelcome;
        if constexpr (std::is_same_v<T, Refused>) return MessageType::kRefused;
        if constexpr (std::is_same_v<T, State>) return MessageType::kState;
        if constexpr (std::is_same_v<T, Notice>) return MessageType::kNotice;
        if constexpr (std::is_same_v<T, Request>) return MessageType::kRequest;
        if constexpr (std::is_same_v<T, Reply>) return MessageType::kReply;
      },
      message);
}

// --- Reading --------------------------------------------------------------------------------

class Reader {
 public:
  // Holds only a pointer, so the bytes must outlive the reader. Once an error is set, further
  // reads give zero, null or empty text and move nothing, which lets DecodeFields read a run of
  // fields and check once at the end.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  DecodeError error() const { return error_; }
  // The body's verdict: its first error, else kTrailing when bytes are left over.
  DecodeError Finish() const {
    if (error_ != DecodeError::kNone) return error_;
    return at_ == size_ ? DecodeError::kNone : DecodeError::kTrailing;
  }
  // The first error wins. A later check that trips over the zeros of a failed read therefore
  // cannot hide the real cause.
  void Fail(DecodeError error) {
    if (error_ == DecodeError::kNone) error_ = error;
  }

  uint8_t U8() { return static_cast<uint8_t>(Little(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
  int64_t I64() { return static_cast<int64_t>(Little(8)); }
  float F32() { return BitCopy<float>(U32()); }
  double F64() { return BitCopy<double>(Little(8)); }

  // The result points into the frame and is not a copy. It is null once an error is set, so
  // callers test it before copying.
  const uint8_t* Bytes(size_t size) {
    if (!Have(size)) return nullptr;
    const uint8_t* bytes = data_ + at_;
    at_ += size;
    return bytes;
  }
  std::string Text() {
    const uint16_t size = U16();
    if (error_ != DecodeError::kNone) return {};
    // An over-long text counts as malformed even when all its bytes are present.
    if (size > kMaxTextBytes) {
      Fail(DecodeError::kBadText);
      return {};
    }
    const uint8_t* bytes = Bytes(size);
    if (!bytes) return {};
    if (!ValidText(bytes, size)) {
      Fail(DecodeError::kBadText);
      return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes), size);
  }

 private:
  bool Have(size_t size) {
    if (error_ != DecodeError::kNone) return false;
    // at_ never passes size_, so this subtraction cannot wrap, whereas at_ + size could overflow
    // for a large size taken from the frame.
    if (size > size_ - at_) {
      Fail(DecodeError::kTruncated);
      return false;
    }
    return true;
  }
  uint64_t Little(int bytes) {
    // All or nothing: when too few bytes are left, none is consumed. With enough, 2C 01 reads as
    // 0x2C + 0x100 = 300.
    if (!Have(static_cast<size_t>(bytes))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(data_[at_ + i]) << (8 * i);
    at_ += static_cast<size_t>(bytes);
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  DecodeError error_ = DecodeError::kNone;
};

// Both ends are allowed; NaN and the infinities are not, since F32 accepts any bit pattern.
bool ValidLevel(float level) {
  return std::isfinite(level) && level >= 0.0f && level <= kMaxLevel;
}

// Accepts the whole span from kPlay to kFetchArt, so a kind numbered outside it is refused until
// these ends are moved.
bool ValidKind(uint8_t kind) {
  return kind >= static_cast<uint8_t>(RequestKind::kPlay) &&
         kind <= static_cast<uint8_t>(RequestKind::kFetchArt);
}

void DecodeFields(Reader& r, Hello& m) {
  // Comes first so that a stranger's bytes are reported as kBadMagic and not as some later field's
  // error. A body shorter than the magic stays kTruncated, because that error was set before.
  if (r.U32() != kMagic) r.Fail(DecodeError::kBadMagic);
  // The version is passed on as sent; decoding does not judge it.
  m.version = r.U16();
  if (const uint8_t* token = r.Bytes(kTokenBytes)) std::memcpy(m.token.data(), token, kTokenBytes);
  m.bridge_version = r.Text();
}

void DecodeFields(Reader& r, Welcome& m) {
  m.version = r.U16();
  m.game_pid = r.U32();
}

void DecodeFields(Reader& r, Refused& m) {
  const uint8_t reason = r.U8();
  // An empty body reads as reason 0 and lands here too, but keeps its kTruncated.
  if (reason < 1 || reason > 3) r.Fail(DecodeError::kBadValue);
  m.reason = static_cast<RefusedReason>(reason);
  m.version = r.U16();
  m.text = r.Text();
}

void DecodeFields(Reader& r, Player& p) {
  p.id = r.U32();
  p.pid = r.U32();
  const uint8_t status = r.U8();
  p.flags = r.U8();
  p.app_id = r.Text();
  p.identity = r.Text();
  p.title = r.Text();
  p.artist = r.Text();
  p.album = r.Text();
  p.length_us = r.I64();
  p.position_us = r.I64();
  p.rate = r.F64();
  p.read_at_unix_us = r.I64();
  p.art_serial = r.U32();
  if (r.error() != DecodeError::kNone) return;
  p.status = static_cast<PlayerStatus>(status);
  // A rate of 0 is a paused clock; more than a hundredfold is no player's.
  if (p.id == 0 || status > static_cast<uint8_t>(PlayerStatus::kPaused) ||
      (p.flags & ~kPlayerFlagsMask) != 0 || p.length_us < -1 || p.position_us < -1 ||
      !std::isfinite(p.rate) || std::fabs(p.rate) > kMaxRate ||
      ((p.flags & kPlayerHasArt) != 0) != (p.art_serial != 0)) {
    // The art flag and the serial must agree: the flag with serial 0, or serial 5 without the
    // flag, is refused. Length and position may go down to -1. The pid and the reading time are
    // taken as they come.
    r.Fail(DecodeError::kBadValue);
  }
}

void DecodeFields(Reader& r, State& m) {
  m.flags = r.U8();
  m.current_player = r.U32();
  const uint8_t count = r.U8();
  if (r.error() != DecodeError::kNone) return;
  if ((m.flags & ~kDesktopFlagsMask) != 0) return r.Fail(DecodeError::kBadValue);
  // Has to precede the resize, so that the frame's count cannot set the size of the allocation.
  if (count > kMaxPlayers) return r.Fail(DecodeError::kTooMany);
  m.players.resize(count);
  // A current_player of 0 needs no match; any other id must belong to one of the players in this
  // frame.
  bool current_found = m.current_player == 0;
  for (size_t i = 0; i < count && r.error() == DecodeError::kNone; ++i) {
    DecodeFields(r, m.players[i]);
    // Ids must be unique within a frame. Comparing each with all earlier ones is quadratic, but
    // count is already bounded by kMaxPlayers.
    for (size_t j = 0; j < i; ++j)
      if (m.players[j].id == m.players[i].id) r.Fail(DecodeError::kBadValue);
    if (m.players[i].id == m.current_player) current_found = true;
  }
  if (!current_found) r.Fail(DecodeError::kBadValue);
}

void DecodeFields(Reader& r, Notice& m) {
  m.text = r.Text();
}

void DecodeFields(Reader& r, Request& m) {
  m.id = r.U32();
  const uint8_t kind = r.U8();
  m.player = r.U32();
  m.level = r.F32();
  m.art_serial = r.U32();
  if (r.error() != DecodeError::kNone) return;
  m.kind = static_cast<RequestKind>(kind);
  // The player and art_serial are not checked against anything here.
  if (m.id == 0 || !ValidKind(kind) || !ValidLevel(m.level)) r.Fail(DecodeError::kBadValue);
}

void DecodeFields(Reader& r, Reply& m) {
  m.id = r.U32();
  const uint8_t kind = r.U8();
  m.code = r.U32();
  const uint8_t accepted = r.U8();
  m.level = r.F32();
  const uint32_t art = r.U32();
  if (r.error() != DecodeError::kNone) return;
  m.kind = static_cast<RequestKind>(kind);
  m.accepted = accepted != 0;
  if (m.id == 0 || !ValidKind(kind) || accepted > 1 || !ValidLevel(m.level))
    return r.Fail(DecodeError::kBadValue);
  // Judged before the bytes are taken, so an excessive announcement reports kTooLarge even when
  // the body is also too short for it.
  if (art > kMaxArtBytes) return r.Fail(DecodeError::kTooLarge);
  // Only a reply to kFetchArt may carry art; the other kinds must announce 0 bytes.
  if (art != 0 && m.kind != RequestKind::kFetchArt) return r.Fail(DecodeError::kBadValue);
  if (const uint8_t* bytes = r.Bytes(art)) m.art.assign(bytes, bytes + art);
}

template <class T>
DecodeError DecodeAs(const uint8_t* body, size_t size, Message& message) {
  Reader r(body, size);
  T m;
  DecodeFields(r, m);
  const DecodeError error = r.Finish();
  // The caller's message is replaced only when the whole body was good, leftover bytes included;
  // on an error it keeps its old value.
  if (error == DecodeError::kNone) message = std::move(m);
  return error;
}

// Replies have a bound of their own because they can carry art.
size_t MaxBody(MessageType type) {
  return type == MessageType::kReply ? kMaxReplyBodyBytes : kMaxControlBodyBytes;
}

}  // namespace

const char* DecodeErrorName(DecodeError error) {
  switch (error) {
    case DecodeError::kNone:
      return "no error";
    case DecodeError::kUnknownType:
      return "unknown message type";
    case DecodeError::kTooLarge:
      return "message too large";
    case DecodeError::kTruncated:
      return "message cut short";
    case DecodeError::kTrailing:
      return "bytes after the message";
    case DecodeError::kBadMagic:
      return "not a carvox-bridge greeting";
    case DecodeError::kBadText:
      return "malformed text";
    case DecodeError::kTooMany:
      return "too many players";
    case DecodeError::kBadValue:
      return "value out of range";
  }
  // Reached only by a value that is none of the enumerators above.
  return "unknown error";
}

// bytes must hold a whole header: the body's length in four bytes, lowest first, then the type.
// The length does not count the header itself.
DecodeError ParseHeader(const uint8_t* bytes, FrameHeader& header) {
  const uint32_t length = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) |
                          (static_cast<uint32_t>(bytes[3]) << 24);
  const uint8_t type = bytes[4];
  // The type is settled first because the length limit depends on it. An unknown type leaves
  // header untouched.
  if (type < static_cast<uint8_t>(MessageType::kHello) ||
      type > static_cast<uint8_t>(MessageType::kReply))
    return DecodeError::kUnknownType;
  header.type = static_cast<MessageType>(type);
  header.length = length;
  if (length > MaxBody(header.type)) return DecodeError::kTooLarge;
  return DecodeError::kNone;
}

DecodeError DecodeBody(MessageType type, const uint8_t* body, size_t size, Message& message) {
  // Repeats ParseHeader's limit for callers that bring a body without having parsed a header.
  if (size > MaxBody(type)) return DecodeError::kTooLarge;
  switch (type) {
    case MessageType::kHello:
      return DecodeAs<Hello>(body, size, message);
    case MessageType::kWelcome:
      return DecodeAs<Welcome>(body, size, message);
    case MessageType::kRefused:
      return DecodeAs<Refused>(body, size, message);
    case MessageType::kState:
      return DecodeAs<State>(body, size, message);
    case MessageType::kNotice:
      return DecodeAs<Notice>(body, size, message);
    case MessageType::kRequest:
      return DecodeAs<Request>(body, size, message);
    case MessageType::kReply:
      return DecodeAs<Reply>(body, size, message);
  }
  return DecodeError::kUnknownType;
}

std::vector<uint8_t> EncodeFrame(const Message& message) {
  Writer w;
  // Holds the header's place, since the length is known only once the body is written. A Welcome
  // has 2 + 4 bytes of body, so its header then starts 06 00 00 00.
  for (size_t i = 0; i < kHeaderBytes; ++i) w.U8(0);
  std::visit([&](const auto& m) { EncodeBody(w, m); }, message);
  std::vector<uint8_t>& out = w.out();
  const uint32_t length = static_cast<uint32_t>(out.size() - kHeaderBytes);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
  out[4] = static_cast<uint8_t>(TypeOf(message));
  // out is a reference into the writer, so without the move the whole frame would be copied.
  return std::move(out);
}

// Delivers at most one message per call and reports in used how much it consumed; the caller
// passes the rest in again. False means either that more bytes are needed or that error_ is set.
bool FrameReader::Take(const uint8_t* data, size_t size, size_t& used, Message& message) {
  used = 0;
  // An error is final: after a bad frame there is no telling where the next one starts.
  if (error_ != DecodeError::kNone) return false;
  // Bytes may arrive in pieces of any size. header_size_ stays at kHeaderBytes while a body is
  // incomplete, so later calls skip this loop and go on with the body.
  while (header_size_ < kHeaderBytes) {
    if (used == size) return false;
    header_[header_size_++] = data[used++];
    if (header_size_ == kHeaderBytes) {
      error_ = ParseHeader(header_, frame_);
      if (error_ != DecodeError::kNone) return false;
      body_.clear();
      // Reserved as the bytes come, never from the peer's word alone.
      body_.reserve(std::min<size_t>(frame_.length, 64u << 10));
    }
  }
  // Takes no byte past this frame: with length 6, 2 bytes held and 10 on offer, it takes 4 and
  // leaves 6. A frame of length 0 takes none and is complete at once.
  const size_t want = std::min<size_t>(frame_.length - body_.size(), size - used);
  body_.insert(body_.end(), data + used, data + used + want);
  used += want;
  if (body_.size() < frame_.length) return false;
  // Makes the next call start on a new header.
  header_size_ = 0;
  error_ = DecodeBody(frame_.type, body_.data(), body_.size(), message);
  body_.clear();
  // Asks for the memory back, so one large reply does not keep its buffer for the rest of the
  // connection.
  body_.shrink_to_fit();
  return error_ == DecodeError::kNone;
}

std::string TokenToHex(const Token& token) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : token) {
    // High half first: 0xA7 becomes "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Takes exactly what TokenToHex writes; upper-case digits are refused.
bool TokenFromHex(std::string_view text, Token& token) {
  if (text.size() != 2 * kTokenBytes) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < kTokenBytes; ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    // The bytes before the bad digit are already stored, so token is usable only when the result
    // is true.
    if (high < 0 || low < 0) return false;
    token[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

bool TokensEqual(const Token& a, const Token& b) {
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile uint8_t difference = 0;
  // Collects the differing bits of all bytes, so the time taken does not tell how many leading
  // bytes matched.
  for (size_t i = 0; i < kTokenBytes; ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace carvox::bridge_channel
