// The scenario format's text layer: lines split into words (double quotes group words,
// "#" starts a comment), numbers read strictly, errors that name the file and the line.
// Main thread.
#include "kerosene/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kerosene/transcript.h"

namespace kerosene {

// Turns a scenario's text into steps and supplies the number readers and error messages used to
// check them. LoadScenarioFile vets and reads a file, then hands its text to ParseScenario, which
// runs SplitWords line by line and keeps the lines that have words, each with its line number.
// StepInput later checks one step's word count and numbers, through NumberProblem, and At puts the
// file and line in front of the message. SplitWords reports only a bare phrase, which
// ParseScenario completes with the place and "expected". The Read functions give no message at
// all, only false.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // A hash starts a comment only where a word could begin, so a#b stays one word and a hash
    // inside quotes is plain text.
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
      // Text right after a closing quote, as in "a"b, is refused rather than glued on or split off
      // as a second word.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        *error = "a space after the closing double quote";
        return false;
      }
    } else {
      // A quote in the middle of a bare word is an ordinary character: a"b is a word of three
      // characters.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        word.push_back(line[i]);
        ++i;
      }
    }
    // An empty pair of quotes gets here too, so "" counts as a word, an empty one.
    words->push_back(word);
  }
  return true;
}

bool ParseScenario(const std::string& text, const std::string& file, const std::string& folder,
                   Scenario* scenario, std::string* error) {
  scenario->file = file;
  scenario->folder = folder;
  scenario->steps.clear();
  // A byte-order mark that an editor put at the start is no part of the first step.
  const size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::istringstream lines(text.substr(bom));
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    Step step;
    step.line = number;
    std::string why;
    // Texts go on to C strings and to the transcript, where a NUL would cut them short, and
    // an invisible mark inside a line would make words that look alike differ.
    if (const size_t nul = line.find('\0'); nul != std::string::npos) {
      *error = file + ":" + std::to_string(number) + ": expected text, not a NUL byte at column " +
               std::to_string(nul + 1);
      return false;
    }
    // Only one mark at the very start of the text was skipped above; a second one there is refused
    // like any other.
    if (const size_t mark = line.find("\xEF\xBB\xBF"); mark != std::string::npos) {
      *error = file + ":" + std::to_string(number) +
               ": expected text, not a byte-order mark (U+FEFF) at column " +
               std::to_string(mark + 1);
      return false;
    }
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
  // Checked before opening, because opening a pipe can block and a folder or a device has no size
  // that could fill the buffer.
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
  // The read must deliver exactly size bytes, so a file that shrank in between fails here instead
  // of leaving NULs at the end of the text. Binary mode keeps the count equal to the size on
  // Windows too; the carriage returns it leaves are blanks to SplitWords.
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    *error = path + ": cannot read the scenario file";
    return false;
  }
  size_t slash = path.find_last_of("/\\");
  // The separator stays on, so a file name can be appended directly: runs/a.txt gives runs/ and a
  // bare a.txt gives ./.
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
  // strtoll reports overflow through errno but does not clear it on success, so an older error
  // would otherwise refuse a good number.
  errno = 0;
  long long parsed = std::strtoll(word.c_str(), nullptr, 10);
  // The range test comes before the cast to int: 3000000000 fits a long long but would change its
  // value as an int.
  if (errno != 0 || parsed < -2147483648LL || parsed > 2147483647LL) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Takes digits with at most one dot and no sign: .5 and 5. read, while a lone dot, 1.2.3 and +1 do
// not. The output is left alone on failure.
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

std::string NumberProblem(const std::string& word, double min, double max, bool whole,
                          double* value) {
  // Signed decimals only, as ReadInt and ReadSeconds take them: no exponent, no hex.
  size_t start = !word.empty() && (word[0] == '-' || word[0] == '+') ? 1 : 0;
  bool dot = false;
  bool digit = false;
  for (size_t i = start; i < word.size(); ++i) {
    if (word[i] == '.' && !dot) {
      dot = true;
    } else if (word[i] >= '0' && word[i] <= '9') {
      digit = true;
    } else {
      return "is not a number";
    }
  }
  if (!digit) return "is not a number";
  const double parsed = std::strtod(word.c_str(), nullptr);
  if (!std::isfinite(parsed)) return "is above " + NumberText(max);
  // The order of the tests picks the message. For a whole number from 1 to 10, -2.5 "is negative"
  // rather than not whole, and 0.5 "is not a whole number" rather than below 1.
  if (parsed < 0 && min >= 0) return "is negative";
  // The dot itself decides, not the value, so 3.0 is refused as well.
  if (whole && dot) return "is not a whole number";
  if (parsed < min) return "is below " + NumberText(min);
  if (parsed > max) return "is above " + NumberText(max);
  *value = parsed == 0 ? 0.0 : parsed;  // never a negative zero
  return {};
}

std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string At(const Scenario& scenario, const Step& step, const std::string& message) {
  return scenario.file + ":" + std::to_string(step.line) + ": " + message;
}

bool StepInput::Expected(const std::string& what) const {
  *error = At(scenario, step, "expected " + what);
  return false;
}

bool StepInput::Count(size_t n, const std::string& form) const {
  const std::vector<std::string>& w = words();
  if (w.size() > n) return Expected(form + ", not also " + Quoted(w[n]) + " after it");
  // back() needs at least one word, which holds for parsed steps because ParseScenario drops lines
  // without words.
  if (w.size() < n) return Expected(form + ", not a line that ends after " + Quoted(w.back()));
  return true;
}

// Word i must exist, since words()[i] is not range-checked; check the length first, for instance
// with Count.
bool StepInput::Number(size_t i, const std::string& form, const std::string& name, double min,
                       double max, double* value) const {
  const std::string problem = NumberProblem(words()[i], min, max, false, value);
  if (problem.empty()) return true;
  return Expected(form + ", with " + name + " from " + NumberText(min) + " to " + NumberText(max) +
                  ", not " + Quoted(words()[i]) + ", which " + problem);
}

bool StepInput::Whole(size_t i, const std::string& form, const std::string& name, int min, int max,
                      int* value, const std::string& range_note) const {
  double number = 0;
  // The bounds are ints and a dot is refused, so a number that passes converts to int exactly.
  const std::string problem = NumberProblem(words()[i], min, max, true, &number);
  if (problem.empty()) {
    *value = static_cast<int>(number);
    return true;
  }
  return Expected(form + ", with " + name + " from " + std::to_string(min) + " to " +
                  std::to_string(max) + range_note + ", not " + Quoted(words()[i]) + ", which " +
                  problem);
}

std::string StepText(const Step& step) {
  std::string out;
  for (const std::string& word : step.words) {
    if (!out.empty()) out.push_back(' ');
    // A word stays bare only if SplitWords would read it back unchanged whatever its place in the
    // line; the empty word and words with blanks, quotes, hashes or backslashes are quoted.
    bool plain = !word.empty() && word.find_first_of(" \t\"#\\") == std::string::npos;
    out += plain ? word : Quoted(word);
  }
  return out;
}

}  // namespace kerosene
