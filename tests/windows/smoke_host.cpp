// A host stand-in for Wine runs: loads Carvox.asi through its three exports, shows a game
// window, runs frames and checks what a player would see. Main thread (host and game).
// Exit code 0 when every check holds; each check prints one line.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "carvox_version.h"
#include "hook/vicehook_control.h"
#include "platform/host_api.h"
#include "probe_checks.h"
#include "support/fake_host.h"

namespace {

using carvox::platform::AddonInfo;
using carvox::platform::HostApi;

using carvox_probe::BesideThisProgram;
using carvox_probe::Check;
using carvox_probe::failures;

std::wstring ArtFolder() {
  wchar_t temp[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, temp);
  // GetTempPathW ends its result with a backslash, so the folder name can be appended directly.
  // The trailing one here lets callers append a file name.
  return std::wstring(temp, length) + L"Carvox\\";
}

// True for a folder as well as a file.
bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

HWND CreateGameWindow(int width, int height) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"CarvoxSmokeGame";
  RegisterClassW(&window_class);
  // The size asked for is that of the client area. AdjustWindowRect grows the rectangle by the
  // borders and title and may make left and top negative, hence the differences used for the
  // window's size.
  RECT frame{0, 0, width, height};
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  return CreateWindowExW(0, window_class.lpszClassName, L"game", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                         0, 0, frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                         window_class.hInstance, nullptr);
}

void PumpMessages() {
  MSG message;
  // Takes what is queued for this thread and returns when there is no more; GetMessageW would
  // block the frame loop here.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Runs frames of 1/60 s for about the given wall time, as the game would.
void RunFrames(const carvox_test::FakeHost& host, int milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    PumpMessages();
    // The addon is told 1/60 s whatever time has really passed; the sleep only keeps the frames
    // close to that rate.
    host.Frame(1.0 / 60.0);
    Sleep(16);
  }
}

// GetProcAddress gives a generic function pointer; the exports' real types are the host's.
template <class Function>
Function Export(HMODULE module, const char* name) {
  // A missing export comes through as null, which main checks before calling anything.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool LogContains(const carvox_test::FakeHost& host, const char* text) {
  for (const std::string& line : host.logs) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main() {
  HWND window = CreateGameWindow(1280, 720);
  Check(window != nullptr, "game window created");

  // The hook is already in the process, as the real one is when the host loads addons.
  HMODULE hook = GetModuleHandleW(L"ViceHook.dll");
  Check(hook != nullptr, "ViceHook.dll loaded before the addon");
  HMODULE module = LoadLibraryW(BesideThisProgram(L"Carvox.asi").c_str());
  Check(module != nullptr, "Carvox.asi loads");
  // Only a missing module or export ends the run early, since nothing could be called after that.
  // The other checks add to the failure count and let the run go on.
  if (module == nullptr) return 1;
  auto info = Export<int (*)(AddonInfo*)>(module, "kerosene_addon_info");
  auto init = Export<int (*)(HostApi*)>(module, "kerosene_addon_init");
  auto shutdown = Export<void (*)()>(module, "kerosene_addon_shutdown");
  Check(info != nullptr && init != nullptr && shutdown != nullptr, "the three exports are found");
  if (info == nullptr || init == nullptr || shutdown == nullptr) return 1;

  AddonInfo description{};
  info(&description);
  Check(std::strcmp(description.id, "local.orlet.carvox") == 0 &&
            std::strcmp(description.name, "Carvox") == 0 &&
            std::strcmp(description.version, CARVOX_VERSION) == 0,
        std::string("addon info: ") + description.id + " " + description.name + " " +
            description.version);

  // The addon gets a pointer into this object at init, so it has to live until after shutdown; as
  // a local of main it also outlasts FreeLibrary.
  carvox_test::FakeHost host;
  Check(init(host.api()) == 0, "init returns 0");
  Check(!host.items.empty() && host.items[0].kind == carvox_test::ItemKind::kPage &&
            host.items[0].label == "Carvox",
        "the Carvox page registers");
  Check(host.Item("Enabled") != nullptr && host.Item("Preview Card") != nullptr &&
            host.Item("Volume") != nullptr,
        "its items register");
  Check(host.frame_callback != nullptr, "the frame callback registers");
  // The absence of this log line is what shows that the function was found.
  Check(!LogContains(host, "no getPadState"), "getPadState found at run time");

  // Let the worker start, write its icons and run a few cycles.
  RunFrames(host, 1500);
  const wchar_t* icons[] = {L"icon-play.png", L"icon-pause.png", L"icon-prev.png",
                            L"icon-next.png"};
  bool all_icons = true;
  for (const wchar_t* icon : icons) all_icons = all_icons && FileExists(ArtFolder() + icon);
  Check(all_icons, "the four icons are written through WIC");
  // One UTF-16 unit takes at most three bytes in UTF-8, so a path of MAX_PATH units fits. The -1
  // converts the terminator too.
  char folder[MAX_PATH * 3] = {};
  WideCharToMultiByte(CP_UTF8, 0, ArtFolder().c_str(), -1, folder, sizeof folder, nullptr, nullptr);
  std::printf("art folder: %s\n", folder);

  // Forgets the draws of the frames so far, so the counts below come only from frames after the
  // button press.
  vicehook::ClearDraws();
  host.Press("Preview Card");
  RunFrames(host, 1000);
  size_t images = 0;
  size_t texts = 0;
  for (const vicehook::DrawCall& call : vicehook::Draws()) {
    if (call.kind == vicehook::DrawKind::kImage) ++images;
    if (call.kind == vicehook::DrawKind::kText) ++texts;
  }
  Check(!vicehook::Draws().empty() && images > 0,
        "the card draws (" + std::to_string(vicehook::Draws().size()) + " calls, " +
            std::to_string(images) + " images, " + std::to_string(texts) + " texts)");
  int icon_textures = 0;
  for (const vicehook::TextureRecord& texture : vicehook::Textures()) {
    // Records without a positive id are left out. The check below wants exactly four, so an icon
    // turned into a second texture would fail it as well as a missing one.
    if (texture.id > 0 && texture.path.find("icon-") != std::string::npos) ++icon_textures;
  }
  Check(icon_textures == 4,
        "textures made from the four icon files (" + std::to_string(icon_textures) + ")");

  // Wine has no media-session class: every cycle publishes the empty snapshot.
  std::string playing = host.InfoText("Playing");
  Check(playing == "Nothing to control", "Now / Playing reads \"" + playing + "\"");
  // Frames have run for about 2.5 s by now, so a slider update made in any of them would have been
  // recorded.
  Check(host.slider_sets.empty(), "the mixer reports no volume: the slider is never moved");

  // Timed because the host waits inside this call: an addon worker that did not stop promptly
  // would hold up the game's exit.
  auto before = std::chrono::steady_clock::now();
  shutdown();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - before)
                  .count();
  Check(took < 1000, "shutdown took " + std::to_string(took) + " ms");

  // Only after shutdown has returned, because unloading takes away the code that the addon's
  // worker runs.
  FreeLibrary(module);
  DestroyWindow(window);
  std::printf("%s\n", failures == 0 ? "smoke run passed" : "smoke run FAILED");
  // The counter is the one in probe_checks.h that each failed Check raises.
  return failures == 0 ? 0 : 1;
}
