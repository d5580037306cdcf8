// The parameterized interface ids of the media-session adapter, derived from their type
// signatures with the public Windows Runtime rule. Test thread.
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/winrt_iids.h"

namespace {

using carvox::platform::winrt::Guid;
namespace iids = carvox::platform::winrt;

// The exact text matters because it becomes part of the hashed signature: lowercase digits,
// leading zeros kept, braces included. It is 38 characters long, so 40 bytes leave room for the
// terminator.
std::string Braced(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// Takes the id without braces. The widths in the format cut the last twelve digits into six bytes.
// The fields are read as unsigned, as %x requires, and narrowed afterwards. Text that does not fit
// fails the expectation, but the function goes on with zeros in the unread fields.
Guid Parse(const std::string& text) {
  unsigned v[11] = {};
  int read = std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2],
                         &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
  EXPECT_EQ(read, 11) << text;
  Guid g{v[0], static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]), {}};
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(v[3 + i]);
  return g;
}

// SHA-1 over the WinRT namespace id (big-endian) and the UTF-8 signature, as a version-5 id.
Guid InstanceIid(const Guid& generic, const std::string& argument) {
  // For a generic id G and the argument "b1" the text is pinterface({G};b1). The argument is
  // pasted in unchanged, so a caller with two type arguments joins them with ";" first.
  std::string signature = "pinterface(" + Braced(generic) + ";" + argument + ")";
  std::vector<uint8_t> data = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                               0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  // The signature's characters follow the 16 namespace bytes directly, with no length and no
  // terminator, since any extra byte would change the hash.
  data.insert(data.end(), signature.begin(), signature.end());
  uint8_t hash[SHA_DIGEST_LENGTH];
  SHA1(data.data(), data.size(), hash);
  // The high half of byte 6 becomes the version, 5, and the top two bits of byte 8 become binary
  // 10, the variant. For example 0xC7 turns into 0x57 and 0xDB into 0x9B. This has to happen
  // before the fields are put together below.
  hash[6] = static_cast<uint8_t>((hash[6] & 0x0F) | 0x50);
  hash[8] = static_cast<uint8_t>((hash[8] & 0x3F) | 0x80);
  Guid g{};
  // The fields are built with the high byte first, so the printed id shows the hash bytes in
  // order: cd, b5, ef, b3 give cdb5efb3. Widening to uint32_t before the shift keeps a byte of
  // 0x80 or more from overflowing a signed int. The last four of the 20 hash bytes are not used.
  g.data1 =
      (uint32_t{hash[0]} << 24) | (uint32_t{hash[1]} << 16) | (uint32_t{hash[2]} << 8) | hash[3];
  g.data2 = static_cast<uint16_t>((hash[4] << 8) | hash[5]);
  g.data3 = static_cast<uint16_t>((hash[6] << 8) | hash[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = hash[8 + i];
  return g;
}

// A runtime class enters a signature with both its name and its default interface, so a mistake in
// either one changes each id derived from it.
std::string RuntimeClass(const char* name, const Guid& default_interface) {
  return std::string("rc(") + name + ";" + Braced(default_interface) + ")";
}

// Known answers written out as text, so the rule itself is checked apart from our constants.
TEST(WinrtIid, RuleGivesThePublishedIidsOfBoolUInt32AndManagerOperations) {
  struct Case {
    const char* name;
    std::string argument;
    const char* published;
  } cases[] = {
      {"IAsyncOperation<bool>", "b1", "cdb5efb3-5788-509d-9be1-71ccb8a3362a"},
      {"IAsyncOperation<UINT32>", "u4", "ef60385f-be78-584b-aaef-7829ada2b0de"},
      {"IAsyncOperation<Manager>",
       "rc(Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager;"
       "{cace8eac-e86e-504a-ab31-5ff8ff1bce49})",
       "3eec115e-7346-5c27-8c5f-da78514a277b"},
  };
  Guid generic = Parse("9fc2b0bb-e446-44e2-aa61-9cab8f636af2");
  for (const Case& c : cases) {
    // Both sides are compared as text from Braced, which makes the form identical and lets a
    // mismatch show two readable ids.
    EXPECT_EQ(Braced(InstanceIid(generic, c.argument)), Braced(Parse(c.published))) << c.name;
  }
}

TEST(WinrtIid, AdapterConstantsMatchTheirSignatures) {
  const std::string manager = RuntimeClass(iids::kManagerClassName, iids::kManagerIid);
  const std::string properties =
      RuntimeClass(iids::kMediaPropertiesClassName, iids::kMediaPropertiesIid);
  const std::string session = RuntimeClass(iids::kSessionClassName, iids::kSessionIid);
  // This argument is an interface rather than a runtime class, so its signature is the bare id in
  // braces, without the rc(...) wrapping.
  const std::string stream = Braced(iids::kStreamWithContentTypeIid);
  // An operation and its completion handler share one argument and differ in the generic id. If
  // both rows of a pair fail, the argument is the likely cause; if one fails, look at that row's
  // generic id or constant.
  struct Case {
    const char* name;
    const Guid& generic;
    std::string argument;
    const Guid& constant;
  } cases[] = {
      {"IAsyncOperation<Manager>", iids::kAsyncOperationBaseIid, manager, iids::kAsyncManagerIid},
      {"handler<Manager>", iids::kCompletedHandlerBaseIid, manager, iids::kAsyncManagerHandlerIid},
      {"IAsyncOperation<MediaProperties>", iids::kAsyncOperationBaseIid, properties,
       iids::kAsyncMediaPropertiesIid},
      {"handler<MediaProperties>", iids::kCompletedHandlerBaseIid, properties,
       iids::kAsyncMediaPropertiesHandlerIid},
      {"IVectorView<Session>", iids::kVectorViewBaseIid, session, iids::kSessionVectorViewIid},
      {"IAsyncOperation<bool>", iids::kAsyncOperationBaseIid, "b1", iids::kAsyncBoolIid},
      {"handler<bool>", iids::kCompletedHandlerBaseIid, "b1", iids::kAsyncBoolHandlerIid},
      {"IAsyncOperation<stream>", iids::kAsyncOperationBaseIid, stream, iids::kAsyncStreamIid},
      {"handler<stream>", iids::kCompletedHandlerBaseIid, stream, iids::kAsyncStreamHandlerIid},
      {"IAsyncOperation<UINT32>", iids::kAsyncOperationBaseIid, "u4", iids::kAsyncUInt32Iid},
      {"handler<UINT32>", iids::kCompletedHandlerBaseIid, "u4", iids::kAsyncUInt32HandlerIid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Braced(InstanceIid(c.generic, c.argument)), Braced(c.constant)) << c.name;
  }
}

// TypedEventHandler<sender, args>: both arguments in the signature, separated by ";".
TEST(WinrtIid, EventHandlerConstantsMatchTheirSignatures) {
  const std::string manager = RuntimeClass(iids::kManagerClassName, iids::kManagerIid);
  const std::string session = RuntimeClass(iids::kSessionClassName, iids::kSessionIid);
  // The sender is a reference to one of the two strings above, which outlive the table.
  struct Case {
    const char* name;
    const std::string& sender;
    const char* args_class;
    const Guid& args_iid;
    const Guid& constant;
  } cases[] = {
      {"CurrentSessionChanged", manager, iids::kCurrentSessionChangedArgsName,
       iids::kCurrentSessionChangedArgsIid, iids::kCurrentSessionChangedHandlerIid},
      {"SessionsChanged", manager, iids::kSessionsChangedArgsName, iids::kSessionsChangedArgsIid,
       iids::kSessionsChangedHandlerIid},
      {"TimelinePropertiesChanged", session, iids::kTimelineChangedArgsName,
       iids::kTimelineChangedArgsIid, iids::kTimelineChangedHandlerIid},
      {"PlaybackInfoChanged", session, iids::kPlaybackInfoChangedArgsName,
       iids::kPlaybackInfoChangedArgsIid, iids::kPlaybackInfoChangedHandlerIid},
      {"MediaPropertiesChanged", session, iids::kMediaPropertiesChangedArgsName,
       iids::kMediaPropertiesChangedArgsIid, iids::kMediaPropertiesChangedHandlerIid},
  };
  for (const Case& c : cases) {
    // The order counts: sender first, then the event's argument class, giving
    // rc(sender;{id});rc(args;{id}) inside the pinterface text. Swapping them would produce a
    // different id.
    const std::string arguments = c.sender + ";" + RuntimeClass(c.args_class, c.args_iid);
    EXPECT_EQ(Braced(InstanceIid(iids::kTypedEventHandlerBaseIid, arguments)), Braced(c.constant))
        << c.name;
  }
  // The generic id is TypedEventHandler`2's, not EventHandler`1's (9de1c535-...).
  EXPECT_EQ(Braced(iids::kTypedEventHandlerBaseIid), "{9de1c534-6ae1-11e0-84e1-18a905bcc53f}");
}

// The class names passed to the activation factory are the same names the signatures use.
TEST(WinrtIid, ActivatedClassNameMatchesSignatureName) {
  // The name exists once in UTF-16 and once in narrow characters. Narrowing unit by unit is exact
  // for ASCII, and the comparison is by content because the left side is a std::string.
  std::u16string wide(iids::kManagerClass);
  EXPECT_EQ(std::string(wide.begin(), wide.end()), iids::kManagerClassName);
}

}  // namespace
