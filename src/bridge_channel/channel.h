// The channel between the module and carvox-bridge: its messages and their byte codec.
// Plain C++, no OS header: the module (both builds) and the bridge share it. Any thread.
//
// The module listens on 127.0.0.1, starts the bridge with the port and a 128-bit token in its
// environment, and the bridge connects back. Over that one TCP connection both sides send
// frames:
//
//   frame   = length:u32  type:u8  body[length]      (integers little-endian)
//   text    = size:u16  UTF-8 bytes (valid UTF-8, no NUL, at most kMaxTextBytes)
//
// The frame header and the Hello body never change, so that any two versions can tell each
// other apart; everything else belongs to the protocol version the Hello names.
//
//   bridge -> module  Hello    magic:u32 "CVXB", version:u16, token:16 bytes, bridge version:text
//   module -> bridge  Welcome  version:u16, game pid:u32 (the module's Linux process, 0 unknown)
//   module -> bridge  Refused  reason:u8, version:u16 (the module's), text; then it closes
//   bridge -> module  State    the whole desktop, sent after the Welcome and again on every
//                              change: flags:u8 (bus, mixer), current player:u32 (0 none),
//                              count:u8, then count players (see Player)
//   bridge -> module  Notice   text: a line the bridge wants in the module's log
//   module -> bridge  Request  id:u32 (not 0), kind:u8, player:u32, level:f32, art serial:u32
//   bridge -> module  Reply    id:u32, kind:u8, code:u32 (0 done, else a Windows error code),
//                              accepted:u8, level:f32, art size:u32, art bytes
//
// A reply answers one request by its id; the bridge answers every request it reads, in any
// order. Art is asked for by the serial the player's state gave it, so bytes of an older cover
// are never taken for the current one. Every length and count is bounded below; a frame over
// its type's bound, an unknown type, a value out of range or a byte left over breaks the
// stream, and the reader then closes the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace carvox::bridge_channel {

inline constexpr uint32_t kMagic = 0x42585643;  // "CVXB" as bytes on the wire
inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr size_t kTokenBytes = 16;
inline constexpr size_t kHeaderBytes = 5;
inline constexpr size_t kMaxTextBytes = 1024;
inline constexpr size_t kMaxPlayers = 16;
inline constexpr size_t kMaxArtBytes = 8u << 20;
// A Player's rate lies within ±kMaxRate; the bridge sends 1 for a player's rate outside it.
inline constexpr double kMaxRate = 100.0;
// Every frame but a Reply; a State of kMaxPlayers players with every text full fits.
inline constexpr size_t kMaxControlBodyBytes = 112u << 10;
inline constexpr size_t kMaxReplyBodyBytes = kMaxArtBytes + 64;

// The environment variables the module starts the bridge with.
inline constexpr char kPortVariable[] = "CARVOX_BRIDGE_PORT";
inline constexpr char kTokenVariable[] = "CARVOX_BRIDGE_TOKEN";  // 32 lowercase hex digits

using Token = std::array<uint8_t, kTokenBytes>;

enum class MessageType : uint8_t {
  kHello = 1,
  kWelcome = 2,
  kRefused = 3,
  kState = 4,
  kNotice = 5,
  kRequest = 6,
  kReply = 7,
};

struct Hello {
  uint16_t version = kProtocolVersion;
  Token token{};
  std::string bridge_version;
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  uint16_t version = kProtocolVersion;
  uint32_t game_pid = 0;
  bool operator==(const Welcome&) const = default;
};

enum class RefusedReason : uint8_t { kToken = 1, kVersion = 2, kBadMessage = 3 };

struct Refused {
  RefusedReason reason = RefusedReason::kBadMessage;
  uint16_t version = kProtocolVersion;
  std::string text;
  bool operator==(const Refused&) const = default;
};

// A player's status, numbered as the module's seam numbers playback status.
enum class PlayerStatus : uint8_t {
  kClosed = 0,
  kOpened = 1,
  kChanging = 2,
  kStopped = 3,
  kPlaying = 4,
  kPaused = 5,
};

inline constexpr uint8_t kPlayerHasArt = 1;
inline constexpr uint8_t kPlayerHasMixer = 2;  // at least one of its streams is in the mixer
inline constexpr uint8_t kPlayerCanPlay = 4;
inline constexpr uint8_t kPlayerCanPause = 8;
inline constexpr uint8_t kPlayerCanNext = 16;
inline constexpr uint8_t kPlayerCanPrevious = 32;
inline constexpr uint8_t kPlayerFlagsMask = 63;

// Player: id:u32 (not 0, unique in the State, kept while the player lives), pid:u32,
// status:u8, flags:u8, app id:text, identity:text, title:text, artist:text, album:text,
// length:i64 µs (-1 unknown), position:i64 µs (-1 unknown), rate:f64, read at:i64 (µs since
// 1970-01-01 UTC, when the position was read), art serial:u32 (0 when it has no art).
struct Player {
  uint32_t id = 0;
  uint32_t pid = 0;
  PlayerStatus status = PlayerStatus::kStopped;
  uint8_t flags = 0;
  std::string app_id;    // its desktop entry, e.g. "mpv", "spotify", "firefox"
  std::string identity;  // its MPRIS Identity, e.g. "VLC media player"; "" when it gave none
  std::string title;
  std::string artist;
  std::string album;
  int64_t length_us = -1;
  int64_t position_us = -1;
  double rate = 1.0;
  int64_t read_at_unix_us = 0;
  uint32_t art_serial = 0;
  bool operator==(const Player&) const = default;
};

inline constexpr uint8_t kDesktopHasBus = 1;
inline constexpr uint8_t kDesktopHasMixer = 2;
inline constexpr uint8_t kDesktopFlagsMask = 3;

struct State {
  uint8_t flags = 0;
  uint32_t current_player = 0;  // 0, or the id of one of players
  std::vector<Player> players;
  bool operator==(const State&) const = default;
};

struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};

enum class RequestKind : uint8_t {
  kPlay = 1,
  kPause = 2,
  kToggle = 3,
  kNext = 4,
  kPrevious = 5,
  kGetVolume = 6,
  kSetVolume = 7,  // level 0..1; the reply carries the level read back
  kFetchArt = 8,
};

struct Request {
  uint32_t id = 0;
  RequestKind kind = RequestKind::kPlay;
  uint32_t player = 0;
  float level = 0.0f;
  uint32_t art_serial = 0;
  bool operator==(const Request&) const = default;
};

// A Reply's code: 0, or the failure as the module's seam numbers it (an HRESULT), so that the
// module raises it unchanged.
inline constexpr uint32_t kReplyDone = 0;
inline constexpr uint32_t kReplyFailed = 0x80004005;    // E_FAIL: the player or mixer said no
inline constexpr uint32_t kReplyNotFound = 0x80070490;  // ERROR_NOT_FOUND: no such player,
                                                        // stream or art serial
inline constexpr uint32_t kReplyTimedOut = 0x800705B4;  // ERROR_TIMEOUT: no answer in time
inline constexpr uint32_t kReplyBusy = 0x800700AA;      // ERROR_BUSY: too many requests at once

struct Reply {
  uint32_t id = 0;
  RequestKind kind = RequestKind::kPlay;
  uint32_t code = 0;
  bool accepted = false;  // the player took the transport request
  float level = 0.0f;     // volume replies: 0..kMaxLevel
  std::vector<uint8_t> art;
  bool operator==(const Reply&) const = default;
};

// A mixer level may pass 1.0 (a server's amplification); the module clamps it.
inline constexpr float kMaxLevel = 10.0f;

using Message = std::variant<Hello, Welcome, Refused, State, Notice, Request, Reply>;

enum class DecodeError : uint8_t {
  kNone = 0,
  kUnknownType,
  kTooLarge,   // a frame over its type's bound
  kTruncated,  // a body shorter than its fields
  kTrailing,   // bytes after the last field
  kBadMagic,
  kBadText,   // over the bound, not UTF-8, or holding a NUL
  kTooMany,   // more players than kMaxPlayers
  kBadValue,  // an enum, flag, id or number out of range
};

// A short English name of the error, for log lines.
const char* DecodeErrorName(DecodeError error);

struct FrameHeader {
  MessageType type = MessageType::kHello;
  uint32_t length = 0;
};

// The header of a frame (kHeaderBytes bytes): kUnknownType or kTooLarge before a body byte is
// read, so no bound is ever trusted from the peer.
DecodeError ParseHeader(const uint8_t* bytes, FrameHeader& header);

// One frame's body as its header typed it.
DecodeError DecodeBody(MessageType type, const uint8_t* body, size_t size, Message& message);

// The whole frame, header included. Texts over their bound are cut at a character boundary,
// counts over theirs (players, art) are cut, so that what is sent always decodes.
std::vector<uint8_t> EncodeFrame(const Message& message);

// Takes the bytes of a stream as they come and hands out whole messages. After the first
// error it stays broken and takes nothing more. It holds at most one frame.
class FrameReader {
 public:
  // Consumes bytes up to the end of one message; `used` tells how many. True once a message
  // is complete in `message`; false when more bytes are needed or the stream is broken.
  bool Take(const uint8_t* data, size_t size, size_t& used, Message& message);
  DecodeError error() const { return error_; }

 private:
  DecodeError error_ = DecodeError::kNone;
  uint8_t header_[kHeaderBytes] = {};
  size_t header_size_ = 0;
  FrameHeader frame_;
  std::vector<uint8_t> body_;
};

// Tokens as the environment carries them.
std::string TokenToHex(const Token& token);
bool TokenFromHex(std::string_view text, Token& token);
// Compares in time that depends on the size only, so the peer learns nothing from how long
// a refusal takes.
bool TokensEqual(const Token& a, const Token& b);

}  // namespace carvox::bridge_channel
