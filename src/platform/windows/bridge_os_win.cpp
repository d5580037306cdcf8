// The bridge client's OS pieces on Windows, where they only ever run under Wine: Winsock on
// loopback (select for every bounded wait; the reader waits on the socket's event and a stop
// event, with no timeout), BCryptGenRandom, and CreateProcess of carvox-bridge, the
// native Linux program beside Carvox.asi, which Wine starts as a Linux process (no process id,
// no usable handle: it ends by itself when its connection closes). Leaves out waiting for and
// killing the bridge, which Wine gives no handle for. Worker thread, Receive on the client's
// reader thread.
// Winsock before windows.h, and bcrypt.h after it, which it builds on.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>

#include <cctype>
#include <cwctype>
#include <string>

#include "platform/bridge/bridge_os.h"
#include "platform/platform_error.h"
#include "platform/system.h"

namespace carvox::platform::bridge_os {
namespace {

uint32_t FromWin32(DWORD error) {
  return error == 0 ? kErrorFail : (0x80070000u | (error & 0xFFFFu));
}

[[noreturn]] void ThrowSocketError() {
  throw PlatformError(FromWin32(static_cast<DWORD>(WSAGetLastError())));
}

SOCKET Sock(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// Every socket this file hands out holds one Winsock start, which its Close gives back.
void StartWinsock() {
  WSADATA data;
  const int error = WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) throw PlatformError(FromWin32(static_cast<DWORD>(error)));
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// select on one socket for reading or writing: 1 ready, 0 time out, -1 failure.
// Room for the bridge's connection behind a few that are not it, until the client reads them.
constexpr int kBacklog = 16;

// A reader's wake: the socket's own readiness, and the stop that Wake sets.
struct ReaderWake {
  WSAEVENT socket_event = WSA_INVALID_EVENT;
  HANDLE stop = nullptr;
};

int WaitFor(SOCKET s, bool write, uint32_t wait_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(s, &errors);
  timeval timeout{static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
  const int ready = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &timeout);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  return FD_ISSET(s, &errors) && !FD_ISSET(s, &set) ? -1 : 1;
}

std::wstring Wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

std::u16string Utf16(const std::wstring& text) {
  return std::u16string(text.begin(), text.end());
}

// The two variables' names, compared as Windows compares names: without case.
bool NamesVariable(const std::wstring& entry, const std::string& name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::towupper(entry[i]) != static_cast<wchar_t>(std::toupper(name[i]))) return false;
  return true;
}

}  // namespace

Listener ListenOnLoopback() {
  StartWinsock();
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    WSACleanup();
    throw PlatformError(FromWin32(static_cast<DWORD>(error)));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int size = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(s, kBacklog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 || !SetNonBlocking(s)) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    throw PlatformError(FromWin32(static_cast<DWORD>(error)));
  }
  return {static_cast<SocketHandle>(s), ntohs(address.sin_port)};
}

SocketHandle AcceptOne(const Listener& listener, uint32_t wait_ms) {
  const int ready = WaitFor(Sock(listener.socket), false, wait_ms);
  if (ready < 0) ThrowSocketError();
  if (ready == 0) return kNoSocket;
  StartWinsock();
  const SOCKET s = accept(Sock(listener.socket), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    WSACleanup();
    // The peer gave up between select and accept: as if none had come.
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return kNoSocket;
    throw PlatformError(FromWin32(static_cast<DWORD>(error)));
  }
  SetNonBlocking(s);
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
  return static_cast<SocketHandle>(s);
}

int WaitReadable(const SocketHandle* sockets, size_t count, uint32_t wait_ms, bool* ready) {
  if (count == 0 || count > FD_SETSIZE) return -1;
  fd_set set;
  FD_ZERO(&set);
  for (size_t i = 0; i < count; ++i) FD_SET(Sock(sockets[i]), &set);
  timeval timeout{static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
  const int got = select(0, &set, nullptr, nullptr, &timeout);
  if (got < 0) return -1;
  for (size_t i = 0; i < count; ++i) ready[i] = got > 0 && FD_ISSET(Sock(sockets[i]), &set);
  return got;
}

bool PeerIsLoopback(SocketHandle socket) {
  sockaddr_in peer{};
  int size = sizeof(peer);
  if (getpeername(Sock(socket), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

bool Send(SocketHandle socket, const uint8_t* data, size_t size, uint32_t wait_ms) {
  const uint64_t end = GetTickCount64() + wait_ms;
  while (size > 0) {
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    const int sent = send(Sock(socket), reinterpret_cast<const char*>(data), chunk, 0);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return false;
    const uint64_t now = GetTickCount64();
    if (now >= end || WaitFor(Sock(socket), true, static_cast<uint32_t>(end - now)) <= 0)
      return false;
  }
  return true;
}

int64_t Receive(SocketHandle socket, uint8_t* buffer, size_t size, uint32_t wait_ms) {
  const int ready = WaitFor(Sock(socket), false, wait_ms);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  const int want = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  const int got = recv(Sock(socket), reinterpret_cast<char*>(buffer), want, 0);
  if (got > 0) return got;
  if (got == 0) return -1;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

WakeHandle MakeWake(SocketHandle socket) {
  auto* wake = new ReaderWake;
  wake->socket_event = WSACreateEvent();
  wake->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake->socket_event == WSA_INVALID_EVENT || wake->stop == nullptr ||
      WSAEventSelect(Sock(socket), wake->socket_event, FD_READ | FD_CLOSE) != 0) {
    const DWORD error = static_cast<DWORD>(WSAGetLastError());
    CloseWake(reinterpret_cast<WakeHandle>(wake));
    throw PlatformError(FromWin32(error));
  }
  return reinterpret_cast<WakeHandle>(wake);
}

int64_t ReceiveUntilWoken(SocketHandle socket, WakeHandle handle, uint8_t* buffer, size_t size) {
  auto* wake = reinterpret_cast<ReaderWake*>(handle);
  const int want = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  for (;;) {
    if (WaitForSingleObject(wake->stop, 0) == WAIT_OBJECT_0) return 0;
    // Read first: the socket's event says only that something came since the last look.
    const int got = recv(Sock(socket), reinterpret_cast<char*>(buffer), want, 0);
    if (got > 0) return got;
    if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    WSAEVENT events[2] = {wake->socket_event, wake->stop};
    const DWORD which = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (which == WSA_WAIT_EVENT_0 + 1) return 0;
    if (which != WSA_WAIT_EVENT_0) return -1;
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(Sock(socket), wake->socket_event, &happened) != 0) return -1;
  }
}

void Wake(WakeHandle handle) {
  if (handle != kNoWake) SetEvent(reinterpret_cast<ReaderWake*>(handle)->stop);
}

void CloseWake(WakeHandle handle) {
  if (handle == kNoWake) return;
  auto* wake = reinterpret_cast<ReaderWake*>(handle);
  if (wake->socket_event != WSA_INVALID_EVENT) WSACloseEvent(wake->socket_event);
  if (wake->stop != nullptr) CloseHandle(wake->stop);
  delete wake;
}

void PinModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinModule), &self);
}

void Shutdown(SocketHandle socket) {
  if (socket != kNoSocket) shutdown(Sock(socket), SD_BOTH);
}

void Close(SocketHandle socket) {
  if (socket == kNoSocket) return;
  closesocket(Sock(socket));
  WSACleanup();
}

void RandomBytes(uint8_t* out, size_t size) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) throw PlatformError(kErrorFail);
}

std::string BridgePath() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&BridgePath), &self))
    throw PlatformError(FromWin32(GetLastError()));
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw PlatformError(FromWin32(GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) throw PlatformError(kErrorPathNotFound);
    path.resize(path.size() * 2);
  }
  const size_t separator = path.find_last_of(L"\\/");
  path = separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
  return ToUtf8(Utf16(path + L"carvox-bridge"));
}

uint32_t StartProgram(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& variables) {
  const std::wstring program = Wide(FromUtf8(path));
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
    throw PlatformError(FromWin32(GetLastError()));

  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text = entry;
      bool ours = false;
      for (const auto& [name, value] : variables) ours = ours || NamesVariable(text, name);
      if (!ours) block.append(text).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : variables)
    block.append(Wide(FromUtf8(name + "=" + value))).push_back(L'\0');
  block.push_back(L'\0');

  // Its input and output on the null device, its errors where the game's go; Wine hands the
  // Linux process these as its descriptors 0 to 2.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in == INVALID_HANDLE_VALUE ? nullptr : null_in;
  startup.hStdOutput = null_out == INVALID_HANDLE_VALUE ? nullptr : null_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + program + L"\"";
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                      nullptr, &startup, &process);
  const DWORD error = GetLastError();
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!started) throw PlatformError(FromWin32(error));
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  // Wine gives a Linux child no Windows process id worth keeping.
  return 0;
}

void EndProgram(uint32_t, uint32_t) {}

bool ProgramRuns(uint32_t) {
  return false;
}

bool BridgeAllowed() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

uint32_t GameLinuxProcessId() {
  // Unknown here: Wine's server opens the files its processes name, so /proc/self through
  // Wine's file calls is the server, not the game; and Windows numbers processes its own way.
  // The game is no player, so the bridge never sets its streams in any case.
  return 0;
}

}  // namespace carvox::platform::bridge_os
