// What the bridge client needs of the OS: a loopback listener, its connections, a wait that
// only data or a wake ends, the system's random generator, and starting carvox-bridge beside
// the module. No OS header here; src/platform/linux/ and src/platform/windows/ implement it.
// Worker thread, apart from ReceiveUntilWoken (the client's reader thread), Wake and Shutdown
// (either).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace carvox::platform::bridge_os {

// A socket handle (a file descriptor, or a SOCKET); kNoSocket when none.
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Listens on 127.0.0.1 only, on a port the system picks, with room in its backlog for the
// bridge behind peers that are not it. Throws PlatformError.
struct Listener {
  SocketHandle socket = kNoSocket;
  uint16_t port = 0;
};
Listener ListenOnLoopback();

// Waits up to wait_ms for a connection; kNoSocket when none came. The connection it returns
// does not block (sends and receives wait in Send and Receive, bounded). Throws PlatformError
// when the listener fails.
SocketHandle AcceptOne(const Listener& listener, uint32_t wait_ms);

// Waits up to wait_ms until one of the sockets has something to read (bytes, its end, or for
// a listener a connection): sets ready[i] for each. How many are ready, 0 none, -1 a failure.
int WaitReadable(const SocketHandle* sockets, size_t count, uint32_t wait_ms, bool* ready);

// The peer of a connection is on 127.0.0.1 (anything else is refused before a byte is read).
bool PeerIsLoopback(SocketHandle socket);

// Sends every byte, waiting at most wait_ms for room in all; false when the connection
// failed or stayed full.
bool Send(SocketHandle socket, const uint8_t* data, size_t size, uint32_t wait_ms);

// Waits up to wait_ms for bytes: how many were read (> 0), 0 when none came in time, -1 when
// the connection ended or failed.
int64_t Receive(SocketHandle socket, uint8_t* buffer, size_t size, uint32_t wait_ms);

// What ends a reader's wait with no timeout: one per connection, made after the greeting.
using WakeHandle = intptr_t;
inline constexpr WakeHandle kNoWake = -1;
WakeHandle MakeWake(SocketHandle socket);  // throws PlatformError
// Waits with no timeout for bytes: how many were read (> 0), 0 when woken (then at once on
// every later call), -1 when the connection ended or failed.
int64_t ReceiveUntilWoken(SocketHandle socket, WakeHandle wake, uint8_t* buffer, size_t size);
void Wake(WakeHandle wake);
void CloseWake(WakeHandle wake);

// Keeps the module loaded until the process ends, for a thread of it that is left running.
void PinModule();

// Ends the connection both ways, so a reader blocked on it returns; the handle stays valid.
void Shutdown(SocketHandle socket);
void Close(SocketHandle socket);

// Bytes from the system's random generator (getrandom, BCryptGenRandom). Throws PlatformError.
void RandomBytes(uint8_t* out, size_t size);

// The path of carvox-bridge: the file of that name beside the module's own file. Throws
// PlatformError when the module's path cannot be read.
std::string BridgePath();

// Starts the program with the caller's environment plus `variables`; its input and output on
// the null device, its errors where the game's go (its lines for the player). The child's Linux
// process id, or 0 when the system gives none (Wine). Throws PlatformError (a missing file:
// kErrorFileNotFound).
uint32_t StartProgram(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& variables);

// After the connection closed: waits up to wait_ms for a child StartProgram returned to end,
// then kills it; reaps it. Does nothing for 0 (a child the system gave no id for ends by
// itself when its connection closes).
void EndProgram(uint32_t process_id, uint32_t wait_ms);

// True while a child StartProgram returned still runs; false for 0.
bool ProgramRuns(uint32_t process_id);

// Whether the module may serve the seam through the bridge when the system's media-session
// service is missing: under Wine (ntdll exports wine_get_version), never on Windows itself; on
// Linux when the simulated desktop steps aside for the real one (sim_real_desktop.h).
bool BridgeAllowed();

// The game's process as Linux numbers it; 0 when it cannot be told (under Wine it cannot).
uint32_t GameLinuxProcessId();

}  // namespace carvox::platform::bridge_os
