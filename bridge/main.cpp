// carvox-bridge: the native Linux program that lets Carvox, running under Wine or Proton,
// follow and drive the desktop's media players. Carvox starts it; a player may run
// `carvox-bridge --check` to see what it sees. Its one thread runs the loop.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "carvox_version.h"
#include "check.h"
#include "serve.h"

namespace {

constexpr char kUsage[] =
    "Usage: carvox-bridge [--check | --version | --help]\n"
    "Carvox (Carvox.asi, under Wine or Proton) starts this program beside it to follow the\n"
    "desktop's media players (MPRIS on the session bus) and set their volume in the mixer\n"
    "(PulseAudio or PipeWire). It needs no options.\n"
    "  --check     list the players, their app ids, status, title, art and mixer streams\n"
    "  --version   print the version\n";

}  // namespace

int main(int argc, char** argv) {
  // A peer that has gone (the module, the bus, the sound server) is a failed write, never the
  // end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 1) return carvox::bridge::Serve();
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return carvox::bridge::Check(stdout);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("carvox-bridge %s\n", CARVOX_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "carvox-bridge: unknown option %s\n%s", argv[1], kUsage);
  return 2;
}
