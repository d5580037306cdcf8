// Serving the module's one connection: connect back to 127.0.0.1 on the port the module
// named, prove the token, then send the desktop's State on every change and answer Requests,
// until the connection closes. The loop's thread (the art threads fetch https art for it).
#pragma once

#include <cstdint>
#include <string>

#include "bridge_channel/channel.h"

namespace carvox::bridge {

// Reads the port and token from the environment, connects and serves; the process's exit
// status: 0 when the module closed the connection, 1 when it refused or broke the channel,
// 2 when the environment does not name a channel.
int Serve();

}  // namespace carvox::bridge
