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

  // Without a file the lines only go to the console (or nowhere when echo is off). After
  // Hold, lines wait in memory until Open writes them, so that a run that stops before
  // opening has touched no file.
  void Hold() { holding_ = true; }
  bool Open(const std::string& path);
  void SetEcho(bool echo) { echo_ = echo; }
  bool echoes() const { return echo_; }
  // "   12.350  what  detail"
  void Line(double at, const std::string& what, const std::string& detail);
  void Flush();
  // Closes the file; false when any line could not be written to it (a full disk).
  bool Close();

 private:
  std::FILE* file_ = nullptr;
  std::string held_;
  bool holding_ = false;
  bool echo_ = true;
  bool write_failed_ = false;
};

// The text in double quotes as a scenario would write it, so that reading it back gives the
// text again: quotes escaped, backslashes doubled only where they would read as an escape.
std::string Quoted(const std::string& text);

}  // namespace kerosene
