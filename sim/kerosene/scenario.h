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

// What is wrong with a word read as a number from min to max (whole numbers only when
// whole): "is not a number", "is negative", "is not a whole number", "is above 86400",
// "is below 1"; empty when it reads, with the number in *value.
std::string NumberProblem(const std::string& word, double min, double max, bool whole,
                          double* value);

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

  // The line has exactly n words; otherwise "expected FORM, not also "WORD" after it" or
  // "expected FORM, not a line that ends after "WORD"".
  bool Count(size_t n, const std::string& form) const;
  // Word i as a number from min to max; otherwise "expected FORM, with NAME from MIN to MAX,
  // not "WORD", which is negative" (or what else is wrong with it).
  bool Number(size_t i, const std::string& form, const std::string& name, double min, double max,
              double* value) const;
  bool Whole(size_t i, const std::string& form, const std::string& name, int min, int max,
             int* value, const std::string& range_note = "") const;
};

// A bound written as a scenario would: 86400, 0.5.
std::string NumberText(double value);

// The whole step, words requoted where needed, for the transcript.
std::string StepText(const Step& step);

}  // namespace kerosene
