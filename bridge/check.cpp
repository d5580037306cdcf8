// The --check report. The loop's thread.
#include "check.h"

#include <pulse/mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "art.h"
#include "carvox_version.h"
#include "desktop.h"

namespace carvox::bridge {
namespace {

// Bounds only the wait for the bus and the mixer. Fetching https art comes later, in the report,
// with a timeout of its own for each player.
constexpr pa_usec_t kLookBoundUs = 4 * PA_USEC_PER_SEC;

// Whole seconds, the fraction dropped, and no hours: 225900000 gives 3:45 and 3725000000 gives
// 62:05.
std::string Duration(int64_t us) {
  if (us < 0) return "length unknown";
  const int64_t seconds = us / 1000000;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

// Exact below 10240 bytes, then whole kilobytes rounded down: 10240 prints as 10 KB and 20000 as
// 19 KB.
std::string Size(size_t bytes) {
  char text[32];
  if (bytes < 10240) {
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  } else {
    std::snprintf(text, sizeof text, "%zu KB", bytes / 1024);
  }
  return text;
}

// Really reads or fetches the art instead of judging by the address alone, so the line can carry
// the actual error.
std::string ArtLine(const MprisPlayer& p) {
  switch (SchemeOf(p.art_url)) {
    case ArtScheme::kNone:
      return "none (the player publishes no artwork)";
    case ArtScheme::kUnsupported:
      return p.art_url + " (not read: only file:// and https:// art is)";
    case ArtScheme::kFile: {
      const auto path = PathFromFileUrl(p.art_url);
      if (!path) return p.art_url + " (not a local file address)";
      ArtResult art = ReadArtFile(*path);
      return p.art_url + (art.error.empty() ? " (readable, " + Size(art.bytes.size()) + ")"
                                            : " (" + art.error + ")");
    }
    case ArtScheme::kHttps: {
      HttpsArt* https = HttpsArt::Get();
      if (!https) return p.art_url + " (" + HttpsArt::LoadError() + ")";
      // Nothing here sets it: Fetch requires a stop flag, but this report has nobody to cancel it
      // and relies on the timeout.
      std::atomic<bool> stop{false};
      ArtResult art = https->Fetch(p.art_url, std::chrono::milliseconds(4000), stop);
      return p.art_url + (art.error.empty() ? " (fetched, " + Size(art.bytes.size()) + ")"
                                            : " (" + art.error + ")");
    }
  }
  // Every case above returns, so this is reached only by a value outside the named schemes.
  return p.art_url;
}

// Runs the loop until the desktop has settled or the bound has passed, then takes the late
// answers (a desktop entry, a pid) that the listing's last reply raced.
void Look(pa_mainloop* loop, const Desktop& desktop) {
  timeval deadline;
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, kLookBoundUs);
  // Answers arrive in callbacks run by the loop's dispatch, so the condition can change only
  // between turns.
  while (!desktop.Settled()) {
    timeval now;
    pa_gettimeofday(&now);
    if (pa_timeval_cmp(&now, &deadline) >= 0) break;
    // Must follow the deadline test: pa_timeval_diff gives the absolute distance, which would grow
    // again once the deadline had passed.
    const pa_usec_t left = pa_timeval_diff(&deadline, &now);
    if (pa_mainloop_prepare(loop, static_cast<int>(left / 1000) + 1) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
      break;
  }
  // Zero makes each pass non-blocking, and it stops at the first one that finds nothing to do. The
  // cap of 20 keeps a busy bus from holding up the report.
  for (int i = 0; i < 20 && pa_mainloop_iterate(loop, 0, nullptr) > 0; ++i) {
  }
}

// A missing bus or mixer gets no line of its own here; the reason comes with the notices Desktop
// sent while connecting and looking.
void PrintDesktop(std::FILE* out, Desktop& desktop, const std::vector<std::string>& notices) {
  std::fprintf(out, "carvox-bridge %s: what Carvox can see of this desktop\n", CARVOX_VERSION);
  if (desktop.mpris().connected())
    std::fprintf(out, "session bus: %s\n", desktop.mpris().address().c_str());
  if (desktop.mixer().ready()) {
    std::fprintf(out, "mixer: %s, %zu streams\n", desktop.mixer().server().c_str(),
                 desktop.mixer().inputs().size());
  }
  for (const std::string& notice : notices) std::fprintf(out, "%s\n", notice.c_str());
}

// The pointer is into `text`, so it is good only while that string lives; the callers use it
// within the same print call.
const char* OrDash(const std::string& text) {
  return text.empty() ? "-" : text.c_str();
}

void PrintStreams(std::FILE* out, const Mixer& mixer, const std::vector<uint32_t>& streams) {
  if (!mixer.ready()) {
    std::fprintf(out, "  mixer streams: unknown (no mixer)\n");
    return;
  }
  if (streams.empty()) {
    std::fprintf(out,
                 "  mixer streams: none (it plays nothing now, or its streams carry "
                 "no process id: Carvox cannot set its volume)\n");
    return;
  }
  std::string list;
  for (uint32_t index : streams) {
    // at() throws for an unknown index. The indices come from StreamsOf with no turn of the loop
    // in between, so the mixer's map still has them.
    const SinkInput& input = mixer.inputs().at(index);
    char one[96];
    // The loudest channel stands for the stream, and PA_VOLUME_NORM (65536) is 100 %: a volume of
    // 26214 prints as 40 %. The separator is left out for the first entry.
    std::snprintf(one, sizeof one, "%s#%u (pid %d, %.0f %%)", list.empty() ? "" : ", ", index,
                  static_cast<int>(input.pid),
                  100.0 * pa_cvolume_max(&input.volume) / PA_VOLUME_NORM);
    list += one;
  }
  std::fprintf(out, "  mixer streams: %s\n", list.c_str());
}

// One player's lines; its streams are added to `players_streams`.
void PrintPlayer(std::FILE* out, Desktop& desktop, const MprisPlayer& p,
                 std::vector<uint32_t>& players_streams) {
  std::fprintf(out, "player %s%s\n", p.bus_name.c_str(),
               p.id == desktop.mpris().current()
                   ? " (current: the one that most recently started playing)"
                   : "");
  std::fprintf(out, "  app id: %s   identity: %s   pid: %d\n", p.AppId().c_str(),
               OrDash(p.identity), static_cast<int>(p.pid));
  std::fprintf(out, "  status: %s\n", OrDash(p.status));
  std::fprintf(out, "  title: %s\n", OrDash(p.title));
  std::fprintf(out, "  artist: %s   album: %s   %s\n", OrDash(p.artist), OrDash(p.album),
               Duration(p.length_us).c_str());
  std::fprintf(out, "  art: %s\n", ArtLine(p).c_str());
  const std::vector<uint32_t> streams = desktop.StreamsOf(p);
  PrintStreams(out, desktop.mixer(), streams);
  // Gathered over all printed players, so that PrintOtherStreams can leave these out.
  players_streams.insert(players_streams.end(), streams.begin(), streams.end());
}

// Has to come after the last PrintPlayer call, or streams of players not yet printed would be
// listed as nobody's.
void PrintOtherStreams(std::FILE* out, const Mixer& mixer,
                       const std::vector<uint32_t>& players_streams) {
  if (!mixer.ready()) return;
  for (const auto& [index, input] : mixer.inputs()) {
    if (std::find(players_streams.begin(), players_streams.end(), index) != players_streams.end())
      continue;
    std::fprintf(out, "other mixer stream #%u: %s (pid %d), not a player's: left alone\n", index,
                 OrDash(input.name), static_cast<int>(input.pid));
  }
}

// The report of a settled desktop; the exit status.
int Report(std::FILE* out, Desktop& desktop, const std::vector<std::string>& notices) {
  // The order matters for reading and for the data: the desktop and its notices, then the players,
  // which fill `players_streams`, then the streams left over.
  PrintDesktop(out, desktop, notices);
  std::vector<uint32_t> players_streams;
  int shown = 0;
  for (const auto& player : desktop.mpris().players()) {
    // Named but not counted: a bus whose only players stay silent still gets the hint below and
    // status 1.
    if (!player->ready) {
      std::fprintf(out, "player %s: did not answer\n", player->bus_name.c_str());
      continue;
    }
    ++shown;
    PrintPlayer(out, desktop, *player, players_streams);
  }
  const bool connected = desktop.mpris().connected();
  // Without a bus the hint would mislead, as the notices already tell of the failed connection.
  if (connected && shown == 0) {
    std::fprintf(out,
                 "no media players on the session bus: start one and try again (under "
                 "Flatpak Steam the bus lets none through)\n");
  }
  PrintOtherStreams(out, desktop.mixer(), players_streams);
  // The mixer has no say: one answering player on a connected bus gives 0 even when no sound
  // server was found.
  return connected && shown > 0 ? 0 : 1;
}

}  // namespace

int Check(std::FILE* out) {
  pa_mainloop* loop = pa_mainloop_new();
  // Declared before Desktop because its notice callback holds a reference to this vector and may
  // add to it for as long as Desktop lives.
  std::vector<std::string> notices;
  int status = 1;
  {
    // The inner block destroys Desktop before the loop is freed, since its destructors still free
    // events through the loop's api. The change callback is empty because the report reads the
    // state once, at the end.
    Desktop desktop(
        pa_mainloop_get_api(loop), [] {},
        [&](const std::string& text) { notices.push_back(text); });
    desktop.Start();
    Look(loop, desktop);
    status = Report(out, desktop, notices);
  }
  pa_mainloop_free(loop);
  return status;
}

}  // namespace carvox::bridge
