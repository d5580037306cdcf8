// The run's transcript: one timestamped line per thing the host saw or the desktop was asked,
// written to transcript.txt as it happens and echoed to the console. Main thread.
#include "kerosene/transcript.h"

namespace kerosene {

Transcript::~Transcript() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Transcript::Open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  // Binary, so the Windows build writes LF line endings as the Linux one does.
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr;
}

void Transcript::Line(double at, const std::string& what, const std::string& detail) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%9.3f", at);
  if (file_ != nullptr) std::fprintf(file_, "%s  %-10s %s\n", stamp, what.c_str(), detail.c_str());
  if (echo_) std::printf("%s  %-10s %s\n", stamp, what.c_str(), detail.c_str());
}

void Transcript::Flush() {
  if (file_ != nullptr) std::fflush(file_);
  if (echo_) std::fflush(stdout);
}

std::string Quoted(const std::string& text) {
  // A backslash is doubled only where a reader would take it for an escape: before a quote,
  // before another backslash, or before the closing quote. Windows paths stay as written.
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escape_next = i + 1 == text.size() || text[i + 1] == '"' || text[i + 1] == '\\';
    if (c == '"' || (c == '\\' && escape_next)) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace kerosene
