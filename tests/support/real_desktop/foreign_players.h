// Players nobody here wrote, on a RealDesktop: VLC (its D-Bus control, run as an unprivileged
// user since it refuses root), Chromium and Firefox ESR on a page of the test's own with Media
// Session metadata and artwork, under a virtual X server (Xvfb). Use it from the test's thread.
//
//   CARVOX_START_REAL_DESKTOP(desktop);
//   ForeignPlayers foreign(desktop.get());
//   if (std::string missing = ForeignPlayers::Missing(ForeignKind::kVlc); ...) skip or fail
//   pid_t vlc = foreign.Start(ForeignKind::kVlc, {tags_one, tags_two});  // paused, on the bus
//   foreign.Name(vlc);              // its MPRIS name without the prefix, "vlc" or "chromium..."
//   foreign.Family(vlc);            // it and its children: a browser plays from a child
//   foreign.Quit(vlc);              // TERM, then KILL after a bound; its children too
//
// Everything it starts is started through the desktop (its environment, its log folder) and
// stopped by pid here, the display last.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "real_desktop.h"

namespace carvox_test {

enum class ForeignKind { kVlc, kChromium, kFirefox };

// "vlc", "chromium", "firefox": for test names and logs.
const char* KindName(ForeignKind kind);

class ForeignPlayers {
 public:
  explicit ForeignPlayers(RealDesktop* desktop) : desktop_(desktop) {}
  ~ForeignPlayers();
  ForeignPlayers(const ForeignPlayers&) = delete;
  ForeignPlayers& operator=(const ForeignPlayers&) = delete;

  // "" when the programs that this kind needs are installed, else what is missing.
  static std::string Missing(ForeignKind kind);

  // Starts the player on these tracks (written by the desktop, with a PNG cover each), waits
  // until its MPRIS name is on the bus with the first track's title and its status is Paused.
  // `extra` goes on the player's command line. Its pid, or 0 (see last_error()).
  pid_t Start(ForeignKind kind, const std::vector<TrackTags>& tracks,
              const std::vector<std::string>& extra = {});
  // The player's MPRIS name without "org.mpris.MediaPlayer2.", as found when it started.
  std::string Name(pid_t pid) const;
  // The process and its live descendants.
  std::vector<pid_t> Family(pid_t pid) const;
  // Stops the player by its pid and then whatever of its family outlived it; whether all of
  // them had ended within the bounds.
  bool Quit(pid_t pid);

  const std::string& last_error() const { return last_error_; }

 private:
  struct Started {
    pid_t pid = 0;
    std::string name;
  };
  bool StartDisplay();
  bool PreparePlayerUser();
  std::string WritePage(const std::vector<std::string>& files,
                        const std::vector<TrackTags>& tracks);
  pid_t Launch(ForeignKind kind, const std::vector<std::string>& files,
               const std::vector<TrackTags>& tracks, const std::vector<std::string>& extra);
  bool Fail(const std::string& message);

  RealDesktop* desktop_;
  std::vector<Started> started_;
  pid_t display_pid_ = 0;
  std::string display_;  // ":N" once Xvfb answers
  std::string player_user_;
  std::string player_home_;
  int pages_ = 0;
  std::string last_error_;
};

}  // namespace carvox_test
