// The MPRIS value readers against what a player may send: messages built with libdbus's own
// calls (no bus), each value of the wrong type or out of the channel's range, and the State
// made of such a player still decoding in the module's decoder. The test's thread.
#include "mpris_values.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bridge_channel/channel.h"
#include "desktop.h"
#include "mpris.h"
#include "mpris_player.h"

namespace carvox::bridge {
namespace {

namespace channel = carvox::bridge_channel;

// A variant's signature and how to append its value.
struct Value {
  // Must describe exactly what `append` writes, because AppendEntries opens the variant with it.
  // Only the pointer is kept, so it has to be a string that outlives the Value, such as a literal.
  const char* signature;
  std::function<void(DBusMessageIter*)> append;
};

// `type`, `signature` and T must agree: libdbus reads the raw bytes behind the pointer as the C
// type that belongs to `type`. A boolean therefore needs dbus_bool_t, which is four bytes, and not
// bool. The value is captured by copy, so the Value may outlive this call.
template <class T>
Value Basic(int type, const char* signature, T v) {
  return {signature, [type, v](DBusMessageIter* it) {
            T copy = v;
            dbus_message_iter_append_basic(it, type, &copy);
          }};
}
Value Double(double v) {
  return Basic(DBUS_TYPE_DOUBLE, "d", v);
}
Value Int64(dbus_int64_t v) {
  return Basic(DBUS_TYPE_INT64, "x", v);
}
Value Uint64(dbus_uint64_t v) {
  return Basic(DBUS_TYPE_UINT64, "t", v);
}
Value Int32(dbus_int32_t v) {
  return Basic(DBUS_TYPE_INT32, "i", v);
}
// Not made with Basic, which would keep only a char pointer: the lambda owns a std::string, so a
// temporary such as "x" + long_accents is still there when the message is built.
Value Text(const std::string& v) {
  return {"s", [v](DBusMessageIter* it) {
            const char* text = v.c_str();
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &text);
          }};
}
// Keeps the bare pointer, so `v` must outlive the Value; the one caller passes a literal.
Value Path(const char* v) {
  return Basic(DBUS_TYPE_OBJECT_PATH, "o", v);
}
// An empty list still gives a valid empty "as" array, and empty strings inside the list are kept
// as elements.
Value Texts(std::vector<std::string> v) {
  return {"as", [v](DBusMessageIter* it) {
            DBusMessageIter list;
            dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &list);
            for (const std::string& one : v) {
              const char* text = one.c_str();
              dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &text);
            }
            dbus_message_iter_close_container(it, &list);
          }};
}

using Entries = std::vector<std::pair<std::string, Value>>;

// Writes one complete a{sv}, so it serves both as the signal's argument and as the content of the
// Metadata variant. With no entries it writes an empty array, which keeps the message well formed.
void AppendEntries(DBusMessageIter* it, const Entries& entries) {
  DBusMessageIter dict;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const auto& [key, value] : entries) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* k = key.c_str();
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, value.signature, &variant);
    value.append(&variant);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(it, &dict);
}

// The Player properties as a PropertiesChanged carries them; `metadata` goes inside
// "Metadata" when not empty.
struct Properties {
  Entries player;
  Entries metadata;
};

// Builds the interface name and the changed properties, the two arguments Read steps through. The
// caller owns the message and must unref it.
DBusMessage* Signal(const Properties& properties) {
  DBusMessage* m = dbus_message_new_signal("/org/mpris/MediaPlayer2",
                                           "org.freedesktop.DBus.Properties", "PropertiesChanged");
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  const char* interface = "org.mpris.MediaPlayer2.Player";
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &interface);
  // A copy, so that Metadata can be added without touching the caller's table.
  Entries player = properties.player;
  // Without metadata the key is left out altogether, rather than sent as an empty dictionary, so a
  // case about Position or Rate carries nothing about the track. When present it comes last, after
  // the player's own properties.
  if (!properties.metadata.empty()) {
    Entries metadata = properties.metadata;
    player.push_back({"Metadata", {"a{sv}", [metadata](DBusMessageIter* variant) {
                                     AppendEntries(variant, metadata);
                                   }}});
  }
  AppendEntries(&it, player);
  return m;
}

// Reads the signal's properties into `p` as the client does.
PlayerChange Read(const Properties& properties, MprisPlayer& p) {
  DBusMessage* m = Signal(properties);
  DBusMessageIter it;
  EXPECT_TRUE(dbus_message_iter_init(m, &it));
  // Steps past the interface name, so the reader starts at the dictionary.
  dbus_message_iter_next(&it);
  const PlayerChange change = ReadPlayerProperties(&it, p, 1'800'000'000'000'000);
  dbus_message_unref(m);
  return change;
}

// A player as a previous answer left it, so that every fallback shows.
MprisPlayer Known() {
  MprisPlayer p;
  p.id = 3;
  p.names = {"org.mpris.MediaPlayer2.test"};
  p.ChooseBusName();
  p.ready = true;
  p.status = "Paused";
  p.title = "Before";
  // Length, position and rate differ from the -1, 0 and 1.0 that the tests expect for a bad value.
  // A field that was merely left alone would show 5000000, 7000000 or 2.0 and fail the comparison.
  p.length_us = 5'000'000;
  p.position_us = 7'000'000;
  p.rate = 2.0;
  return p;
}

// Tells whether the text ends on a whole character, by walking back over the trailing continuation
// bytes to their lead and comparing their number with what the lead calls for. "é" is C3 A9: cut
// after C3, the lead needs one byte and has none, so the answer is false. Only the last character
// is examined.
bool IsUtf8Cut(const std::string& text) {
  // No continuation byte may end it without its lead: the last character is whole.
  size_t i = text.size();
  int continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i, ++continuation;
  // No lead was found: an empty text is whole, one made of nothing but continuation bytes is not.
  if (i == 0) return continuation == 0;
  const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  // The lead's range gives the bytes that must follow: none for ASCII, one below E0, two below F0,
  // three from there on.
  const int needed = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  return continuation == needed;
}

TEST(MprisValues, EachValueIsCheckedWhereItIsRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::string long_accents;
  // 6000 bytes, well past the 1024 that the title cases expect to be kept.
  for (int i = 0; i < 3000; ++i) long_accents += "é";
  // Joined in full with ", " these would make 599,998 bytes.
  const std::vector<std::string> many(100000, "Band");
  using Field = std::function<std::string(const MprisPlayer&)>;
  const Field length = [](const MprisPlayer& p) { return std::to_string(p.length_us); };
  const Field position = [](const MprisPlayer& p) { return std::to_string(p.position_us); };
  // std::to_string prints a double with six decimals, hence "1.000000" in the table.
  const Field rate = [](const MprisPlayer& p) { return std::to_string(p.rate); };
  const Field status = [](const MprisPlayer& p) { return p.status; };
  const Field artist = [](const MprisPlayer& p) { return p.artist; };
  const Field track = [](const MprisPlayer& p) { return p.track_id; };
  // Gives the size and the state of the last character together, so a cut at the right length but
  // through a character still fails.
  const Field title_size = [](const MprisPlayer& p) {
    return std::to_string(p.title.size()) + (IsUtf8Cut(p.title) ? " whole" : " broken");
  };
  // A yes or no as "1" or "0": the case asks that the bound holds, not where the list was cut.
  const Field artist_size = [](const MprisPlayer& p) {
    return std::to_string(p.artist.size() <= channel::kMaxTextBytes);
  };
  struct Case {
    const char* name;
    Properties properties;
    Field field;
    std::string expected;
  };
  // Each row fills the player's properties, the metadata or both. A bad length is expected to
  // become -1, a bad position 0 and a bad rate 1.0, while a bad status keeps the "Paused" of
  // Known. Zero and negative rates are valid, and empty artists are dropped from the joined text.
  // In the last row "x" and 511 two-byte characters make 1 + 1022 = 1023 bytes; one more character
  // would reach 1025, so the cut falls a byte short of the bound.
  const Case cases[] = {
      {"length as int64", {{}, {{"mpris:length", Int64(240'000'000)}}}, length, "240000000"},
      {"length as double", {{}, {{"mpris:length", Double(2.5e8)}}}, length, "250000000"},
      {"length as int32", {{}, {{"mpris:length", Int32(90'000'000)}}}, length, "90000000"},
      {"length NaN", {{}, {{"mpris:length", Double(nan)}}}, length, "-1"},
      {"length 1e300", {{}, {{"mpris:length", Double(1e300)}}}, length, "-1"},
      {"length -inf", {{}, {{"mpris:length", Double(-inf)}}}, length, "-1"},
      {"length -1", {{}, {{"mpris:length", Int64(-1)}}}, length, "-1"},
      {"length UINT64_MAX", {{}, {{"mpris:length", Uint64(UINT64_MAX)}}}, length, "-1"},
      {"length as text", {{}, {{"mpris:length", Text("240")}}}, length, "-1"},
      {"position NaN", {{{"Position", Double(nan)}}, {}}, position, "0"},
      {"position 1e300", {{{"Position", Double(1e300)}}, {}}, position, "0"},
      {"position negative", {{{"Position", Int64(-5)}}, {}}, position, "0"},
      {"position as int64", {{{"Position", Int64(1'500'000)}}, {}}, position, "1500000"},
      {"rate NaN", {{{"Rate", Double(nan)}}, {}}, rate, "1.000000"},
      {"rate infinite", {{{"Rate", Double(inf)}}, {}}, rate, "1.000000"},
      {"rate past a hundredfold", {{{"Rate", Double(1000.0)}}, {}}, rate, "1.000000"},
      {"rate as int", {{{"Rate", Int32(3)}}, {}}, rate, "1.000000"},
      {"rate backwards", {{{"Rate", Double(-0.5)}}, {}}, rate, "-0.500000"},
      {"rate paused clock", {{{"Rate", Double(0.0)}}, {}}, rate, "0.000000"},
      {"status", {{{"PlaybackStatus", Text("Playing")}}, {}}, status, "Playing"},
      {"status of a wrong type", {{{"PlaybackStatus", Int32(4)}}, {}}, status, "Paused"},
      {"status of no known name", {{{"PlaybackStatus", Text("Dancing")}}, {}}, status, "Paused"},
      {"artist as s", {{}, {{"xesam:artist", Text("Solo")}}}, artist, "Solo"},
      {"artist as as", {{}, {{"xesam:artist", Texts({"A", "", "B"})}}}, artist, "A, B"},
      {"artist of a wrong type", {{}, {{"xesam:artist", Int32(1)}}}, artist, ""},
      {"artist list of 100000", {{}, {{"xesam:artist", Texts(many)}}}, artist_size, "1"},
      {"trackid as s", {{}, {{"mpris:trackid", Text("/track/1")}}}, track, "/track/1"},
      {"trackid as o",
       {{}, {{"mpris:trackid", Path("/org/mpd/Track/7")}}},
       track,
       "/org/mpd/Track/7"},
      // 512 two-byte characters fill the bound exactly.
      {"title cut on a character",
       {{}, {{"xesam:title", Text(long_accents)}}},
       title_size,
       "1024 whole"},
      {"title cut inside a character",
       {{}, {{"xesam:title", Text("x" + long_accents)}}},
       title_size,
       "1023 whole"},
  };
  for (const Case& c : cases) {
    // A fresh player for each row, so that no value carries over from the row before.
    MprisPlayer p = Known();
    Read(c.properties, p);
    EXPECT_EQ(c.field(p), c.expected) << c.name;
  }
}

// One bad value costs nothing else: the other properties of the same signal still land.
TEST(MprisValues, ABadValueLeavesTheOthersOfItsSignal) {
  MprisPlayer p = Known();
  // Bad values stand before good ones at both levels: the NaN rate before the status, and the
  // impossible length before the title. A reader that gave up at the first bad value would miss
  // what follows it.
  const PlayerChange change =
      Read({{{"Rate", Double(std::nan(""))},
             {"PlaybackStatus", Text("Playing")},
             {"CanGoNext", Int32(1)},
             {"CanPlay", Basic(DBUS_TYPE_BOOLEAN, "b", dbus_bool_t{TRUE})}},
            {{"mpris:length", Double(1e300)}, {"xesam:title", Text("After")}}},
           p);
  // The rate counts as changed even though NaN was sent, since the fallback replaces the 2.0 of
  // Known.
  EXPECT_TRUE(change.status && change.track && change.rate);
  EXPECT_EQ(p.status, "Playing");
  EXPECT_EQ(p.title, "After");
  EXPECT_EQ(p.length_us, -1);
  EXPECT_EQ(p.rate, 1.0);
  // Sent after the CanGoNext of the wrong type, and not set by Known, so it can only come from
  // this signal.
  EXPECT_TRUE(p.can_play);
  EXPECT_FALSE(p.can_next);  // an int is no boolean: the flag keeps what it was
}

// What a player of NaN and 1e300 becomes on the channel is what the module's decoder takes.
TEST(MprisValues, AStateOfAHostilePlayerDecodesInTheModule) {
  MprisPlayer p = Known();
  p.identity = "Hostile";
  Read({{{"Rate", Double(std::numeric_limits<double>::quiet_NaN())},
         {"Position", Double(1e300)},
         {"PlaybackStatus", Text("Playing")}},
        {{"mpris:length", Double(std::numeric_limits<double>::quiet_NaN())},
         {"xesam:title", Text("Road")}}},
       p);
  channel::State state;
  state.flags = channel::kDesktopHasBus;
  state.players.push_back(ChannelPlayer(p));
  state.current_player = p.id;
  // The frame is the header followed by the body; the header read back supplies the type and
  // length that DecodeBody needs, so a header that fails to parse must end the test.
  const std::vector<uint8_t> frame = channel::EncodeFrame(state);
  channel::FrameHeader header;
  ASSERT_EQ(channel::ParseHeader(frame.data(), header), channel::DecodeError::kNone);
  channel::Message got;
  ASSERT_EQ(
      channel::DecodeBody(header.type, frame.data() + channel::kHeaderBytes, header.length, got),
      channel::DecodeError::kNone);
  // A reference into `got`, which has to stay alive for the checks below.
  const channel::Player& back = std::get<channel::State>(got).players.at(0);
  // The rate and length were NaN and the position 1e300: what arrives is the fallback of each, not
  // the 2.0, 5000000 and 7000000 of Known.
  EXPECT_EQ(back.rate, 1.0);
  EXPECT_EQ(back.length_us, -1);
  EXPECT_EQ(back.position_us, 0);
  EXPECT_EQ(back.title, "Road");
  EXPECT_EQ(back.identity, "Hostile");
  EXPECT_EQ(back.status, channel::PlayerStatus::kPlaying);
}

// Two names of one connection (VLC's plain name and its ".instance<pid>") are called at the
// plain one, and the app id never carries the instance.
TEST(MprisValues, APlayerOfTwoNamesIsCalledAtItsPlainName) {
  struct Case {
    std::vector<std::string> names;
    std::string bus_name, app_id;
  };
  // The first row lists the instance name first, so taking the first name would fail. In the
  // second the instance name is the only one: it stays the address to call, and just the app id
  // loses ".instance5".
  const Case cases[] = {
      {{"org.mpris.MediaPlayer2.vlc.instance77", "org.mpris.MediaPlayer2.vlc"},
       "org.mpris.MediaPlayer2.vlc",
       "vlc"},
      {{"org.mpris.MediaPlayer2.mpv.instance5"}, "org.mpris.MediaPlayer2.mpv.instance5", "mpv"},
      {{"org.mpris.MediaPlayer2.audacious"}, "org.mpris.MediaPlayer2.audacious", "audacious"},
  };
  for (const Case& c : cases) {
    MprisPlayer p;
    p.names = c.names;
    // Chooses from `names`, so they must be filled in before this call.
    p.ChooseBusName();
    EXPECT_EQ(p.bus_name, c.bus_name) << c.names.front();
    EXPECT_EQ(p.AppId(), c.app_id) << c.names.front();
  }
}

// A seek that lands where the module's extrapolation already puts the player tells it nothing;
// any other is news.
TEST(MprisValues, ASeekIsNewsOnlyWhereTheExtrapolationMissesIt) {
  constexpr int64_t kRead = 1'800'000'000'000'000, kSecond = 1'000'000;
  struct Case {
    const char* name;
    std::string status;
    double rate;
    // All in microseconds: the position last read, when it was read, where the seek lands and when
    // it happens.
    int64_t position, read_at, seek_to, now;
    bool expected;
  };
  // While playing, the expected place is the position plus the time since the read multiplied by
  // the rate; while paused it is the position itself. At rate 2.0, two seconds after a read at 0,
  // a seek to 4 s is no news. The two rows around kSeekToleranceUs differ by one microsecond and
  // show that the tolerance itself still counts as a match. A position of -1 matches nothing, so a
  // seek is news even when it goes to 0.
  const Case cases[] = {
      {"paused, same place", "Paused", 1.0, 10 * kSecond, kRead, 10 * kSecond, kRead + 5 * kSecond,
       true},
      {"paused, a second on", "Paused", 1.0, 10 * kSecond, kRead, 11 * kSecond, kRead, false},
      {"playing, where the clock says", "Playing", 1.0, 10 * kSecond, kRead, 12 * kSecond,
       kRead + 2 * kSecond, true},
      {"playing, just within", "Playing", 1.0, 0, kRead, 2 * kSecond + kSeekToleranceUs,
       kRead + 2 * kSecond, true},
      {"playing, just past", "Playing", 1.0, 0, kRead, 2 * kSecond + kSeekToleranceUs + 1,
       kRead + 2 * kSecond, false},
      {"playing twice as fast", "Playing", 2.0, 0, kRead, 4 * kSecond, kRead + 2 * kSecond, true},
      {"playing, back to the start", "Playing", 1.0, 60 * kSecond, kRead, 0, kRead + kSecond,
       false},
      {"position never read", "Playing", 1.0, -1, 0, 0, kRead, false},
  };
  for (const Case& c : cases) {
    MprisPlayer p;
    p.status = c.status;
    p.rate = c.rate;
    p.position_us = c.position;
    p.read_at_unix_us = c.read_at;
    // True means that the seek tells the module nothing new.
    EXPECT_EQ(LandsWhereExpected(p, c.seek_to, c.now), c.expected) << c.name;
  }
}

// The address a lost bus is connected to again: the same, without the first server's guid.
TEST(MprisValues, AReconnectionLeavesTheGuidOut) {
  struct Case {
    const char* address;
    const char* expected;
  };
  // A ";" separates whole addresses and a "," the keys inside one. The guid goes together with its
  // comma whether it stands first or last, and each address of a list loses its own, while the
  // order of the rest is kept. A restarted server has a new guid, so an address that still named
  // the old one would not match it.
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
      {"unix:path=/tmp/b,guid=0123abcd", "unix:path=/tmp/b"},
      {"unix:guid=0123abcd,path=/tmp/b", "unix:path=/tmp/b"},
      {"unix:path=/a,guid=1;unix:path=/b,guid=2", "unix:path=/a;unix:path=/b"},
      {"unix:abstract=/tmp/dbus-x,guid=9;tcp:host=localhost,port=1",
       "unix:abstract=/tmp/dbus-x;tcp:host=localhost,port=1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressWithoutGuid(c.address), c.expected) << c.address;
}

}  // namespace
}  // namespace carvox::bridge
