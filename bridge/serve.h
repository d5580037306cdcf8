// Serving the module's one connection: connect back to 127.0.0.1 on the port the module
// named, prove the token, then send the desktop's State on every change and answer Requests,
// until the connection closes. The loop's thread (the art threads fetch https art for it).
#pragma once

#include <cstdint>
#include <string>

#include "bridge_channel/channel.h"

namespace carvox::bridge {

// Reply codes, as the module's seam numbers failures (HRESULTs).
inline constexpr uint32_t kCodeDone = 0;
inline constexpr uint32_t kCodeFailed = 0x80004005;    // E_FAIL: the player or mixer said no
inline constexpr uint32_t kCodeNotFound = 0x80070490;  // no such player, stream or art serial
inline constexpr uint32_t kCodeTimedOut = 0x800705B4;  // no answer within the bound
inline constexpr uint32_t kCodeBusy = 0x800700AA;      // too many requests at once

// Reads the port and token from the environment, connects and serves; the process's exit
// status: 0 when the module closed the connection, 1 when it refused or broke the channel,
// 2 when the environment does not name a channel.
int Serve();

}  // namespace carvox::bridge
