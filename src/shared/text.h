// Fixed-size UTF-8 text buffers: printed with "%s", cut to the size less one, always
// terminated. Either thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace carvox {

// Cuts by bytes, so a cut inside a multi-byte character keeps only its leading bytes.
// Returns the full length of text, as snprintf does.
inline int CopyText(char* out, size_t capacity, const char* text) {
  if (text == nullptr) text = "";
  if (capacity == 0) return static_cast<int>(std::strlen(text));
  return std::snprintf(out, capacity, "%s", text);
}

template <size_t N>
int CopyText(char (&out)[N], const char* text) {
  return CopyText(out, N, text);
}

}  // namespace carvox
