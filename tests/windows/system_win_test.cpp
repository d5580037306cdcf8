// The Win32 system adapter against the real services (under Wine in CI): files in the temp
// folder, text conversion, the own process's windows, module exports, process names.
// Test thread.
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_mixer.h"
#include "platform/system.h"
#include "support/thrown_code.h"

namespace {

namespace platform = carvox::platform;
using platform::PlatformError;

// Runs a callable and yields the code of the error it throws; the tests below compare that with a
// named platform error, or only require it to be nonzero where the exact code is left open.
constexpr auto* CodeOf = &carvox_test::ThrownCode;

TEST(SystemWin, TempFolderFilesAndListing) {
  std::u16string temp = platform::TempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), u'\\');
  std::u16string folder = temp + u"carvox-system-test\\";
  // Leftovers of an earlier run that stopped halfway have to go first: RemoveDirectoryW removes
  // only an empty folder, and CreateFolder below throws if the folder is still there. On a fresh
  // machine these deletes fail, so their results are ignored.
  for (const char16_t* name : {u"art-1.png", u"art-2.jpg", u"icon-play.png"}) {
    DeleteFileW(reinterpret_cast<const wchar_t*>((folder + name).c_str()));
  }
  RemoveDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()));

  platform::CreateFolder(folder);
  EXPECT_EQ(CodeOf([&] { platform::CreateFolder(folder); }), platform::kErrorAlreadyExists)
      << "already exists";

  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  for (const char16_t* name : {u"art-1.png", u"art-2.jpg", u"icon-play.png"}) {
    platform::WriteNewFile(folder + name, bytes, sizeof bytes);
  }
  // Overwriting keeps one file of the new length.
  platform::WriteNewFile(folder + u"art-1.png", bytes, 2);
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  ASSERT_TRUE(
      GetFileAttributesExW(reinterpret_cast<const wchar_t*>((folder + u"art-1.png").c_str()),
                           GetFileExInfoStandard, &attributes));
  // The file held 5 bytes before the second write of 2, so a size of 5 here would mean the old
  // tail survived.
  EXPECT_EQ(attributes.nFileSizeLow, 2u);

  std::vector<std::u16string> art = platform::FindFiles(folder, u"art-");
  // The test does not rely on the order in which FindFiles lists files, hence the sort. The names
  // come back without their folder, which is why the delete loop puts it in front again.
  std::sort(art.begin(), art.end());
  EXPECT_EQ(art, (std::vector<std::u16string>{u"art-1.png", u"art-2.jpg"}));
  EXPECT_TRUE(platform::FindFiles(folder, u"nothing-").empty());

  for (const std::u16string& name : art) platform::DeleteFileAt(folder + name);
  EXPECT_TRUE(platform::FindFiles(folder, u"art-").empty());
  EXPECT_EQ(CodeOf([&] { platform::DeleteFileAt(folder + u"art-1.png"); }),
            platform::kErrorFileNotFound);
  // The parent folder "missing" was never created, so the write must fail; which error it reports
  // is left open.
  EXPECT_NE(CodeOf([&] { platform::WriteNewFile(folder + u"missing\\x.png", bytes, 1); }), 0u);
  // This file lies outside the "art-" prefix and so survived the loop above. It must be deleted
  // before the folder, which can only be removed when empty.
  platform::DeleteFileAt(folder + u"icon-play.png");
  RemoveDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()));
}

// Each pair is converted in both directions. The note U+1F3B5 takes two UTF-16 units and four
// UTF-8 bytes, so it fails if surrogates are converted one by one.
TEST(SystemWin, Utf8ConversionMatchesTheLinuxStandIn) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {"ascii", u"Spotify", "Spotify"},
      {"accents", u"Bj\u00f6rk \u2013 J\u00f3ga", "Bj\xc3\xb6rk \xe2\x80\x93 J\xc3\xb3ga"},
      {"outside the BMP", u"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ToUtf8(c.wide), c.utf8) << c.name;
    EXPECT_EQ(platform::FromUtf8(c.utf8), c.wide) << c.name;
  }
  // Broken input is replaced, not dropped, as the stand-in does.
  EXPECT_EQ(platform::ToUtf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");
  // The byte 0xFF occurs in no valid UTF-8 text; it becomes one U+FFFD and the "a" before it is
  // kept.
  EXPECT_EQ(platform::FromUtf8("a\xff"), u"a\uFFFD");
}

// What the window callback recorded: the number of calls and the size given by the last one. The
// size identifies a window only while count is 1.
struct Seen {
  int count = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Callback for EnumerateOwnWindows; context must point to a Seen that outlives the enumeration.
void Note(void* context, int32_t width, int32_t height) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->count;
  seen->width = width;
  seen->height = height;
}

TEST(SystemWin, EnumeratesOnlyVisibleWindowsOfThisProcess) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"CarvoxSystemTest";
  RegisterClassW(&window_class);
  RECT frame{0, 0, 640, 360};
  // Grows the 640x360 client area to the outer size that CreateWindowExW expects. Left and top may
  // turn negative, so the width and height are taken as differences.
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  HWND shown = CreateWindowExW(0, window_class.lpszClassName, L"shown",
                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, frame.right - frame.left,
                               frame.bottom - frame.top, nullptr, nullptr, nullptr, nullptr);
  // Same class and process but no WS_VISIBLE: it must not be counted, so the count below stays at
  // 1.
  HWND hidden = CreateWindowExW(0, window_class.lpszClassName, L"hidden", WS_OVERLAPPEDWINDOW, 0, 0,
                                300, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(shown, nullptr) << "CreateWindowExW failed with " << GetLastError();
  Seen seen;
  platform::EnumerateOwnWindows(Note, &seen);
  EXPECT_EQ(seen.count, 1);
  // The client size is expected, without the borders and title bar added by AdjustWindowRect.
  EXPECT_EQ(seen.width, 640);
  EXPECT_EQ(seen.height, 360);
  DestroyWindow(shown);
  DestroyWindow(hidden);
  // Note adds to the count, so the record is cleared before the second enumeration.
  seen = Seen{};
  platform::EnumerateOwnWindows(Note, &seen);
  EXPECT_EQ(seen.count, 0);
}

TEST(SystemWin, LooksUpExportsOfLoadedModulesOnly) {
  EXPECT_EQ(
      platform::LoadedModuleExport("kernel32.dll", "GetTickCount64"),
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
  // A loaded module without that export and a module that is not loaded both give null.
  EXPECT_EQ(platform::LoadedModuleExport("kernel32.dll", "getPadState"), nullptr);
  EXPECT_EQ(platform::LoadedModuleExport("ViceHook.dll", "getPadState"), nullptr)
      << "not loaded in this program";
}

TEST(SystemWin, NamesTheOwnProcessImage) {
  std::u16string path = platform::QueryProcessImagePath(platform::CurrentProcessId());
  // Keeps what follows the last backslash. Without one, npos + 1 wraps to 0 and the whole path is
  // kept.
  std::u16string name = path.substr(path.find_last_of(u'\\') + 1);
  // Windows file names ignore case, so the ASCII letters are lowered before comparing.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; });
  EXPECT_EQ(name, u"windows_adapter_tests.exe");
  EXPECT_NE(CodeOf([] { platform::QueryProcessImagePath(0xFFFFFFF0); }), 0u);
}

TEST(SystemWin, ClocksMove) {
  uint64_t tick = platform::TickCount64();
  int64_t time = platform::PreciseSystemTime();
  platform::SleepMs(100);
  EXPECT_GE(platform::TickCount64() - tick, 50u);  // the tick may step in 16 ms units
  // The time counts 100 ns units: 500,000 of them are 50 ms, half the sleep, which leaves room for
  // coarse timers.
  EXPECT_GE(platform::PreciseSystemTime() - time, 500000);
  EXPECT_GT(time, 132'000'000'000'000'000);  // after 2019
}

}  // namespace
