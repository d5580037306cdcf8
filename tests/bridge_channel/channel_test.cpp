// The channel codec: every message survives the trip, the fixed greeting keeps its bytes, and
// untrusted frames are refused by their bounds before a body byte is trusted. Test thread.
#include "bridge_channel/channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace carvox::bridge_channel {
namespace {

// The fields agree with each other because the decoder checks them: kPlayerHasArt needs a nonzero
// art_serial. The texts hold characters of two, three and four UTF-8 bytes ("é", "♭", "𝄞"), and
// identity differs from app_id, so a codec that mixed up the two would fail.
Player SomePlayer(uint32_t id) {
  Player p;
  p.id = id;
  p.pid = 4242 + id;
  p.status = PlayerStatus::kPlaying;
  p.flags = kPlayerHasArt | kPlayerHasMixer | kPlayerCanPlay | kPlayerCanPause | kPlayerCanNext;
  p.app_id = "mpv";
  p.identity = "VLC media player";
  p.title = "Nocturne in Ré ♭";
  p.artist = "Ensemble 𝄞";
  p.album = "Night";
  p.length_us = 240'000'000;
  p.position_us = 12'345'678;
  p.rate = 1.0;
  p.read_at_unix_us = 1'798'000'000'000'000;
  p.art_serial = 7;
  return p;
}

State SomeState() {
  State s;
  s.flags = kDesktopHasBus | kDesktopHasMixer;
  s.players = {SomePlayer(1), SomePlayer(2)};
  s.players[1].status = PlayerStatus::kPaused;
  s.players[1].flags = 0;
  // Cleared together with the flags: a serial without kPlayerHasArt is refused as kBadValue, and
  // SomeState could then no longer be decoded.
  s.players[1].art_serial = 0;
  s.players[1].rate = 0.5;
  s.players[1].identity = "";
  // Must be the id of a listed player, not an index; the decoder refuses a current player that is
  // not in the list.
  s.current_player = 2;
  return s;
}

// Decodes one whole frame as the module would: header, then body.
DecodeError DecodeFrame(const std::vector<uint8_t>& frame, Message& message) {
  // ParseHeader takes a bare pointer and no size, so a frame shorter than a header has to be
  // stopped here.
  if (frame.size() < kHeaderBytes) return DecodeError::kTruncated;
  FrameHeader header;
  if (DecodeError e = ParseHeader(frame.data(), header); e != DecodeError::kNone) return e;
  // The length must match exactly: a frame with bytes left over also gives kTruncated here, not
  // kTrailing, which only DecodeBody reports.
  if (header.length != frame.size() - kHeaderBytes) return DecodeError::kTruncated;
  return DecodeBody(header.type, frame.data() + kHeaderBytes, header.length, message);
}

TEST(BridgeChannel, EveryMessageSurvivesTheTrip) {
  Hello hello;
  // Gives the token bytes 0xF0 to 0xFF, all different and all with the top bit set, so a swapped,
  // lost or sign-extended byte would show.
  for (size_t i = 0; i < kTokenBytes; ++i) hello.token[i] = static_cast<uint8_t>(0xF0 + i);
  hello.bridge_version = "0.7";
  Reply art;
  art.id = 9;
  art.kind = RequestKind::kFetchArt;
  // The zero and the 0xFF would end or spoil a text; art has to travel as counted raw bytes.
  art.art = {0x89, 'P', 'N', 'G', 0, 0xFF};
  Reply volume;
  volume.id = 10;
  volume.kind = RequestKind::kSetVolume;
  volume.level = 1.5f;  // an amplified stream reads back over 1
  Reply refused_play;
  refused_play.id = 11;
  // The top bit is set, so the code survives only if all 32 bits are carried.
  refused_play.code = 0x80070490;
  const Message cases[] = {
      hello,
      Welcome{kProtocolVersion, 31337},
      Refused{RefusedReason::kVersion, kProtocolVersion, "this module speaks version 1"},
      SomeState(),
      State{},
      Notice{"no session bus"},
      Request{5, RequestKind::kSetVolume, 2, 0.25f, 0},
      Request{6, RequestKind::kFetchArt, 1, 0.0f, 7},
      art,
      volume,
      refused_play,
  };
  // Comparing whole variants also checks the message type, not just its fields. The trace prints
  // the variant index because the cases have no names.
  for (const Message& sent : cases) {
    SCOPED_TRACE(testing::Message() << "message type index " << sent.index());
    Message got;
    ASSERT_EQ(DecodeFrame(EncodeFrame(sent), got), DecodeError::kNone);
    EXPECT_TRUE(got == sent);
  }
}

// An older or newer bridge must still be told apart by its greeting, so its bytes never change.
TEST(BridgeChannel, GreetingKeepsItsBytes) {
  Hello hello;
  hello.version = 3;
  hello.token.fill(0xAB);
  hello.bridge_version = "9";
  const std::vector<uint8_t> frame = EncodeFrame(hello);
  // The body length 25 is 4 magic bytes + 2 of version + 16 of token + 2 of text length + 1 of
  // text. It is stored low byte first in four bytes, and the type byte 1 ends the header. The
  // version 3 and the text length 1 are also low byte first.
  std::vector<uint8_t> expected = {25, 0, 0, 0, 1, 'C', 'V', 'X', 'B', 3, 0};
  expected.insert(expected.end(), kTokenBytes, 0xAB);
  expected.insert(expected.end(), {1, 0, '9'});
  EXPECT_EQ(frame, expected);

  Message got;
  ASSERT_EQ(DecodeFrame(frame, got), DecodeError::kNone);
  EXPECT_EQ(std::get<Hello>(got).version, 3);  // a version we do not speak still decodes
}

// Only ParseHeader runs and no body exists, so each verdict must come from the five header bytes
// alone. Bounds are inclusive and depend on the type: a length that a reply may have is too large
// for a hello.
TEST(BridgeChannel, HeaderRefusesBeforeTheBody) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    DecodeError expected;
  };
  const uint32_t control = kMaxControlBodyBytes, reply = kMaxReplyBodyBytes;
  auto header = [](uint32_t length, uint8_t type) {
    // The wire layout of a header: the length low byte first, then the type. Length 4 with type 8
    // gives 04 00 00 00 08.
    return std::vector<uint8_t>{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 24), type};
  };
  const Case cases[] = {
      {"type zero", header(4, 0), DecodeError::kUnknownType},
      {"type past the last", header(4, 8), DecodeError::kUnknownType},
      {"state at its bound", header(control, 4), DecodeError::kNone},
      {"state over its bound", header(control + 1, 4), DecodeError::kTooLarge},
      {"hello claiming art's size", header(reply, 1), DecodeError::kTooLarge},
      {"reply at its bound", header(reply, 7), DecodeError::kNone},
      {"reply over its bound", header(reply + 1, 7), DecodeError::kTooLarge},
      {"four gigabytes", header(0xFFFFFFFF, 7), DecodeError::kTooLarge},
  };
  for (const Case& c : cases) {
    FrameHeader parsed;
    EXPECT_EQ(ParseHeader(c.header.data(), parsed), c.expected) << c.name;
  }
}

// Builds a body by hand, so a test can say what the encoder never would.
struct Body {
  std::vector<uint8_t> bytes;
  // The comma operator appends first and then yields *this, so calls chain in wire order.
  Body& U8(uint8_t v) { return bytes.push_back(v), *this; }
  // Low byte first, and the wider writers build on this: U32 sends its low half first, so
  // 0x12345678 becomes 78 56 34 12.
  Body& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Body& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // The high half is shifted as unsigned, so a negative value keeps its two's complement bits: -2
  // becomes FE and seven FF bytes.
  Body& I64(int64_t v) {
    return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  }
  // Copies the bit pattern rather than converting the value, so an infinity reaches the decoder
  // unchanged. F64 does the same for NaN.
  Body& F32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return U32(u);
  }
  Body& F64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return U32(static_cast<uint32_t>(u)).U32(static_cast<uint32_t>(u >> 32));
  }
  // Writes a 16-bit byte count and then the bytes, unchecked, so a test can send broken UTF-8 or
  // an inner NUL: "ok" becomes 02 00 6F 6B. A text over 65535 bytes would get a wrapped count.
  Body& Raw(std::string_view text) {
    return U16(static_cast<uint16_t>(text.size())),
           bytes.insert(bytes.end(), text.begin(), text.end()), *this;
  }
};

// One player with the fields the case changes.
Body PlayerBody(uint32_t id, std::string_view title, uint8_t status = 4, uint8_t flags = 0,
                int64_t length = 1000, double rate = 1.0, uint32_t art_serial = 0,
                std::string_view identity = "mpv") {
  Body b;
  // Fields have no tags, so this order must match the decoder's. The defaults make a valid player,
  // so a case that changes one argument has one fault, and the expected error can only come from
  // that.
  b.U32(id).U32(99).U8(status).U8(flags).Raw("mpv").Raw(identity).Raw(title).Raw("").Raw("");
  b.I64(length).I64(0).F64(rate).I64(0).U32(art_serial);
  return b;
}

Body StateBody(uint32_t current, const std::vector<Body>& players, uint8_t flags = 1) {
  Body b;
  // Neither the current id nor the flags are checked here, and the count is simply cut to one
  // byte; the cases rely on that to build states that contradict themselves.
  b.U8(flags).U32(current).U8(static_cast<uint8_t>(players.size()));
  for (const Body& p : players) b.bytes.insert(b.bytes.end(), p.bytes.begin(), p.bytes.end());
  return b;
}

TEST(BridgeChannel, UntrustedStatesAreRefused) {
  struct Case {
    const char* name;
    Body body;
    DecodeError expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Body> seventeen(kMaxPlayers + 1, PlayerBody(1, "t"));
  // Gives the players distinct ids from 1 up. With the same id repeated, the state would also
  // break the rule on duplicates, and kTooMany would no longer be the only fitting answer.
  for (uint32_t i = 0; i < seventeen.size(); ++i) seventeen[i] = PlayerBody(i + 1, "t");
  const std::string longest(kMaxTextBytes, 'x');
  // The text cases each break one UTF-8 rule: C0 AF spells "/" in two bytes, ED A0 80 is U+D800,
  // F4 90 80 80 is U+110000, and E2 82 lacks its third byte. The NUL case passes an explicit
  // length of 3, since a plain literal would end at "a". Art flag and serial are tried both ways
  // round, as each needs the other.
  const Case cases[] = {
      {"well formed", StateBody(1, {PlayerBody(1, "ok")}), DecodeError::kNone},
      {"longest title", StateBody(1, {PlayerBody(1, longest)}), DecodeError::kNone},
      {"title over the bound", StateBody(1, {PlayerBody(1, longest + "x")}), DecodeError::kBadText},
      {"identity over the bound",
       StateBody(1, {PlayerBody(1, "t", 4, 0, 1000, 1.0, 0, longest + "x")}),
       DecodeError::kBadText},
      {"identity cut in a character",
       StateBody(1, {PlayerBody(1, "t", 4, 0, 1000, 1.0, 0, "VLC \xE2\x82")}),
       DecodeError::kBadText},
      {"overlong encoding", StateBody(1, {PlayerBody(1, "\xC0\xAF")}), DecodeError::kBadText},
      {"surrogate", StateBody(1, {PlayerBody(1, "\xED\xA0\x80")}), DecodeError::kBadText},
      {"past U+10FFFF", StateBody(1, {PlayerBody(1, "\xF4\x90\x80\x80")}), DecodeError::kBadText},
      {"cut character", StateBody(1, {PlayerBody(1, "ab\xE2\x82")}), DecodeError::kBadText},
      {"stray continuation", StateBody(1, {PlayerBody(1, "\x80")}), DecodeError::kBadText},
      {"NUL inside", StateBody(1, {PlayerBody(1, std::string("a\0b", 3))}), DecodeError::kBadText},
      {"too many players", StateBody(1, seventeen), DecodeError::kTooMany},
      {"player id 0", StateBody(0, {PlayerBody(0, "t")}), DecodeError::kBadValue},
      {"same id twice", StateBody(1, {PlayerBody(1, "a"), PlayerBody(1, "b")}),
       DecodeError::kBadValue},
      {"current not listed", StateBody(3, {PlayerBody(1, "a")}), DecodeError::kBadValue},
      {"status past paused", StateBody(1, {PlayerBody(1, "t", 6)}), DecodeError::kBadValue},
      {"unknown player flag", StateBody(1, {PlayerBody(1, "t", 4, 64)}), DecodeError::kBadValue},
      {"art flag without serial", StateBody(1, {PlayerBody(1, "t", 4, kPlayerHasArt)}),
       DecodeError::kBadValue},
      {"serial without art flag", StateBody(1, {PlayerBody(1, "t", 4, 0, 1000, 1.0, 5)}),
       DecodeError::kBadValue},
      {"negative length", StateBody(1, {PlayerBody(1, "t", 4, 0, -2)}), DecodeError::kBadValue},
      {"NaN rate", StateBody(1, {PlayerBody(1, "t", 4, 0, 1000, nan)}), DecodeError::kBadValue},
      {"absurd rate", StateBody(1, {PlayerBody(1, "t", 4, 0, 1000, 1e9)}), DecodeError::kBadValue},
      {"unknown desktop flag", StateBody(0, {}, 4), DecodeError::kBadValue},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(DecodeBody(MessageType::kState, c.body.bytes.data(), c.body.bytes.size(), m),
              c.expected)
        << c.name;
  }
  // Every proper prefix of a good state is cut short, and a byte more is left over.
  const Body good = StateBody(1, {PlayerBody(1, "abc")});
  // Starts at size 0, so an empty body counts as cut short too. No prefix may report another
  // error, such as kBadValue for a player list that has not fully arrived.
  for (size_t size = 0; size < good.bytes.size(); ++size) {
    Message m;
    EXPECT_EQ(DecodeBody(MessageType::kState, good.bytes.data(), size, m), DecodeError::kTruncated)
        << size;
  }
  Body longer = good;
  // One spare zero byte after a complete state: the decoder must account for the whole body, not
  // stop at the last field it knows.
  longer.U8(0);
  Message m;
  EXPECT_EQ(DecodeBody(MessageType::kState, longer.bytes.data(), longer.bytes.size(), m),
            DecodeError::kTrailing);
}

TEST(BridgeChannel, UntrustedRequestsRepliesAndGreetingsAreRefused) {
  struct Case {
    const char* name;
    MessageType type;
    Body body;
    DecodeError expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  Body art_claim;
  // Claims one byte more than art may have and carries none. The answer has to be kTooLarge and
  // not kTruncated, so the claimed size is held against the bound before the bytes present are
  // counted.
  art_claim.U32(1).U8(8).U32(0).U8(0).F32(0).U32(kMaxArtBytes + 1);
  Body art_short;
  // Claims 10 art bytes and carries 2; the claim is within the bound, so only the missing bytes
  // are wrong.
  art_short.U32(1).U8(8).U32(0).U8(0).F32(0).U32(10).U8(1).U8(2);
  Body art_on_play;
  // The single art byte is present and counted correctly; the fault is that a reply of kind 1
  // carries art at all.
  art_on_play.U32(1).U8(1).U32(0).U8(1).F32(0).U32(1).U8(0);
  Body bad_magic;
  // The version, the full token and the text that follow are well formed, which leaves the magic
  // as the only fault.
  bad_magic.U32(0x12345678).U16(1);
  bad_magic.bytes.insert(bad_magic.bytes.end(), kTokenBytes, 0);
  bad_magic.Raw("1");
  Body short_token;
  // The right magic, but only one token byte.
  short_token.U32(kMagic).U16(1).U8(0);
  // Kinds 0 and 9 lie just outside the accepted range; kind 8 is used above for the art replies.
  // Levels must be finite and not negative, and the accepted byte must be 0 or 1.
  const Case cases[] = {
      {"request id 0", MessageType::kRequest, Body().U32(0).U8(1).U32(1).F32(0).U32(0),
       DecodeError::kBadValue},
      {"request kind 0", MessageType::kRequest, Body().U32(1).U8(0).U32(1).F32(0).U32(0),
       DecodeError::kBadValue},
      {"request kind 9", MessageType::kRequest, Body().U32(1).U8(9).U32(1).F32(0).U32(0),
       DecodeError::kBadValue},
      {"negative level", MessageType::kRequest, Body().U32(1).U8(7).U32(1).F32(-0.5f).U32(0),
       DecodeError::kBadValue},
      {"infinite level", MessageType::kReply, Body().U32(1).U8(6).U32(0).U8(0).F32(inf).U32(0),
       DecodeError::kBadValue},
      {"accepted 2", MessageType::kReply, Body().U32(1).U8(1).U32(0).U8(2).F32(0).U32(0),
       DecodeError::kBadValue},
      {"art over 8 MiB", MessageType::kReply, art_claim, DecodeError::kTooLarge},
      {"art shorter than said", MessageType::kReply, art_short, DecodeError::kTruncated},
      {"art on a play reply", MessageType::kReply, art_on_play, DecodeError::kBadValue},
      {"greeting of another program", MessageType::kHello, bad_magic, DecodeError::kBadMagic},
      {"greeting cut in the token", MessageType::kHello, short_token, DecodeError::kTruncated},
      {"refusal reason 0", MessageType::kRefused, Body().U8(0).U16(1).Raw(""),
       DecodeError::kBadValue},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(DecodeBody(c.type, c.body.bytes.data(), c.body.bytes.size(), m), c.expected)
        << c.name;
  }
}

// What the encoder sends always decodes: long or broken texts are cut at a character, players
// past the bound are left out.
TEST(BridgeChannel, EncoderSendsOnlyWhatDecodes) {
  State s;
  s.flags = kDesktopHasBus;
  for (uint32_t i = 1; i <= kMaxPlayers + 4; ++i) s.players.push_back(SomePlayer(i));
  // Names a player that survives the cut to kMaxPlayers; the decoder refuses a current player
  // missing from the list.
  s.current_player = 1;
  // With the two bytes of "é" the title is one byte over the bound. Cutting at the bound would
  // leave half a character, so the whole "é" must go and kMaxTextBytes - 1 letters remain.
  std::string title(kMaxTextBytes - 1, 'a');
  title += "é";  // two bytes: the last one would pass the bound
  s.players[0].title = title;
  // A bad byte ends the text: "ok" is kept, and the valid "rest" after it is dropped too.
  s.players[1].title = "ok\xFFrest";
  s.players[2].title = std::string("a\0b", 3);

  Message got;
  ASSERT_EQ(DecodeFrame(EncodeFrame(s), got), DecodeError::kNone);
  const State& back = std::get<State>(got);
  ASSERT_EQ(back.players.size(), kMaxPlayers);
  EXPECT_EQ(back.players[0].title, std::string(kMaxTextBytes - 1, 'a'));
  EXPECT_EQ(back.players[1].title, "ok");
  EXPECT_EQ(back.players[2].title, "a");
  // A player with nothing to repair must come through unchanged beside the repaired ones.
  EXPECT_EQ(back.players[3], s.players[3]);
}

// The frame bound holds the largest State the encoder can make: every player, every text full
// of the longest characters.
TEST(BridgeChannel, TheFullestStateFitsItsFrame) {
  State s;
  s.flags = kDesktopHasBus | kDesktopHasMixer;
  std::string full;
  while (full.size() + 4 <= kMaxTextBytes) full += "\xF0\x9D\x84\x9E";  // U+1D11E
  for (uint32_t i = 1; i <= kMaxPlayers; ++i) {
    Player p = SomePlayer(i);
    // All five texts of a player are filled at once. If kMaxPlayers or kMaxTextBytes grows, or a
    // player gains a field, and kMaxControlBodyBytes does not keep up, the decode below fails with
    // kTooLarge.
    p.app_id = p.identity = p.title = p.artist = p.album = full;
    s.players.push_back(p);
  }
  s.current_player = 1;
  const std::vector<uint8_t> frame = EncodeFrame(s);
  Message got;
  ASSERT_EQ(DecodeFrame(frame, got), DecodeError::kNone) << frame.size() << " bytes";
  // Equality shows that the encoder did not make the state fit by cutting texts or dropping
  // players.
  EXPECT_TRUE(std::get<State>(got) == s);
}

TEST(BridgeChannel, ReaderTakesAStreamInAnyPieces) {
  std::vector<uint8_t> stream;
  const Message sent[] = {Notice{"one"}, SomeState(), Request{1, RequestKind::kNext, 2, 0, 0}};
  for (const Message& m : sent) {
    std::vector<uint8_t> frame = EncodeFrame(m);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Pieces of 1 and 3 bytes split the five-byte header, 7 bytes hold a header and the start of a
  // body, and the whole stream puts three frames into one piece.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Message> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t end = std::min(stream.size(), at + piece);
      size_t offset = at;
      // Take hands over at most one message a call and reports in used how far it read, so the
      // rest of the piece has to be offered again.
      while (offset < end) {
        size_t used = 0;
        Message m;
        if (reader.Take(stream.data() + offset, end - offset, used, m)) got.push_back(m);
        // Take also returns false when it merely needs more bytes; only error() tells that apart
        // from a broken stream.
        ASSERT_EQ(reader.error(), DecodeError::kNone);
        // Without progress the loop would never end.
        ASSERT_GT(used, 0u);
        offset += used;
      }
    }
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == sent[i]) << i;
  }
}

TEST(BridgeChannel, ReaderStaysBrokenAfterABadFrame) {
  // The header is complete and claims a one-byte body, so only the type 99 is wrong. A good frame
  // follows directly, and the reader must not skip ahead to it.
  std::vector<uint8_t> stream = {1, 0, 0, 0, 99, 0};  // unknown type
  std::vector<uint8_t> good = EncodeFrame(Notice{"after"});
  stream.insert(stream.end(), good.begin(), good.end());
  FrameReader reader;
  size_t used = 0;
  Message m;
  EXPECT_FALSE(reader.Take(stream.data(), stream.size(), used, m));
  EXPECT_EQ(reader.error(), DecodeError::kUnknownType);
  // Even a good frame offered from its first byte is refused, so a connection that goes on needs a
  // new FrameReader.
  EXPECT_FALSE(reader.Take(good.data(), good.size(), used, m));
  // A broken reader consumes nothing. A caller that loops until its bytes are used up must check
  // error(), or it will spin.
  EXPECT_EQ(used, 0u);
  EXPECT_STRNE(DecodeErrorName(reader.error()), DecodeErrorName(DecodeError::kNone));
}

TEST(BridgeChannel, TokensAsTheEnvironmentCarriesThem) {
  Token token;
  // Multiplying by 17 doubles the hex digit: byte 1 is 0x11 and byte 15 is 255, or 0xff, the
  // largest that fits.
  for (size_t i = 0; i < kTokenBytes; ++i) token[i] = static_cast<uint8_t>(i * 17);
  const std::string hex = TokenToHex(token);
  EXPECT_EQ(hex, "00112233445566778899aabbccddeeff");
  Token back{};
  ASSERT_TRUE(TokenFromHex(hex, back));
  EXPECT_TRUE(TokensEqual(back, token));

  // In order: empty, 31 digits, 33 digits, capitals, and a space in a string of the right length.
  // Only exactly 32 lowercase hex digits are accepted.
  for (const char* bad :
       {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
        "00112233445566778899AABBCCDDEEFF", "0011223344556677889 aabbccddeeff"}) {
    Token t{};
    EXPECT_FALSE(TokenFromHex(bad, t)) << bad;
  }
  // Flips one bit in one byte at a time, on a fresh copy each round, so a comparison that skipped
  // any position, the last one included, would fail.
  for (size_t i = 0; i < kTokenBytes; ++i) {
    Token other = token;
    other[i] ^= 0x01;
    EXPECT_FALSE(TokensEqual(other, token)) << i;
  }
}

}  // namespace
}  // namespace carvox::bridge_channel
