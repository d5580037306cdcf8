// The run's transcript: one timestamped line per thing the host saw or the desktop was asked,
// written to transcript.txt as it happens and echoed to the console. Main thread.
#pragma once

#include <cstdio>
#include <string>

namespace kerosene {

class Transcript {
 public:
  Transcript() = default;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript();

  // Without a file the lines only go to the console (or nowhere when echo is off).
  bool Open(const std::string& path);
  void SetEcho(bool echo) { echo_ = echo; }
  // "   12.350  what  detail"
  void Line(double at, const std::string& what, const std::string& detail);
  void Flush();

 private:
  std::FILE* file_ = nullptr;
  bool echo_ = true;
};

// The text in double quotes as a scenario would write it, so that reading it back gives the
// text again: quotes escaped, backslashes doubled only where they would read as an escape.
std::string Quoted(const std::string& text);

}  // namespace kerosene
