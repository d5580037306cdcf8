// The scenario format's text layer: lines split into words (double quotes group words,
// "#" starts a comment), numbers read strictly, errors that name the file and the line.
// Main thread.
#pragma once

#include <string>
#include <vector>

namespace kerosene {

struct Step {
  int line = 0;
  std::vector<std::string> words;
};

struct Scenario {
  std::string file;    // as named in messages
  std::string folder;  // where relative file names in the scenario are looked up
  std::vector<Step> steps;
};

// Reads the text into steps; false with "FILE:LINE: what was expected" in error.
bool ParseScenario(const std::string& text, const std::string& file, const std::string& folder,
                   Scenario* scenario, std::string* error);
bool LoadScenarioFile(const std::string& path, Scenario* scenario, std::string* error);

// Splits one line; false on an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

// Whole-word numbers only: "12", "-3", "0.25"; no trailing text, no hex, no empty word.
bool ReadInt(const std::string& word, int* value);
bool ReadSeconds(const std::string& word, double* seconds);  // 0 or more, finite
bool ReadOnOff(const std::string& word, bool* on);           // "on" or "off"

// "FILE:LINE: message"
std::string At(const Scenario& scenario, const Step& step, const std::string& message);

// The step being checked, and where its error goes: Expected writes "FILE:LINE: expected
// WHAT" and returns false, so a check reads `if (...) return in.Expected("...");`.
struct StepInput {
  const Scenario& scenario;
  const Step& step;
  std::string* error;

  const std::vector<std::string>& words() const { return step.words; }
  bool Expected(const std::string& what) const;
};

// The whole step, words requoted where needed, for the transcript.
std::string StepText(const Step& step);

}  // namespace kerosene
