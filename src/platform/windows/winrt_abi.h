// Our own declarations of the Windows Runtime interfaces that the media-session adapter
// calls (mingw-w64 ships none of Windows.Media.Control and few stream interfaces), in the
// vtable order the system uses. Worker thread, and whatever thread a completion handler runs on.
#pragma once

#include <eventtoken.h>
#include <windows.h>
#include <winstring.h>
// IInspectable: the system's own header; the Linux vtable check's stand-in windows.h has it.
#if __has_include(<inspectable.h>)
#include <inspectable.h>
#endif

#include <cstdint>

#include "platform/windows/winrt_iids.h"

namespace carvox::platform::winrt {

// The cast in ToIid treats a Guid as the system's IID. This check covers the size only, so the
// fields of Guid must also keep the order and widths of IID: 4, 2 and 2 bytes, then 8 single
// bytes.
static_assert(sizeof(Guid) == sizeof(IID));
// Returns a view of the same object, not a copy, so the result lives no longer than the Guid
// passed in. The constants of winrt_iids.h can go straight to calls that take a REFIID.
inline const IID& ToIid(const Guid& guid) {
  return reinterpret_cast<const IID&>(guid);
}
// Compares by value, which is what a QueryInterface written here needs: the caller's id is its own
// copy, so its address says nothing.
inline bool SameIid(REFIID a, const Guid& b) {
  return IsEqualGUID(a, ToIid(b));
}

using AbiBool = uint8_t;  // the Runtime's one-byte boolean

// Slots 6 to 10.
struct IAsyncInfo : IInspectable {
  // IUnknown takes slots 0 to 2 and IInspectable 3 to 5, so the first method of an interface
  // derived from IInspectable is slot 6. Calls go by position, not by name: moving, adding or
  // dropping a method shifts those after it onto the wrong function. A virtual destructor would
  // take slots too.
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Declared ahead because the handler and the operation name each other; the handler needs only a
// pointer to it.
template <class T>
struct IAsyncOperation;

// Derives from IUnknown only: Invoke is slot 3.
template <class T>
struct IAsyncOperationCompletedHandler : IUnknown {
  // The status is on the same scale as IAsyncInfo::get_Status: 0 started, 1 completed, 2 canceled,
  // 3 error. Only 1 means GetResults has a value to give. The operation pointer is borrowed for
  // the call, so a handler that keeps it must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<T>* operation, INT32 status) = 0;
};

// T is the ABI type of the result: an interface pointer, AbiBool or UINT32.
template <class T>
struct IAsyncOperation : IInspectable {
  // Takes one handler in the life of an operation; a second assignment fails. An operation that
  // has already finished still calls the handler, possibly before this call returns, so whatever
  // the handler touches must be ready first.
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler<T>** handler) = 0;
  // T sets the number of pointer levels: for T = ISession* this would write through an ISession**,
  // for AbiBool through a uint8_t*. An interface pointer that comes out carries a reference the
  // caller must release. To cancel or read the error code, use QueryInterface for IAsyncInfo,
  // whose methods are not in this vtable.
  virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;
};

template <class T>
struct IVectorView : IInspectable {
  // An index at or past the size fails instead of giving null. The view is a snapshot, so the size
  // read from it holds for its later calls.
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(T item, UINT32* index, AbiBool* found) = 0;
  // Fills at most capacity items and reports how many it wrote: with 4 items, start 1 and capacity
  // 8, actual is 3. Each interface pointer written is a reference for the caller to release.
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, T* items,
                                            UINT32* actual) = 0;
};

// Windows.Storage.Streams. Only the methods we call are typed; the others keep their slots.
struct IInputStream : IInspectable {};

// Only the leading method is declared. That is sound for calling, as a shorter declaration moves
// no slot, but a later method can be added only with those before it in place.
struct IRandomAccessStream : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT64* size) = 0;
};

// Its methods come from the interfaces it requires: QueryInterface for them.
struct IRandomAccessStreamWithContentType : IInspectable {};

// A reference to a stream, not an open one: each read starts with OpenReadAsync, and the result
// must then be queried for IRandomAccessStream or IInputStream to be of use.
struct IRandomAccessStreamReference : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE
  OpenReadAsync(IAsyncOperation<IRandomAccessStreamWithContentType*>** operation) = 0;
};

// Reading takes two steps: LoadAsync brings bytes from the stream into the reader's buffer, then
// the Read methods take them out. Asking for more than get_UnconsumedBufferLength reports fails.
struct IDataReader : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32* length) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* encoding) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 encoding) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* order) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 order) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InputStreamOptions(UINT32* options) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_InputStreamOptions(UINT32 options) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadByte(BYTE* value) = 0;                 // 13
  // The Runtime passes an array as a count followed by a pointer; the caller owns the buffer and
  // it must hold count bytes.
  virtual HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 count, BYTE* value) = 0;  // 14
  virtual HRESULT STDMETHODCALLTYPE ReadBuffer(UINT32 length, IInspectable** buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadBoolean(AbiBool* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadGuid(GUID* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadInt16(INT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadInt32(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadInt64(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadUInt16(UINT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadUInt32(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadUInt64(UINT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadSingle(FLOAT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadDouble(DOUBLE* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadString(UINT32 length, HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadDateTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadTimeSpan(INT64* value) = 0;  // 28
  // The operation's UINT32 result is the number of bytes loaded, which can be less than count at
  // the end of the stream. Size the ReadBytes call by the result, not by the request.
  virtual HRESULT STDMETHODCALLTYPE LoadAsync(UINT32 count,
                                              IAsyncOperation<UINT32>** operation) = 0;  // 29
};

// The parameterised constructor of the reader class, reached through its activation factory. The
// input must be a real IInputStream pointer from QueryInterface; casting another stream interface
// to it would call through the wrong vtable.
struct IDataReaderFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateDataReader(IInputStream* input, IDataReader** reader) = 0;
};

// Windows.Media.Control. TimeSpan and DateTime are one INT64 each.
struct ITimelineProperties : IInspectable {
  // The values count units of 100 ns, so three minutes is 1,800,000,000.
  virtual HRESULT STDMETHODCALLTYPE get_StartTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EndTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MinSeekTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxSeekTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Position(INT64* value) = 0;
  // A DateTime, not a TimeSpan: 100 ns units since 1601 in UTC, the scale of PreciseSystemTime, so
  // the two can be subtracted to find how old get_Position is.
  virtual HRESULT STDMETHODCALLTYPE get_LastUpdatedTime(INT64* value) = 0;
};

struct IPlaybackInfo : IInspectable {
  // Typed as plain IInspectable because the slot matters here and the type does not; an object
  // fetched through it would still have to be released.
  virtual HRESULT STDMETHODCALLTYPE get_Controls(IInspectable** controls) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackStatus(INT32* status) = 0;
};

struct IMediaProperties : IInspectable {
  // Each HSTRING handed out belongs to the caller, who frees it with WindowsDeleteString. A null
  // HSTRING is the empty string, not an error.
  virtual HRESULT STDMETHODCALLTYPE get_Title(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Artist(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TrackNumber(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Genres(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumTrackCount(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable** value) = 0;
  // Can succeed with a null pointer when the session offers no picture, so check the pointer as
  // well as the HRESULT.
  virtual HRESULT STDMETHODCALLTYPE get_Thumbnail(IRandomAccessStreamReference** value) = 0;
};

// The event-args classes have no methods of their own.
struct ICurrentSessionChangedEventArgs : IInspectable {};
// Though empty, these must stay separate types: they make the handler aliases below distinct, and
// EventIids picks its id by that distinction.
struct ISessionsChangedEventArgs : IInspectable {};
struct ITimelinePropertiesChangedEventArgs : IInspectable {};
struct IPlaybackInfoChangedEventArgs : IInspectable {};
struct IMediaPropertiesChangedEventArgs : IInspectable {};

// Derives from IUnknown only: Invoke is slot 3, with single pointers.
template <class Sender, class Args>
struct ITypedEventHandler : IUnknown {
  // Both pointers are borrowed for the length of the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) = 0;
};

// The handler aliases use these two only through pointers, so declaring them is enough, and the
// aliases can then appear in their own methods.
struct ISession;
struct ISessionManager;
using TimelineChangedHandler = ITypedEventHandler<ISession, ITimelinePropertiesChangedEventArgs>;
using PlaybackInfoChangedHandler = ITypedEventHandler<ISession, IPlaybackInfoChangedEventArgs>;
using MediaPropertiesChangedHandler =
    ITypedEventHandler<ISession, IMediaPropertiesChangedEventArgs>;
using CurrentSessionChangedHandler =
    ITypedEventHandler<ISessionManager, ICurrentSessionChangedEventArgs>;
using SessionsChangedHandler = ITypedEventHandler<ISessionManager, ISessionsChangedEventArgs>;

struct ISession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING* value) = 0;
  // The HRESULT tells only whether the request started; the properties, or the failure, arrive
  // through the operation.
  virtual HRESULT STDMETHODCALLTYPE
  TryGetMediaPropertiesAsync(IAsyncOperation<IMediaProperties*>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTimelineProperties(ITimelineProperties** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPlaybackInfo(IPlaybackInfo** value) = 0;
  // There are two answers to check: the HRESULT for starting the request, and the operation's
  // boolean for whether it succeeded.
  virtual HRESULT STDMETHODCALLTYPE TryPlayAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryPauseAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryStopAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryRecordAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryFastForwardAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryRewindAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TrySkipNextAsync(IAsyncOperation<AbiBool>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(IAsyncOperation<AbiBool>** operation) = 0;
  // 18 to 24: requests we never send, declared for their slots.
  virtual HRESULT STDMETHODCALLTYPE TryChangeChannelUpAsync(IAsyncOperation<AbiBool>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeChannelDownAsync(IAsyncOperation<AbiBool>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryTogglePlayPauseAsync(IAsyncOperation<AbiBool>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeAutoRepeatModeAsync(INT32 mode,
                                                                 IAsyncOperation<AbiBool>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangePlaybackRateAsync(DOUBLE rate,
                                                               IAsyncOperation<AbiBool>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeShuffleActiveAsync(AbiBool active,
                                                                IAsyncOperation<AbiBool>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  TryChangePlaybackPositionAsync(INT64 position, IAsyncOperation<AbiBool>** op) = 0;
  // 25 to 30, not in alphabetical order.
  virtual HRESULT STDMETHODCALLTYPE
  add_TimelinePropertiesChanged(TimelineChangedHandler* handler, EventRegistrationToken* token) = 0;
  // The token goes by value and must be the one the matching add_ call filled in on this same
  // session. The add_ call holds a reference to the handler until then.
  virtual HRESULT STDMETHODCALLTYPE
  remove_TimelinePropertiesChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PlaybackInfoChanged(PlaybackInfoChangedHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PlaybackInfoChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MediaPropertiesChanged(
      MediaPropertiesChangedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MediaPropertiesChanged(EventRegistrationToken token) = 0;
};

struct ISessionManager : IInspectable {
  // Succeeds with a null session when there is no current one.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentSession(ISession** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSessions(IVectorView<ISession*>** sessions) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_CurrentSessionChanged(CurrentSessionChangedHandler* handler,
                                                              EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_CurrentSessionChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SessionsChanged(SessionsChangedHandler* handler,
                                                        EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SessionsChanged(EventRegistrationToken token) = 0;
};

struct ISessionManagerStatics : IInspectable {
  // The first call of the chain: the activation factory gives this interface, and the operation's
  // result is the manager from which the sessions come.
  virtual HRESULT STDMETHODCALLTYPE RequestAsync(IAsyncOperation<ISessionManager*>** operation) = 0;
};

// Which instance ids go with which result type.
template <class T>
struct AsyncIids;
// The general template has no body, so a result type without an entry here fails to compile
// instead of running with a wrong id. Each instantiation of a Runtime generic has an id of its
// own, and the operation and its handler differ as well.
template <>
struct AsyncIids<ISessionManager*> {
  static constexpr const Guid& kOperation = kAsyncManagerIid;
  static constexpr const Guid& kHandler = kAsyncManagerHandlerIid;
};
template <>
struct AsyncIids<IMediaProperties*> {
  static constexpr const Guid& kOperation = kAsyncMediaPropertiesIid;
  static constexpr const Guid& kHandler = kAsyncMediaPropertiesHandlerIid;
};
template <>
struct AsyncIids<IRandomAccessStreamWithContentType*> {
  static constexpr const Guid& kOperation = kAsyncStreamIid;
  static constexpr const Guid& kHandler = kAsyncStreamHandlerIid;
};
// AbiBool is plain uint8_t, so this entry serves any one-byte T. It stays apart from the UINT32
// entry only because the underlying types differ.
template <>
struct AsyncIids<AbiBool> {
  static constexpr const Guid& kOperation = kAsyncBoolIid;
  static constexpr const Guid& kHandler = kAsyncBoolHandlerIid;
};
template <>
struct AsyncIids<UINT32> {
  static constexpr const Guid& kOperation = kAsyncUInt32Iid;
  static constexpr const Guid& kHandler = kAsyncUInt32HandlerIid;
};

// Which instance id goes with which event handler.
template <class Handler>
struct EventIids;
// Keyed by the whole handler type, so the sender counts as well as the args. A handler's
// QueryInterface must answer to this id, or the system cannot obtain the interface it calls Invoke
// on.
template <>
struct EventIids<CurrentSessionChangedHandler> {
  static constexpr const Guid& kHandler = kCurrentSessionChangedHandlerIid;
};
template <>
struct EventIids<SessionsChangedHandler> {
  static constexpr const Guid& kHandler = kSessionsChangedHandlerIid;
};
template <>
struct EventIids<TimelineChangedHandler> {
  static constexpr const Guid& kHandler = kTimelineChangedHandlerIid;
};
template <>
struct EventIids<PlaybackInfoChangedHandler> {
  static constexpr const Guid& kHandler = kPlaybackInfoChangedHandlerIid;
};
template <>
struct EventIids<MediaPropertiesChangedHandler> {
  static constexpr const Guid& kHandler = kMediaPropertiesChangedHandlerIid;
};

}  // namespace carvox::platform::winrt
