// The Windows build's PNG files, through WIC: the system's own decoder for the textures a
// screenshot draws and its PNG encoder for the screenshots (see png_files.h). Main thread.
#if defined(_WIN32)
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kerosene/png_files.h"

namespace kerosene {
namespace {

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                  static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), units);
  return out;
}

IWICImagingFactory* Factory() {
  // The main thread joins the multithreaded apartment once and keeps one factory; the
  // process ending releases both.
  static IWICImagingFactory* factory = [] {
    IWICImagingFactory* made = nullptr;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) ||
        FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&made)))) {
      return static_cast<IWICImagingFactory*>(nullptr);
    }
    return made;
  }();
  return factory;
}

// RGBA and BGRA differ only in the order of red and blue.
void SwapRedBlue(std::vector<uint8_t>& pixels) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

// The encoder writes into memory; the file is written after, every write checked, so that a
// full disk fails the screenshot rather than leaving half a picture.
bool Encode(IWICImagingFactory* factory, const RgbaImage& image, std::vector<uint8_t>* bytes) {
  Released<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream.p))) return false;
  Released<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder.p)) ||
      FAILED(encoder.p->Initialize(stream.p, WICBitmapEncoderNoCache))) {
    return false;
  }
  Released<IWICBitmapFrameEncode> frame;
  Released<IPropertyBag2> options;
  if (FAILED(encoder.p->CreateNewFrame(&frame.p, &options.p)) ||
      FAILED(frame.p->Initialize(options.p)) ||
      FAILED(frame.p->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height)))) {
    return false;
  }
  // Straight-alpha BGRA, which every PNG encoder takes; one that offers another format
  // instead would store other pixels than ours.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (FAILED(frame.p->SetPixelFormat(&format)) ||
      !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
    return false;
  }
  std::vector<uint8_t> bgra = image.pixels;
  SwapRedBlue(bgra);
  const UINT stride = static_cast<UINT>(image.width) * 4;
  if (FAILED(frame.p->WritePixels(static_cast<UINT>(image.height), stride,
                                  static_cast<UINT>(bgra.size()), bgra.data())) ||
      FAILED(frame.p->Commit()) || FAILED(encoder.p->Commit())) {
    return false;
  }
  STATSTG stat{};
  if (FAILED(stream.p->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == 0 ||
      stat.cbSize.QuadPart > (1ull << 31)) {
    return false;
  }
  bytes->resize(static_cast<size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  ULONG read = 0;
  return SUCCEEDED(stream.p->Seek(zero, STREAM_SEEK_SET, nullptr)) &&
         SUCCEEDED(stream.p->Read(bytes->data(), static_cast<ULONG>(bytes->size()), &read)) &&
         read == bytes->size();
}

bool WriteFileBytes(const std::wstring& file, const std::vector<uint8_t>& bytes) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok =
      WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
      written == bytes.size();
  ok = FlushFileBuffers(handle) != 0 && ok;
  ok = CloseHandle(handle) != 0 && ok;
  if (!ok) DeleteFileW(file.c_str());  // half a picture is no screenshot
  return ok;
}

}  // namespace

namespace {

// The first frame, PNG only, as straight RGBA.
bool DecodeFrame(IWICImagingFactory* factory, IWICBitmapDecoder* decoder, RgbaImage* image) {
  // PNG only, as on Linux: a file the Linux build's renderer cannot draw makes no texture
  // here either.
  GUID container{};
  if (FAILED(decoder->GetContainerFormat(&container)) ||
      !IsEqualGUID(container, GUID_ContainerFormatPng)) {
    return false;
  }
  Released<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, &frame.p))) return false;
  UINT width = 0, height = 0;
  // Textures come from files anyone can write; refuse sizes no card picture has.
  if (FAILED(frame.p->GetSize(&width, &height)) || width == 0 || height == 0 || width > 8192 ||
      height > 8192) {
    return false;
  }
  Released<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(&converter.p)) ||
      FAILED(converter.p->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom))) {
    return false;
  }
  // Every pixel decoded: a file cut short fails here, not at the header.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  if (FAILED(converter.p->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()),
                                     pixels.data()))) {
    return false;
  }
  SwapRedBlue(pixels);
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->pixels = std::move(pixels);
  return true;
}

}  // namespace

bool ReadPng(const std::string& path, RgbaImage* image) {
  IWICImagingFactory* factory = Factory();
  const std::wstring file = Wide(path);
  if (factory == nullptr || file.empty()) return false;
  Released<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, &decoder.p))) {
    return false;
  }
  return DecodeFrame(factory, decoder.p, image);
}

bool DecodePng(const uint8_t* data, size_t size, RgbaImage* image) {
  IWICImagingFactory* factory = Factory();
  if (factory == nullptr || data == nullptr || size == 0 || size > (64u << 20)) return false;
  Released<IWICStream> stream;
  Released<IWICBitmapDecoder> decoder;
  return SUCCEEDED(factory->CreateStream(&stream.p)) &&
         SUCCEEDED(
             stream.p->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))) &&
         SUCCEEDED(factory->CreateDecoderFromStream(stream.p, nullptr,
                                                    WICDecodeMetadataCacheOnDemand, &decoder.p)) &&
         DecodeFrame(factory, decoder.p, image);
}

bool WritePng(const std::string& path, const RgbaImage& image) {
  IWICImagingFactory* factory = Factory();
  const std::wstring file = Wide(path);
  if (factory == nullptr || file.empty() || image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return false;
  }
  std::vector<uint8_t> bytes;
  return Encode(factory, image, &bytes) && WriteFileBytes(file, bytes);
}

}  // namespace kerosene
#endif  // _WIN32
