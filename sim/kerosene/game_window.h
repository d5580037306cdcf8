// The game's window on Windows: a real, visible top-level window of the scenario's client
// size, which the addon's window probe finds and measures as it would the game's. Created by
// the main thread; the window lives on a thread of its own that does nothing but pump its
// messages, so no wait of the main thread (the addon's shutdown joins its worker) can stall it.
#pragma once

#if defined(_WIN32)
#include <string>

namespace kerosene {

class GameWindow {
 public:
  GameWindow() = default;
  GameWindow(const GameWindow&) = delete;
  GameWindow& operator=(const GameWindow&) = delete;
  ~GameWindow();

  // False with the reason in error when Windows refuses the window.
  bool Open(int width, int height, std::string* error);
  // The new client size; false when the window did not take it within a bound.
  bool Resize(int width, int height);
  // The client size Windows reports, as the probe reads it; false when there is no window.
  bool ClientSize(int* width, int* height) const;
  void Close();

  struct Shared;  // what the window's thread and the main thread share

 private:
  Shared* shared_ = nullptr;
  void* thread_ = nullptr;
};

// The run's one game window, opened before the module loads and resized by "window" steps.
bool OpenGameWindow(int width, int height, std::string* error);
// Reports on stderr when the window did not take the size: the probe would then measure
// another size than the scenario's, which its card checks show.
void ResizeGameWindow(int width, int height);

}  // namespace kerosene
#endif  // _WIN32
