// The vtable slot of every method that winrt_abi.h declares, against the system's method order.
// The adapter and the simulated desktop's Windows face share these declarations, so a method
// one slot off would pass every Wine run and still call the wrong method on a player's PC.
// Test thread. Built on Linux with abi_shim/ standing in for the Windows headers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/winrt_abi.h"

namespace {

namespace rt = carvox::platform::winrt;

// The slot a pointer to a virtual member names. In the Itanium C++ ABI (g++ and clang on
// Linux, and mingw-w64's g++) such a pointer holds 1 plus the byte offset in the vtable.
template <class Method>
long SlotOf(Method method) {
  // Stops the build where a member pointer is not two words, because the layout read below would
  // then be wrong.
  static_assert(sizeof(Method) == 2 * sizeof(void*));
  struct {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  } raw;
  // Copying the bytes reads the representation without a cast that the language does not allow
  // between these types.
  std::memcpy(&raw, &method, sizeof raw);
  // An even first word is the address of an ordinary function, and a nonzero adjustment means the
  // method sits in a base at another offset. The result -1 can match no expected slot, so either
  // case fails the test by name.
  if ((raw.pointer & 1) == 0 || raw.adjustment != 0) return -1;  // not a plain virtual
  // With 8-byte pointers slot 6 lies at byte 48 and is stored as 49; (49 - 1) / 8 gives 6 again.
  return static_cast<long>((raw.pointer - 1) / sizeof(void*));
}

// One row of a table: the slot measured from the declaration beside the slot the system uses.
struct Case {
  const char* name;
  long slot;
  long expected;
};

// EXPECT rather than ASSERT lets the loop run on after a mismatch. One run then lists all methods
// that moved, which shows where the shift begins.
void ExpectSlots(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(c->slot, c->expected) << c->name;
}

// Builds a row from one spelling of the method, so the name in a failure message cannot drift from
// the member that was measured. For an alias the message shows the alias, such as
// OpBool::GetResults.
#define SLOT(Interface, method, expected)                         \
  Case {                                                          \
#Interface "::" #method, SlotOf(&Interface::method), expected \
  }

TEST(WinrtSlots, TheBaseInterfacesComeFirst) {
  // IUnknown fills slots 0 to 2 and IInspectable 3 to 5. An interface derived from IInspectable
  // therefore starts its own methods at 6, and one derived directly from IUnknown at 3. The
  // numbers in the tests below rest on this, so look here first when many of them fail together.
  const Case cases[] = {
      SLOT(IUnknown, QueryInterface, 0),
      SLOT(IUnknown, Release, 2),
      SLOT(IInspectable, GetIids, 3),
      SLOT(IInspectable, GetTrustLevel, 5),
  };
  ExpectSlots(std::begin(cases), std::end(cases));
}

TEST(WinrtSlots, AsyncInfoOperationsAndHandlers) {
  using OpBool = rt::IAsyncOperation<rt::AbiBool>;
  using OpManager = rt::IAsyncOperation<rt::ISessionManager*>;
  using OpCount = rt::IAsyncOperation<UINT32>;
  using HandlerBool = rt::IAsyncOperationCompletedHandler<rt::AbiBool>;
  using HandlerStream =
      rt::IAsyncOperationCompletedHandler<rt::IRandomAccessStreamWithContentType*>;
  // Operations are checked with several result types because each is its own instance of the
  // template, and the slots must not depend on the type. Handlers are delegates without the
  // IInspectable part, which is why Invoke is at 3 and not at 6.
  const Case cases[] = {
      SLOT(rt::IAsyncInfo, get_Id, 6),
      SLOT(rt::IAsyncInfo, get_Status, 7),
      SLOT(rt::IAsyncInfo, get_ErrorCode, 8),
      SLOT(rt::IAsyncInfo, Cancel, 9),
      SLOT(rt::IAsyncInfo, Close, 10),
      SLOT(OpBool, put_Completed, 6),
      SLOT(OpBool, get_Completed, 7),
      SLOT(OpBool, GetResults, 8),
      SLOT(OpManager, GetResults, 8),
      SLOT(OpCount, put_Completed, 6),
      SLOT(OpCount, GetResults, 8),
      SLOT(HandlerBool, Invoke, 3),
      SLOT(HandlerStream, Invoke, 3),
      SLOT(rt::SessionsChangedHandler, Invoke, 3),
      SLOT(rt::PlaybackInfoChangedHandler, Invoke, 3),
  };
  ExpectSlots(std::begin(cases), std::end(cases));
}

TEST(WinrtSlots, SessionManagerAndItsList) {
  using List = rt::IVectorView<rt::ISession*>;
  // Each event takes two neighbouring slots, add before remove. Exchanging a pair in the header
  // would pass a handler where a token is expected.
  const Case cases[] = {
      SLOT(rt::ISessionManagerStatics, RequestAsync, 6),
      SLOT(rt::ISessionManager, GetCurrentSession, 6),
      SLOT(rt::ISessionManager, GetSessions, 7),
      SLOT(rt::ISessionManager, add_CurrentSessionChanged, 8),
      SLOT(rt::ISessionManager, remove_CurrentSessionChanged, 9),
      SLOT(rt::ISessionManager, add_SessionsChanged, 10),
      SLOT(rt::ISessionManager, remove_SessionsChanged, 11),
      SLOT(List, GetAt, 6),
      SLOT(List, get_Size, 7),
      SLOT(List, IndexOf, 8),
      SLOT(List, GetMany, 9),
  };
  ExpectSlots(std::begin(cases), std::end(cases));
}

TEST(WinrtSlots, SessionAndWhatItGives) {
  // Slots 18 to 24 have no row of their own, but they still have to be declared.
  // TrySkipPreviousAsync at 17 and add_TimelinePropertiesChanged at 25 fit together if exactly
  // seven methods stand between them, so removing a seemingly unused one moves the events and
  // fails here.
  const Case cases[] = {
      SLOT(rt::ISession, get_SourceAppUserModelId, 6),
      SLOT(rt::ISession, TryGetMediaPropertiesAsync, 7),
      SLOT(rt::ISession, GetTimelineProperties, 8),
      SLOT(rt::ISession, GetPlaybackInfo, 9),
      SLOT(rt::ISession, TryPlayAsync, 10),
      SLOT(rt::ISession, TryPauseAsync, 11),
      SLOT(rt::ISession, TryStopAsync, 12),
      SLOT(rt::ISession, TryRecordAsync, 13),
      SLOT(rt::ISession, TryFastForwardAsync, 14),
      SLOT(rt::ISession, TryRewindAsync, 15),
      SLOT(rt::ISession, TrySkipNextAsync, 16),
      SLOT(rt::ISession, TrySkipPreviousAsync, 17),
      SLOT(rt::ISession, add_TimelinePropertiesChanged, 25),
      SLOT(rt::ISession, remove_TimelinePropertiesChanged, 26),
      SLOT(rt::ISession, add_PlaybackInfoChanged, 27),
      SLOT(rt::ISession, remove_PlaybackInfoChanged, 28),
      SLOT(rt::ISession, add_MediaPropertiesChanged, 29),
      SLOT(rt::ISession, remove_MediaPropertiesChanged, 30),
      SLOT(rt::IMediaProperties, get_Title, 6),
      SLOT(rt::IMediaProperties, get_Subtitle, 7),
      SLOT(rt::IMediaProperties, get_AlbumArtist, 8),
      SLOT(rt::IMediaProperties, get_Artist, 9),
      SLOT(rt::IMediaProperties, get_AlbumTitle, 10),
      SLOT(rt::IMediaProperties, get_TrackNumber, 11),
      SLOT(rt::IMediaProperties, get_Genres, 12),
      SLOT(rt::IMediaProperties, get_AlbumTrackCount, 13),
      SLOT(rt::IMediaProperties, get_PlaybackType, 14),
      SLOT(rt::IMediaProperties, get_Thumbnail, 15),
      SLOT(rt::IPlaybackInfo, get_Controls, 6),
      SLOT(rt::IPlaybackInfo, get_PlaybackStatus, 7),
      SLOT(rt::ITimelineProperties, get_StartTime, 6),
      SLOT(rt::ITimelineProperties, get_EndTime, 7),
      SLOT(rt::ITimelineProperties, get_MinSeekTime, 8),
      SLOT(rt::ITimelineProperties, get_MaxSeekTime, 9),
      SLOT(rt::ITimelineProperties, get_Position, 10),
      SLOT(rt::ITimelineProperties, get_LastUpdatedTime, 11),
  };
  ExpectSlots(std::begin(cases), std::end(cases));
}

TEST(WinrtSlots, StreamsAndTheDataReader) {
  // The reader's rows also fix the size of the gaps: six slots between get_UnconsumedBufferLength
  // at 6 and ReadByte at 13, and thirteen between ReadBytes at 14 and ReadTimeSpan at 28.
  // LoadAsync at 29 depends on all of them being declared.
  const Case cases[] = {
      SLOT(rt::IRandomAccessStreamReference, OpenReadAsync, 6),
      SLOT(rt::IRandomAccessStream, get_Size, 6),
      SLOT(rt::IDataReaderFactory, CreateDataReader, 6),
      SLOT(rt::IDataReader, get_UnconsumedBufferLength, 6),
      SLOT(rt::IDataReader, ReadByte, 13),
      SLOT(rt::IDataReader, ReadBytes, 14),
      SLOT(rt::IDataReader, ReadTimeSpan, 28),
      SLOT(rt::IDataReader, LoadAsync, 29),
  };
  ExpectSlots(std::begin(cases), std::end(cases));
}

// The check itself must see a shift: a copy of a declaration with one method inserted.
struct Shifted : IInspectable {
  // Takes slot 6, the first after IInspectable, and so pushes get_Size to 7. The methods can stay
  // pure virtual because a member pointer needs the type and no object.
  virtual HRESULT STDMETHODCALLTYPE Inserted() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT64* size) = 0;
};

TEST(WinrtSlots, AnInsertedMethodMovesTheSlotsAfterIt) {
  // Expects 7 against 6 + 1. If SlotOf gave the same number for every method, the two sides would
  // differ and this test would fail.
  EXPECT_EQ(SlotOf(&Shifted::get_Size), SlotOf(&rt::IRandomAccessStream::get_Size) + 1);
}

}  // namespace
