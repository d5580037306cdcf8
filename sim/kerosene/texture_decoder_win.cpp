// The Windows build's texture decoder (see texture_decoder_win.h). Main thread.
#if defined(_WIN32)
#include "kerosene/texture_decoder_win.h"

#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <string>
#include <vector>

namespace kerosene {
namespace {

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

std::wstring Wide(const char* text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), units);
  out.resize(static_cast<size_t>(units) - 1);
  return out;
}

}  // namespace

bool WicDecodes(const char* path) {
  // The main thread joins the multithreaded apartment once; it never leaves it, the process
  // ending does.
  static const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  if (!com || path == nullptr) return false;
  const std::wstring file = Wide(path);
  if (file.empty()) return false;
  Released<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&factory.p)))) {
    return false;
  }
  Released<IWICBitmapDecoder> decoder;
  if (FAILED(factory.p->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, &decoder.p))) {
    return false;
  }
  Released<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder.p->GetFrame(0, &frame.p))) return false;
  UINT width = 0, height = 0;
  // The hook's textures are card pictures: refuse sizes none has, as the renderer does.
  if (FAILED(frame.p->GetSize(&width, &height)) || width == 0 || height == 0 || width > 8192 ||
      height > 8192) {
    return false;
  }
  Released<IWICFormatConverter> converter;
  if (FAILED(factory.p->CreateFormatConverter(&converter.p)) ||
      FAILED(converter.p->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom))) {
    return false;
  }
  // Every pixel decoded: a file cut short fails here, not at the header.
  std::vector<BYTE> pixels(static_cast<size_t>(width) * height * 4);
  return SUCCEEDED(
      converter.p->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data()));
}

}  // namespace kerosene
#endif  // _WIN32
