// The scenario format's text layer: lines split into words (double quotes group words,
// "#" starts a comment), numbers read strictly, errors that name the file and the line.
// Main thread.
#include "kerosene/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kerosene/transcript.h"

namespace kerosene {

bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string word;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i];
        if (d == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          word.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) {
        *error = "a closing double quote";
        return false;
      }
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        *error = "a space after the closing double quote";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        word.push_back(line[i]);
        ++i;
      }
    }
    words->push_back(word);
  }
  return true;
}

bool ParseScenario(const std::string& text, const std::string& file, const std::string& folder,
                   Scenario* scenario, std::string* error) {
  scenario->file = file;
  scenario->folder = folder;
  scenario->steps.clear();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    Step step;
    step.line = number;
    std::string why;
    if (!SplitWords(line, &step.words, &why)) {
      *error = file + ":" + std::to_string(number) + ": expected " + why;
      return false;
    }
    if (!step.words.empty()) scenario->steps.push_back(std::move(step));
  }
  if (scenario->steps.empty()) {
    // A run of no steps would check nothing and still report success.
    *error = file + ": expected at least one step, such as wait 1";
    return false;
  }
  return true;
}

bool LoadScenarioFile(const std::string& path, Scenario* scenario, std::string* error) {
  // Scenarios are written by hand; anything this big is some other file.
  constexpr uintmax_t kMaxBytes = 1u << 20;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = path + ": cannot open the scenario file";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *error = path + ": expected a scenario file, not " +
             (std::filesystem::is_directory(status) ? "a folder" : "a device or a pipe");
    return false;
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxBytes) {
    *error = path + ": expected a scenario file of at most 1 MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    *error = path + ": cannot read the scenario file";
    return false;
  }
  size_t slash = path.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  return ParseScenario(text, path, folder, scenario, error);
}

bool ReadInt(const std::string& word, int* value) {
  if (word.empty()) return false;
  size_t start = word[0] == '-' || word[0] == '+' ? 1 : 0;
  if (start == word.size()) return false;
  for (size_t i = start; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
  }
  errno = 0;
  long long parsed = std::strtoll(word.c_str(), nullptr, 10);
  if (errno != 0 || parsed < -2147483648LL || parsed > 2147483647LL) return false;
  *value = static_cast<int>(parsed);
  return true;
}

bool ReadSeconds(const std::string& word, double* seconds) {
  if (word.empty()) return false;
  bool dot = false;
  bool digit = false;
  for (char c : word) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  double parsed = std::strtod(word.c_str(), nullptr);
  if (!std::isfinite(parsed) || parsed < 0.0) return false;
  *seconds = parsed;
  return true;
}

bool ReadOnOff(const std::string& word, bool* on) {
  if (word == "on") *on = true;
  if (word == "off") *on = false;
  return word == "on" || word == "off";
}

std::string At(const Scenario& scenario, const Step& step, const std::string& message) {
  return scenario.file + ":" + std::to_string(step.line) + ": " + message;
}

bool StepInput::Expected(const std::string& what) const {
  *error = At(scenario, step, "expected " + what);
  return false;
}

std::string StepText(const Step& step) {
  std::string out;
  for (const std::string& word : step.words) {
    if (!out.empty()) out.push_back(' ');
    bool plain = !word.empty() && word.find_first_of(" \t\"#\\") == std::string::npos;
    out += plain ? word : Quoted(word);
  }
  return out;
}

}  // namespace kerosene
