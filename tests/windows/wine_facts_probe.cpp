// Prints what this Wine does where Carvox depends on it, one "NAME: VALUE" line each, so that
// scripts/windows-check can show where two Wines differ. Main thread.
// Usage: wine_facts_probe.exe [audio]
//   audio: also the default playback endpoint and its session enumerator (only meaningful in a
//   prefix whose device enumerator is Wine's own, not the simulated desktop's).
#include <winsock2.h>
// Winsock before windows.h.
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <roapi.h>
#include <wincodec.h>
#include <windows.h>
#include <winstring.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Debian's mingw-w64 headers lack this mode of Windows 10's WIC.
constexpr auto kHighQualityCubic = static_cast<WICBitmapInterpolationMode>(4);

// Each call writes one line to stdout through printf's buffer; main flushes that buffer before it
// returns.
void Fact(const char* name, const std::string& value) {
  std::printf("%s: %s\n", name, value.c_str());
}

// The cast to unsigned keeps the conversion in step with %lX, since an HRESULT is a signed 32-bit
// long and failures are negative. The text is ten characters plus the terminator, so 16 bytes hold
// it: E_NOINTERFACE comes out as 0x80004002.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

std::string WineVersion() {
  using GetVersion = const char*(__cdecl*)();
  // ntdll is already loaded in every Windows process, so the handle is looked up without taking a
  // reference and needs no FreeLibrary.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and Microsoft's does not, so a null pointer here is the
  // normal answer on real Windows. The cast goes through void* because GetProcAddress returns a
  // function pointer of an unrelated type.
  auto get = ntdll ? reinterpret_cast<GetVersion>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                   : nullptr;
  return get ? get() : "not Wine";
}

// The temp folder's shape, without the user's name: where Carvox's art folder lands.
std::string TempFolderShape() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, path);
  // On success the call returns the length without the terminator. For a buffer that is too small
  // it returns the size it needs, which is above MAX_PATH, so the second test keeps the loop below
  // from reading past the array.
  if (n == 0 || n > MAX_PATH) return "GetTempPath failed";
  std::string text;
  // Characters outside ASCII become '?', one for each UTF-16 unit, so the output stays plain text
  // whatever the folder is called.
  for (DWORD i = 0; i < n; ++i) text += path[i] < 128 ? static_cast<char>(path[i]) : '?';
  const std::string users = "C:\\users\\";
  if (text.compare(0, users.size(), users) == 0) {
    const size_t end = text.find('\\', users.size());
    if (end != std::string::npos) text = users + "USER" + text.substr(end);
  }
  return text;
}

// What each scaler mode makes of black and white columns halved: 0 or 255 is a pick of one
// source pixel (nearest neighbour), values between are a filter.
std::string ScalerBlend(IWICImagingFactory* factory, WICBitmapInterpolationMode mode) {
  // Four opaque pixels of four bytes each: black, white, black, white. One row is therefore 16
  // bytes, which is both the stride and the buffer size passed below.
  const BYTE stripes[16] = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255};
  IWICBitmap* bitmap = nullptr;
  HRESULT hr = factory->CreateBitmapFromMemory(4, 1, GUID_WICPixelFormat32bppBGRA, 16, 16,
                                               const_cast<BYTE*>(stripes), &bitmap);
  if (FAILED(hr)) return "CreateBitmapFromMemory " + Hex(hr);
  IWICBitmapScaler* scaler = nullptr;
  hr = factory->CreateBitmapScaler(&scaler);
  std::string result;
  // From here hr carries the first failure along: each later step is skipped once one has failed,
  // and the single check further down reports that code.
  if (SUCCEEDED(hr)) hr = scaler->Initialize(bitmap, 2, 1, mode);
  BYTE out[8] = {};
  // A null rectangle asks for the whole scaled image. Two pixels of four bytes make the stride 8
  // and, with one row, the buffer size 8 too.
  if (SUCCEEDED(hr)) hr = scaler->CopyPixels(nullptr, 8, 8, out);
  if (FAILED(hr)) {
    result = "failed " + Hex(hr);
  } else {
    // Bytes 0 and 4 are the blue channel of the two output pixels. The source is pure black and
    // white, so one channel is enough. An even mix of a black and a white column gives about 127
    // or 128, while picking the white one gives 255.
    result = std::to_string(out[0]) + " " + std::to_string(out[4]);
  }
  if (scaler) scaler->Release();
  bitmap->Release();
  return result;
}

// Asks for the class's factory and lets it go again, without activating an object. It needs the
// runtime initialisation that main does before its first call.
std::string ActivationFactory(const wchar_t* name) {
  HSTRING class_id = nullptr;
  HRESULT hr = WindowsCreateString(name, static_cast<UINT32>(wcslen(name)), &class_id);
  if (FAILED(hr)) return "WindowsCreateString " + Hex(hr);
  // IActivationFactory.
  const IID iid = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  IUnknown* factory = nullptr;
  hr = RoGetActivationFactory(class_id, iid, reinterpret_cast<void**>(&factory));
  // The string is freed whether or not the lookup worked; hr still holds the lookup's result for
  // the return below.
  WindowsDeleteString(class_id);
  if (factory) factory->Release();
  return SUCCEEDED(hr) ? "available" : Hex(hr);
}

std::string UnixSocket() {
  WSADATA data;
  // WSAStartup returns its error directly, and a failed start must not be paired with WSACleanup,
  // hence the early return.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "WSAStartup failed";
  // This tests creation of the socket alone. Nothing is bound or connected, so "accepted" means
  // that the address family is known.
  const SOCKET s = socket(1 /* AF_UNIX */, SOCK_STREAM, 0);
  std::string result;
  if (s == INVALID_SOCKET) {
    // The error code has to be read before WSACleanup runs, as later Winsock calls can replace it.
    result = "refused, " + std::to_string(WSAGetLastError());
  } else {
    result = "accepted";
    closesocket(s);
  }
  WSACleanup();
  return result;
}

// Walks from enumerator to endpoint to session manager to session list. A step that fails prints
// its HRESULT and ends the walk, so the number of lines depends on how far it gets. Whatever was
// obtained on the way is released in reverse order.
void AudioFacts() {
  IMMDeviceEnumerator* devices = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&devices));
  if (FAILED(hr)) return Fact("device enumerator", Hex(hr));
  IMMDevice* device = nullptr;
  hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  Fact("default playback endpoint", SUCCEEDED(hr) ? "present" : Hex(hr));
  if (SUCCEEDED(hr)) {
    IAudioSessionManager2* sessions = nullptr;
    hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(&sessions));
    if (FAILED(hr)) {
      Fact("audio session manager", Hex(hr));
    } else {
      IAudioSessionEnumerator* list = nullptr;
      hr = sessions->GetSessionEnumerator(&list);
      Fact("audio session enumerator", SUCCEEDED(hr) ? "available" : Hex(hr));
      if (list) list->Release();
      sessions->Release();
    }
    device->Release();
  }
  devices->Release();
}

}  // namespace

int main(int argc, char** argv) {
  const bool audio = argc > 1 && std::strcmp(argv[1], "audio") == 0;
  Fact("wine", WineVersion());
  Fact("temp folder", TempFolderShape());
  Fact("AF_UNIX socket", UnixSocket());
  // The fallback still gives the thread a COM apartment when the Windows Runtime cannot start, so
  // the WIC and audio parts below can create their objects. The three facts printed above need
  // neither.
  if (FAILED(RoInitialize(RO_INIT_MULTITHREADED))) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (const wchar_t* name :
       {L"Windows.Storage.Streams.RandomAccessStreamReference",
        L"Windows.Media.SystemMediaTransportControls", L"Windows.Storage.StorageFile"}) {
    std::string label = "runtime class ";
    // Narrowing character by character is enough because these class names are pure ASCII.
    for (const wchar_t* c = name; *c; ++c) label += static_cast<char>(*c);
    Fact(label.c_str(), ActivationFactory(name));
  }
  IWICImagingFactory* factory = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&factory));
  // Without a factory one line with the error stands in for the five scaler lines.
  if (FAILED(hr)) {
    Fact("WIC factory", Hex(hr));
  } else {
    const struct {
      const char* name;
      WICBitmapInterpolationMode mode;
    } modes[] = {
        {"WIC scaler nearest-neighbour, 4 to 2 columns", WICBitmapInterpolationModeNearestNeighbor},
        {"WIC scaler linear, 4 to 2 columns", WICBitmapInterpolationModeLinear},
        {"WIC scaler cubic, 4 to 2 columns", WICBitmapInterpolationModeCubic},
        {"WIC scaler Fant, 4 to 2 columns", WICBitmapInterpolationModeFant},
        {"WIC scaler high-quality cubic, 4 to 2 columns", kHighQualityCubic}};
    for (const auto& m : modes) Fact(m.name, ScalerBlend(factory, m.mode));
    factory->Release();
  }
  if (audio) AudioFacts();
  std::fflush(stdout);
  // The exit code is 0 even when facts report failures: a failure is a value to compare here, not
  // an error of the probe.
  return 0;
}
