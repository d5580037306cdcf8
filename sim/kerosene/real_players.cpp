// The "player" steps and expectations of --desktop real, and kerosene-players' answers read
// into a view of the desktop. Main thread.
#include "kerosene/real_players.h"

#include "kerosene/transcript.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kerosene {
namespace {

constexpr int kAnswerBoundMs = 8000;  // the helper's own calls are bounded at 2 and 3 s
// A check's count and got may both ask for the view in quick succession; within this age they
// share one answer instead of starting the helper again.
constexpr long long kFreshMs = 100;

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Pairs a scenario's word with the MPRIS method it calls. Both CompileStep and Act read the table,
// so a word added here is accepted and sent alike. "volume" is absent because it takes a number
// and goes to the helper as a command of its own.
struct Method {
  const char* word;
  const char* mpris;
};
constexpr Method kMethods[] = {{"play", "Play"},
                               {"pause", "Pause"},
                               {"next", "Next"},
                               {"previous", "Previous"},
                               {"quit", "Quit"}};
// The first three are compared letter for letter with the status the helper reports; "closed" is
// no status but the absence of the player, which CompileCheck treats apart.
constexpr const char* kStates[] = {"Playing", "Paused", "Stopped", "closed"};

// The numbers of a unique name (":1.23" gives 1, 23), the order the bus gave them out in.
std::vector<long> OwnerOrder(const std::string& owner) {
  std::vector<long> numbers;
  std::string part;
  // The length test comes first because substr(1) throws on an empty string. An owner without
  // numbers gives an empty list, which sorts before the others.
  std::istringstream in(owner.size() > 1 ? owner.substr(1) : std::string());
  while (std::getline(in, part, '.')) numbers.push_back(std::strtol(part.c_str(), nullptr, 10));
  return numbers;
}

#if defined(_WIN32)
std::wstring Wide(const std::string& text) {
  // UTF-16 needs at most one unit for each UTF-8 byte, so the text's size plus the terminator is
  // always room enough and no measuring call is needed.
  std::wstring out(text.size() + 1, L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  // With a length of -1 the count n includes the terminator, which is cut off here; a failed
  // conversion gives 0 and so an empty string.
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

// The Linux path of a Windows one, for the Linux helper: Wine's own conversion.
std::string UnixPath(const std::string& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto convert = reinterpret_cast<Convert>(
      kernel ? reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name"))
             : nullptr);
  // Ordinary Windows has no such export; the empty result makes Start refuse with a reason.
  if (convert == nullptr) return {};
  char* unix_path = convert(Wide(path).c_str());
  if (unix_path == nullptr) return {};
  std::string out = unix_path;
  // Wine allocates the returned path on the process heap, so it is copied first and then freed
  // there, not with free or delete.
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

// Wine runs the ELF as a Linux process and gives no handle worth waiting on: the answer file
// says when it is done.
bool Start(const std::string& helper, const std::vector<std::string>& words,
           const std::string& answer, std::string* error) {
  const std::string unix_answer = UnixPath(answer);
  if (unix_answer.empty()) {
    *error = "no Linux path for " + answer + " (not under Wine?)";
    return false;
  }
  // The quotes keep a path or word with spaces together as one argument. CreateProcessW may write
  // into the command line, hence a string of its own and not a constant.
  std::wstring command = L"\"" + Wide(helper) + L"\" --out \"" + Wide(unix_answer) + L"\"";
  for (const std::string& w : words) command += L" \"" + Wide(w) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(Wide(helper).c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    *error = "cannot start " + helper + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Closing the handles does not end the helper; it only gives up this program's hold on it.
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  return true;
}
// Start keeps no handles here, so there is nothing to collect; Request can call Reap on either
// system.
void Reap() {}
#else
// Children not yet waited for. Start adds to it and Reap takes away, so that ended helpers do not
// pile up as zombies.
std::vector<pid_t> started;

bool Start(const std::string& helper, const std::vector<std::string>& words,
           const std::string& answer, std::string* error) {
  std::vector<std::string> argv_text = {helper, "--out", answer};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  // These pointers lead into argv_text's strings, so that vector must be complete before they are
  // taken: growing it afterwards could move the strings.
  std::vector<char*> argv;
  for (std::string& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output go to /dev/null, since the answer travels by file; standard error stays
  // shared with this program.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, not -1 with errno.
  const int failed = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    *error = "cannot start " + helper;
    return false;
  }
  started.push_back(pid);
  return true;
}
// Helpers that have written their answer end at once; one that has not yet is reaped later.
void Reap() {
  started.erase(std::remove_if(started.begin(), started.end(),
                               [](pid_t pid) {
                                 int status = 0;
                                 // WNOHANG gives 0 while the child still runs, which keeps it
                                 // listed. Its pid (now reaped) or -1 (no such child to wait for)
                                 // drops it.
                                 return waitpid(pid, &status, WNOHANG) != 0;
                               }),
                started.end());
}
#endif

}  // namespace

// Reads lines by their first word and passes over unknown ones, the closing "done" among them. For
// example "player vlc :1.5 4242 Playing vlc Some Song" gives pid 4242, status Playing, app id vlc
// and the title "Some Song".
RealDesktopView ReadPlayerList(const std::vector<std::string>& lines) {
  RealDesktopView view;
  view.ok = true;
  // Streams are gathered first and matched after the loop, so the order of player and stream lines
  // does not matter.
  std::vector<std::pair<unsigned, int>> streams;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "player") {
      RealPlayer p;
      in >> p.bus_name >> p.owner >> p.pid >> p.status >> p.app_id;
      if (in >> std::ws) std::getline(in, p.title);
      // A line that breaks off early, or whose pid is no number, leaves app_id empty and is
      // dropped here.
      if (!p.bus_name.empty() && !p.app_id.empty()) view.players.push_back(p);
    } else if (kind == "stream") {
      unsigned pid = 0;
      int percent = -1;
      if (in >> pid >> percent) streams.emplace_back(pid, percent);
    } else if (kind == "error") {
      view.ok = false;
      std::getline(in >> std::ws, view.error);
    }
  }
  for (RealPlayer& p : view.players) {
    // A player with pid 0 gets no streams. Two players of one process both get all of that
    // process's streams.
    for (const auto& [pid, percent] : streams)
      if (p.pid != 0 && pid == p.pid) p.volumes.push_back(percent);
  }
  std::stable_sort(view.players.begin(), view.players.end(),
                   [](const RealPlayer& a, const RealPlayer& b) {
                     // Compared as numbers, ":1.9" comes before ":1.10"; as text it would come
                     // after.
                     return OwnerOrder(a.owner) < OwnerOrder(b.owner);
                   });
  return view;
}

// The result points into view.players, so it lasts only as long as that view is left unchanged.
const RealPlayer* FindPlayer(const RealDesktopView& view, const std::string& name,
                             std::string* error) {
  std::string wanted = name;
  int nth = 0;
  if (const size_t hash = name.rfind('#'); hash != std::string::npos) {
    wanted = name.substr(0, hash);
    // "mpv#2" gives wanted "mpv" and nth 2. "#0" or a suffix that is no number gives 0, which
    // counts as no number at all.
    nth = std::atoi(name.c_str() + hash + 1);
  }
  std::vector<const RealPlayer*> matches;
  for (const RealPlayer& p : view.players) {
    if (p.bus_name == wanted || p.app_id == wanted ||
        p.bus_name.substr(0, p.bus_name.find('.')) == wanted)
      matches.push_back(&p);
  }
  std::string names;
  for (const RealPlayer* p : matches) names += (names.empty() ? "" : ", ") + p->bus_name;
  if (nth > 0) {
    if (static_cast<size_t>(nth) <= matches.size()) return matches[nth - 1];
    *error = "no player " + name + " (" + std::to_string(matches.size()) + " match " + wanted +
             (names.empty() ? "" : ": " + names) + ")";
    return nullptr;
  }
  // Without a number the name must match exactly one player. CompileCheck's "closed" relies on the
  // words "no player" opening the message, so that an ambiguous name does not pass for a closed
  // player.
  if (matches.size() == 1) return matches[0];
  *error = matches.empty() ? "no player " + name + " on the session bus"
                           : name + " names " + std::to_string(matches.size()) + " players (" +
                                 names + "): say " + wanted + "#1, " + wanted + "#2 ...";
  return nullptr;
}

RealPlayers::RealPlayers(std::string helper, std::string work_dir)
    : helper_(std::move(helper)), work_dir_(std::move(work_dir)) {}

bool RealPlayers::Request(const std::vector<std::string>& words, std::vector<std::string>* lines,
                          std::string* error) {
  Reap();
  // A number for each request keeps a late answer to one that timed out from being read as the
  // answer to this one.
  const std::string answer = work_dir_ + "players-" + std::to_string(++requests_) + ".txt";
  // The count starts anew with each object, so an earlier run may have left a file of this name.
  std::remove(answer.c_str());
  if (!Start(helper_, words, answer, error)) return false;
  const long long end = SteadyMs() + kAnswerBoundMs;
  for (;;) {
    // The first successful open decides: a file whose last line is not "done" fails the request
    // and is not read again, so the helper must make it appear whole.
    std::ifstream in(answer, std::ios::binary);
    if (in) {
      lines->clear();
      for (std::string line; std::getline(in, line);) lines->push_back(line);
      // Windows does not delete a file that this stream still holds open.
      in.close();
      std::remove(answer.c_str());
      if (!lines->empty() && lines->back() == "done") return true;
      *error = "kerosene-players gave no whole answer";
      return false;
    }
    if (SteadyMs() > end) {
      *error =
          "kerosene-players did not answer within " + std::to_string(kAnswerBoundMs / 1000) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A refresh replaces view_, and with it the players that pointers from FindPlayer lead to.
const RealDesktopView& RealPlayers::View() {
  if (SteadyMs() - view_at_ms_ < kFreshMs) return view_;
  std::vector<std::string> lines;
  std::string error;
  if (Request({"list"}, &lines, &error)) {
    view_ = ReadPlayerList(lines);
  } else {
    // A failure is kept like an answer, so a helper that does not respond is not asked again
    // within kFreshMs.
    view_ = RealDesktopView{};
    view_.error = error;
  }
  // Taken after the request, so the age counts from the answer's arrival and not from the wait for
  // it.
  view_at_ms_ = SteadyMs();
  return view_;
}

bool RealPlayers::Act(const std::string& name, const std::string& what, int percent,
                      std::string* error) {
  view_at_ms_ = -1000000;  // the answer must come from after the action's moment
  const RealDesktopView view = View();
  if (!view.ok) {
    *error = view.error;
    return false;
  }
  const RealPlayer* player = FindPlayer(view, name, error);
  if (player == nullptr) return false;
  std::vector<std::string> words;
  if (what == "volume") {
    // Volume is addressed by process, as the sound server's streams are matched by pid; methods go
    // to the bus name.
    words = {"volume", std::to_string(player->pid), std::to_string(percent)};
  } else {
    for (const Method& m : kMethods)
      if (what == m.word) words = {"act", player->bus_name, m.mpris};
  }
  std::vector<std::string> lines;
  // The view read above shows the desktop before the action; the next View must ask again, even if
  // the action fails.
  view_at_ms_ = -1000000;
  if (!Request(words, &lines, error)) return false;
  // Otherwise the reason is what follows the first word; a line without a space is given whole, as
  // npos + 1 is 0.
  if (lines.size() >= 1 && lines[0].rfind("ok", 0) == 0) return true;
  *error = lines.empty() ? "no answer" : lines[0].substr(lines[0].find(' ') + 1);
  return false;
}

// Checks the words before the scenario runs and hands back what Act takes later; percent is set
// for "volume" alone.
bool RealPlayers::CompileStep(const StepInput& in, std::string* what, int* percent) const {
  const std::vector<std::string>& w = in.words();
  const std::string form =
      "player NAME play|pause|next|previous|quit, or player NAME volume PERCENT";
  if (w.size() < 3) return in.Count(3, form);
  *what = w[2];
  if (w[2] == "volume") {
    return in.Count(4, form) && in.Whole(3, form, "PERCENT", 0, 100, percent);
  }
  for (const Method& m : kMethods)
    if (w[2] == m.word) return in.Count(3, form);
  return in.Expected(form + ", not " + Quoted(w[2]));
}

// Word first is "player", the name and state follow. The functions stored in check capture this,
// so the object must outlive the check.
bool RealPlayers::CompileCheck(const StepInput& in, size_t first, Check* check) {
  const std::vector<std::string>& w = in.words();
  const std::string form =
      "player NAME Playing|Paused|Stopped|closed, or player NAME volume PERCENT";
  if (w.size() < first + 3) return in.Count(first + 3, form);
  const std::string name = w[first + 1], state = w[first + 2];
  if (state == "volume") {
    int percent = 0;
    if (!in.Count(first + 4, form) || !in.Whole(first + 3, form, "PERCENT", 0, 100, &percent))
      return false;
    // Holds when the player has streams and every one is at that level.
    check->count = [this, name, percent] {
      std::string error;
      const RealPlayer* p = FindPlayer(View(), name, &error);
      return p != nullptr && !p->volumes.empty() &&
                     std::all_of(p->volumes.begin(), p->volumes.end(),
                                 [&](int v) { return v == percent; })
                 ? 1
                 : 0;
    };
    // Tells what was seen instead, with the missing player, the missing streams and the wrong
    // levels told apart.
    check->got = [this, name] {
      std::string error;
      const RealPlayer* p = FindPlayer(View(), name, &error);
      if (p == nullptr) return View().ok ? error : View().error;
      if (p->volumes.empty()) return name + " has no stream in the sound server";
      std::string levels;
      for (int v : p->volumes) levels += (levels.empty() ? "" : ", ") + std::to_string(v) + "%";
      return name + "'s streams are at " + levels;
    };
    return true;
  }
  if (std::find(std::begin(kStates), std::end(kStates), state) == std::end(kStates))
    return in.Expected(form + ", not " + Quoted(state));
  if (!in.Count(first + 3, form)) return false;
  check->count = [this, name, state] {
    std::string error;
    // One view serves both tests below, so ok and the player come from the same answer.
    const RealDesktopView& view = View();
    const RealPlayer* p = FindPlayer(view, name, &error);
    // Closed: the desktop answered and no player of that name is on the bus.
    if (state == "closed")
      return view.ok && p == nullptr && error.rfind("no player", 0) == 0 ? 1 : 0;
    return p != nullptr && p->status == state ? 1 : 0;
  };
  check->got = [this, name] {
    std::string error;
    const RealPlayer* p = FindPlayer(View(), name, &error);
    if (!View().ok) return View().error;
    return p != nullptr ? name + " is " + p->status : error;
  };
  return true;
}

}  // namespace kerosene
