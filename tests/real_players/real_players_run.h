// What the real-player tests share: the command that runs kerosene-sim (the Linux build's, or
// the one CARVOX_REAL_PLAYERS_KEROSENE names, e.g. the Windows build under Wine), reading a
// file whole, splitting a scenario line into its words, and a scenario's run on the desktop.
// Test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_folder.h"
#include "support/real_desktop/real_desktop.h"

namespace carvox_test {

// Words separated by spaces; the scenario and the output folder follow them.
inline std::vector<std::string> KeroseneCommand() {
  std::vector<std::string> words;
  if (const char* command = std::getenv("CARVOX_REAL_PLAYERS_KEROSENE"); command && *command) {
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return {ProgramFolder() + "kerosene-sim"};
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of a line, with "quoted words" kept whole.
inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> std::ws && !in.eof()) {
    if (in.peek() == '"') {
      in.get();
      std::getline(in, w, '"');
    } else {
      in >> w;
    }
    words.push_back(w);
  }
  return words;
}

// Runs the scenario file (of tests/real_players/) on the desktop as the run'th of the test,
// handing each "echo do ..." line's words to `act` as it comes; `kerosene`, when given, learns
// kerosene-sim's pid before the first line. The transcript, and the exit code in `exit_code`.
inline std::string RunRealScenario(RealDesktop& desktop, const std::string& file, int run,
                                   std::chrono::seconds bound,
                                   const std::function<void(const std::vector<std::string>&)>& act,
                                   int* exit_code, pid_t* kerosene = nullptr) {
  const std::string out = desktop.dir() + "/out-" + std::to_string(run);
  std::vector<std::string> argv = KeroseneCommand();
  argv.insert(argv.end(),
              {"--desktop", "real", std::string(CARVOX_REAL_PLAYERS_DIR) + file, "--out", out});
  const std::string log = "kerosene-" + std::to_string(run) + ".log";
  const pid_t pid = desktop.Spawn(argv, log);
  if (kerosene != nullptr) *kerosene = pid;
  EXPECT_GT(pid, 0);
  size_t seen = 0;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + bound;
  bool ended = false;
  while (!ended) {
    ended = desktop.HasEnded(pid, &status);
    const std::string text = ReadFile(desktop.dir() + "/" + log);
    size_t line_end;
    while ((line_end = text.find('\n', seen)) != std::string::npos) {
      const std::string line = text.substr(seen, line_end - seen);
      seen = line_end + 1;
      const size_t echo = line.find("  echo       do ");
      if (echo != std::string::npos) act(Words(line.substr(echo + 13)));
    }
    if (!ended && std::chrono::steady_clock::now() > end) {
      desktop.Stop(pid);
      ADD_FAILURE() << file << " did not end within its bound";
      break;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ReadFile(desktop.dir() + "/" + log);
}

}  // namespace carvox_test
