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
  if (file_ == nullptr) return false;
  write_failed_ = false;
  if (!held_.empty() && std::fwrite(held_.data(), 1, held_.size(), file_) != held_.size()) {
    write_failed_ = true;
  }
  held_.clear();
  holding_ = false;
  return true;
}

void Transcript::Line(double at, const std::string& what, const std::string& detail) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%9.3f", at);
  if (file_ != nullptr) {
    if (std::fprintf(file_, "%s  %-10s %s\n", stamp, what.c_str(), detail.c_str()) < 0) {
      write_failed_ = true;
    }
  } else if (holding_) {
    char line[64];
    std::snprintf(line, sizeof line, "%s  %-10s ", stamp, what.c_str());
    held_ += line + detail + "\n";
  }
  if (echo_) std::printf("%s  %-10s %s\n", stamp, what.c_str(), detail.c_str());
}

void Transcript::Flush() {
  if (file_ != nullptr && std::fflush(file_) != 0) write_failed_ = true;
  if (echo_) std::fflush(stdout);
}

bool Transcript::Close() {
  if (file_ == nullptr) return !write_failed_;
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) write_failed_ = true;
  if (std::fclose(file_) != 0) write_failed_ = true;
  file_ = nullptr;
  return !write_failed_;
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
