// What the real-player tests share: the command that runs kerosene-sim (the Linux build's, or
// the one CARVOX_REAL_PLAYERS_KEROSENE names, e.g. the Windows build under Wine), reading a
// file whole and splitting a scenario line into its words. Test thread.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_folder.h"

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

}  // namespace carvox_test
