// The real desktop's players as a scenario acts on them and reads them (--desktop real): the
// "player" steps and expectations, through kerosene-players, the native helper beside
// kerosene-sim (kerosene-sim.exe under Wine starts it as a Linux program). Main thread.
#pragma once

#include <string>
#include <vector>

#include "kerosene/checks.h"
#include "kerosene/scenario.h"

namespace kerosene {

struct RealPlayer {
  std::string bus_name;  // without org.mpris.MediaPlayer2.
  std::string owner;     // its unique connection name, whose order is the players' start order
  unsigned pid = 0;
  std::string status;        // PlaybackStatus: Playing, Paused, Stopped, or "-"
  std::string app_id;        // DesktopEntry, or "-"
  std::vector<int> volumes;  // its process's streams in the sound server, in percent
  std::string title;         // its track's title, or "-"
};

struct RealDesktopView {
  bool ok = false;
  std::string error;
  std::vector<RealPlayer> players;  // in start order
};

class RealPlayers {
 public:
  // helper: kerosene-players' path as this build starts it; work_dir: where its answers go
  // (ending in a separator).
  RealPlayers(std::string helper, std::string work_dir);

  // The desktop now (a fresh answer when the last is older than 100 ms).
  const RealDesktopView& View();
  // Sends a player its MPRIS method, or sets its streams' volume; false with the reason.
  bool Act(const std::string& name, const std::string& what, int percent, std::string* error);

  // "player NAME ..." steps and "expect ... player NAME ..." checks.
  bool CompileStep(const StepInput& in, std::string* what, int* percent) const;
  bool CompileCheck(const StepInput& in, size_t first, Check* check);

 private:
  // Runs the helper with these words and waits (bounded) for its answer's lines.
  bool Request(const std::vector<std::string>& words, std::vector<std::string>* lines,
               std::string* error);
  std::string helper_;
  std::string work_dir_;
  int requests_ = 0;
  RealDesktopView view_;
  long long view_at_ms_ = -1000000;
};

// The player a NAME or NAME#N picks: by bus name, by app id, or by the bus name's part before
// its first dot (mpv for mpv.instance123); #N the Nth of several, in start order. Null with
// the reason when none or several match.
const RealPlayer* FindPlayer(const RealDesktopView& view, const std::string& name,
                             std::string* error);

// The helper's list answer read into a view.
RealDesktopView ReadPlayerList(const std::vector<std::string>& lines);

}  // namespace kerosene
