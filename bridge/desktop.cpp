// The desktop's picture and its State message. The loop's thread.
#include "desktop.h"

#include <algorithm>
#include <cmath>

#include "art.h"
#include "process_tree.h"

namespace carvox::bridge {

namespace channel = carvox::bridge_channel;

Desktop::Desktop(pa_mainloop_api* api, std::function<void()> changed, Notice notice)
    : mpris_(api, changed, notice), mixer_(api, changed, notice), notice_(notice) {}

// The two connections are independent: without a bus the mixer is still tried.
void Desktop::Start() {
  std::string error;
  if (!mpris_.Connect(&error)) notice_(error);
  mixer_.Connect();
}

const std::vector<pid_t>& Desktop::ChainOf(const SinkInput& input) {
  auto it = chains_.find(input.index);
  if (it == chains_.end() || it->second.first != input.pid) {
    std::vector<pid_t> chain = ProcessAndAncestors(input.pid);
    // A process that this /proc does not show (the bridge in another pid namespace, as in
    // Flatpak's sandbox, where the bus and the mixer still give the desktop's pids): only its
    // own pid is known, so only a player that plays from its own process keeps its stream.
    if (chain.empty()) chain.push_back(input.pid);
    it = chains_.insert_or_assign(input.index, std::make_pair(input.pid, std::move(chain))).first;
  }
  return it->second.second;
}

std::vector<uint32_t> Desktop::StreamsOf(const MprisPlayer& player) {
  std::vector<uint32_t> streams;
  // Without a process id nothing can be matched to the player.
  if (player.pid <= 0) return streams;
  std::set<pid_t> player_pids;
  for (const auto& p : mpris_.players())
    if (p->pid > 0) player_pids.insert(p->pid);
  for (const auto& [index, input] : mixer_.inputs()) {
    if (input.pid <= 0 || excluded_.count(input.pid)) continue;
    // The nearest player above the stream's process owns it, so a player started by another
    // player keeps its own streams.
    for (pid_t pid : ChainOf(input)) {
      // Say player 100 started player 200, and a stream belongs to 210 below it: the chain 210,
      // 200, 100 meets 200 first, so the stream is 200's and the walk stops before 100.
      if (!player_pids.count(pid)) continue;
      if (pid == player.pid) streams.push_back(index);
      break;
    }
  }
  return streams;
}

// Judges by the address alone, without opening the file or fetching anything, so a nonzero serial
// does not promise that the read will succeed.
uint32_t Desktop::ArtSerial(const MprisPlayer& player) {
  const ArtScheme scheme = SchemeOf(player.art_url);
  bool readable = scheme == ArtScheme::kFile && PathFromFileUrl(player.art_url).has_value();
  if (scheme == ArtScheme::kHttps) {
    readable = HttpsArt::Get() != nullptr;
    // Told once for the bridge's run, since this is asked again for each State.
    if (!readable && !told_no_curl_) {
      notice_(HttpsArt::LoadError());
      told_no_curl_ = true;
    }
  }
  if (!readable) {
    // Forgetting the entry means that the same address, should it return, gets a new serial.
    art_.erase(player.id);
    return 0;
  }
  auto it = art_.find(player.id);
  if (it != art_.end() && it->second.first == player.art_url) return it->second.second;
  const uint32_t serial = next_art_serial_++;
  art_[player.id] = {player.art_url, serial};
  return serial;
}

channel::Player ChannelPlayer(const MprisPlayer& p) {
  channel::Player out;
  out.id = p.id;
  out.pid = static_cast<uint32_t>(std::max(p.pid, 0));
  out.status = p.status == "Playing"  ? channel::PlayerStatus::kPlaying
               : p.status == "Paused" ? channel::PlayerStatus::kPaused
                                      : channel::PlayerStatus::kStopped;
  out.app_id = p.AppId();
  out.identity = p.identity;
  out.title = p.title;
  out.artist = p.artist;
  out.album = p.album;
  out.length_us = p.length_us < 0 ? -1 : p.length_us;
  out.position_us = p.position_us < 0 ? -1 : p.position_us;
  // The readers let no other rate through; this keeps a State the module always takes.
  out.rate = std::isfinite(p.rate) && std::fabs(p.rate) <= channel::kMaxRate ? p.rate : 1.0;
  out.read_at_unix_us = p.read_at_unix_us;
  return out;
}

channel::State Desktop::BuildState() {
  channel::State state;
  if (mpris_.connected()) state.flags |= channel::kDesktopHasBus;
  if (mixer_.ready()) state.flags |= channel::kDesktopHasMixer;
  const uint32_t current = mpris_.current();
  // The current player first, so that it is never the one cut when there are too many.
  std::vector<const MprisPlayer*> order;
  for (const auto& player : mpris_.players()) {
    if (!player->ready) continue;
    if (player->id == current) {
      order.insert(order.begin(), player.get());
    } else {
      order.push_back(player.get());
    }
  }
  if (order.size() > channel::kMaxPlayers) order.resize(channel::kMaxPlayers);
  std::set<uint32_t> present;
  for (const MprisPlayer* p : order) {
    channel::Player out = ChannelPlayer(*p);
    out.art_serial = ArtSerial(*p);
    if (out.art_serial) out.flags |= channel::kPlayerHasArt;
    if (!StreamsOf(*p).empty()) out.flags |= channel::kPlayerHasMixer;
    if (p->can_control) {
      if (p->can_play) out.flags |= channel::kPlayerCanPlay;
      if (p->can_pause) out.flags |= channel::kPlayerCanPause;
      if (p->can_next) out.flags |= channel::kPlayerCanNext;
      if (p->can_previous) out.flags |= channel::kPlayerCanPrevious;
    }
    present.insert(p->id);
    state.players.push_back(std::move(out));
  }
  state.current_player = present.count(current) ? current : 0;
  for (auto it = art_.begin(); it != art_.end();)
    it = present.count(it->first) ? std::next(it) : art_.erase(it);
  for (auto it = chains_.begin(); it != chains_.end();)
    it = mixer_.inputs().count(it->first) ? std::next(it) : chains_.erase(it);
  return state;
}

}  // namespace carvox::bridge
