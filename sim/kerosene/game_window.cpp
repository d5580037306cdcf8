// The game's window on Windows (see game_window.h). Open, Resize and Close run on the main
// thread; the window procedure runs on the window's own thread.
#if defined(_WIN32)
#include "kerosene/game_window.h"

#include <windows.h>

#include <cstdio>

namespace kerosene {
namespace {

constexpr wchar_t kClassName[] = L"kerosene-sim game";
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE;
constexpr UINT kResizeMessage = WM_APP + 1;
// Bounds for the window's thread to answer; it only pumps messages, so they are generous.
constexpr DWORD kAnswerMs = 5000;

SIZE OuterSize(int client_width, int client_height) {
  RECT rect{0, 0, client_width, client_height};
  AdjustWindowRectEx(&rect, kStyle, FALSE, 0);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kResizeMessage: {
      SIZE size = OuterSize(static_cast<int>(wparam), static_cast<int>(lparam));
      return SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy,
                          SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
                 ? 1
                 : 0;
    }
    case WM_GETMINMAXINFO: {
      // Scenario windows may be larger than the (headless) screen; let them.
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      SIZE largest = OuterSize(16384, 16384);
      info->ptMaxTrackSize = POINT{largest.cx, largest.cy};
      info->ptMaxSize = info->ptMaxTrackSize;
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

struct GameWindow::Shared {
  int width = 0;
  int height = 0;
  HANDLE ready = nullptr;  // set once window (or error) is known
  HWND window = nullptr;
  DWORD error = 0;
};

namespace {

// The window's thread. It reads Shared only until it sets ready: a main thread that gave up
// waiting may have freed it after that.
DWORD WINAPI WindowThread(void* parameter) {
  auto* shared = static_cast<GameWindow::Shared*>(parameter);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&window_class);  // fails harmlessly when a window before this one registered it
  SIZE size = OuterSize(shared->width, shared->height);
  HWND window = CreateWindowExW(0, kClassName, L"kerosene-sim", kStyle, 0, 0, size.cx, size.cy,
                                nullptr, nullptr, instance, nullptr);
  shared->window = window;
  shared->error = window == nullptr ? GetLastError() : 0;
  SetEvent(shared->ready);
  if (window == nullptr) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

GameWindow::~GameWindow() {
  Close();
}

bool GameWindow::Open(int width, int height, std::string* error) {
  Close();
  shared_ = new Shared;
  shared_->width = width;
  shared_->height = height;
  shared_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shared_->ready == nullptr) {
    *error = "cannot make an event for the game window (" + std::to_string(GetLastError()) + ")";
    Close();
    return false;
  }
  thread_ = CreateThread(nullptr, 0, WindowThread, shared_, 0, nullptr);
  if (thread_ == nullptr) {
    *error = "cannot start the game window's thread (" + std::to_string(GetLastError()) + ")";
    Close();
    return false;
  }
  if (WaitForSingleObject(shared_->ready, kAnswerMs) != WAIT_OBJECT_0) {
    *error = "the game window did not open within 5 s";
    Close();
    return false;
  }
  if (shared_->window == nullptr) {
    *error = "Windows refused the game window (" + std::to_string(shared_->error) + ")";
    Close();
    return false;
  }
  // The size asked of the window may be clipped at creation; set the client size outright.
  if (!Resize(width, height)) {
    *error = "the game window did not take the client size " + std::to_string(width) + " x " +
             std::to_string(height);
    Close();
    return false;
  }
  return true;
}

bool GameWindow::Resize(int width, int height) {
  if (shared_ == nullptr || shared_->window == nullptr) return false;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(shared_->window, kResizeMessage, static_cast<WPARAM>(width),
                           static_cast<LPARAM>(height), SMTO_ABORTIFHUNG, kAnswerMs, &answer)) {
    return false;
  }
  int got_width = 0, got_height = 0;
  return answer == 1 && ClientSize(&got_width, &got_height) && got_width == width &&
         got_height == height;
}

bool GameWindow::ClientSize(int* width, int* height) const {
  RECT rect{};
  if (shared_ == nullptr || shared_->window == nullptr || !GetClientRect(shared_->window, &rect)) {
    return false;
  }
  *width = rect.right - rect.left;
  *height = rect.bottom - rect.top;
  return true;
}

void GameWindow::Close() {
  if (thread_ != nullptr) {
    if (shared_ != nullptr && shared_->window != nullptr) {
      PostMessageW(shared_->window, WM_CLOSE, 0, 0);
    }
    // Bounded: a window thread that does not end in time is left to the process's exit,
    // and so is Shared when that thread might still write it.
    const bool ended = WaitForSingleObject(thread_, kAnswerMs) == WAIT_OBJECT_0;
    CloseHandle(thread_);
    thread_ = nullptr;
    if (!ended && shared_ != nullptr && WaitForSingleObject(shared_->ready, 0) != WAIT_OBJECT_0) {
      shared_ = nullptr;
    }
  }
  if (shared_ != nullptr) {
    if (shared_->ready != nullptr) CloseHandle(shared_->ready);
    delete shared_;
    shared_ = nullptr;
  }
}

namespace {

// Destroyed at exit, after Main returned: the window thread then ends with the window.
GameWindow the_game_window;

}  // namespace

bool OpenGameWindow(int width, int height, std::string* error) {
  return the_game_window.Open(width, height, error);
}

void ResizeGameWindow(int width, int height) {
  if (!the_game_window.Resize(width, height)) {
    std::fprintf(stderr, "kerosene-sim: the game window did not take the size %d x %d\n", width,
                 height);
  }
}

}  // namespace kerosene
#endif  // _WIN32
