// The texture decoder of the Windows build, which has no renderer of its own: a file makes a
// texture when WIC decodes its first frame to 32-bit BGRA, as a game's renderer would need.
// Main thread.
#pragma once

#if defined(_WIN32)
namespace kerosene {

// path is UTF-8.
bool WicDecodes(const char* path);

}  // namespace kerosene
#endif  // _WIN32
