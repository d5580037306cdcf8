// WIC behind imaging.h. Worker thread, inside its COM apartment.
// Covers: decoding frame 0 of a file, Fant scaling, conversion to 32bppBGRA, copying a window of
// pixels, PNG encoding that keeps 32bppBGRA. Leaves out: metadata, multi-frame images,
// colour profiles, stopping a decode that has begun, and any conversion on the way out (a PNG in
// another format fails instead).
#include <wincodec.h>
#include <windows.h>

#include <cstring>

#include "platform/imaging.h"
#include "platform/windows/com_ptr.h"

namespace carvox::platform {
namespace {

using win::Check;
using win::CheckObject;
using win::ComPtr;

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Each operation makes its own factory, so nothing outlives the call that needed it.
ComPtr<IWICImagingFactory> CreateFactory() {
  ComPtr<IWICImagingFactory> factory;
  CheckObject(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWICImagingFactory, factory.put_void()),
              factory);
  return factory;
}

class WicImageFrame final : public ImageFrame {
 public:
  WicImageFrame(ComPtr<IWICImagingFactory> factory, ComPtr<IWICBitmapDecoder> decoder,
                ComPtr<IWICBitmapFrameDecode> frame)
      : factory_(std::move(factory)), decoder_(std::move(decoder)), frame_(std::move(frame)) {}

  ~WicImageFrame() override {
    // Reverse order of creation.
    frame_.Reset();
    decoder_.Reset();
    factory_.Reset();
  }

  void GetSize(uint32_t* width, uint32_t* height) override {
    UINT w = 0;
    UINT h = 0;
    Check(frame_->GetSize(&w, &h));
    *width = w;
    *height = h;
  }

  void CopyScaledPixels(uint32_t scaled_width, uint32_t scaled_height, const PixelRect* rect,
                        uint32_t stride, uint32_t buffer_size, uint8_t* buffer) override {
    if (buffer == nullptr) throw PlatformError(kErrorPointer);
    ComPtr<IWICBitmapScaler> scaler;
    CheckObject(factory_->CreateBitmapScaler(scaler.put()), scaler);
    Check(scaler->Initialize(frame_.get(), scaled_width, scaled_height,
                             WICBitmapInterpolationModeFant));
    ComPtr<IWICFormatConverter> converter;
    CheckObject(factory_->CreateFormatConverter(converter.put()), converter);
    Check(converter->Initialize(scaler.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                nullptr, 0.0, WICBitmapPaletteTypeCustom));
    WICRect window{};
    if (rect != nullptr) window = {rect->x, rect->y, rect->width, rect->height};
    Check(converter->CopyPixels(rect != nullptr ? &window : nullptr, stride, buffer_size, buffer));
  }

 private:
  ComPtr<IWICImagingFactory> factory_;
  ComPtr<IWICBitmapDecoder> decoder_;
  ComPtr<IWICBitmapFrameDecode> frame_;
};

}  // namespace

// WIC decodes inside CopyPixels and offers no way in while it runs, so stop goes unused here:
// the pixel ceiling that the caller checks from the header is what bounds a decode.
std::unique_ptr<ImageFrame> OpenImageFile(const std::u16string& path, DecodeStopQuery) {
  ComPtr<IWICImagingFactory> factory = CreateFactory();
  ComPtr<IWICBitmapDecoder> decoder;
  CheckObject(factory->CreateDecoderFromFilename(Wide(path), nullptr, GENERIC_READ,
                                                 WICDecodeMetadataCacheOnDemand, decoder.put()),
              decoder);
  ComPtr<IWICBitmapFrameDecode> frame;
  CheckObject(decoder->GetFrame(0, frame.put()), frame);
  return std::make_unique<WicImageFrame>(std::move(factory), std::move(decoder), std::move(frame));
}

void WriteBgraPng(const std::u16string& path, uint32_t width, uint32_t height,
                  const uint8_t* pixels, size_t size) {
  if (pixels == nullptr) throw PlatformError(kErrorPointer);
  uint64_t stride = static_cast<uint64_t>(width) * 4;
  if (width == 0 || height == 0 || stride > UINT32_MAX || size < stride * height ||
      size > UINT32_MAX) {
    throw PlatformError(kErrorInvalidArgument);
  }
  ComPtr<IWICImagingFactory> factory = CreateFactory();
  ComPtr<IWICStream> stream;
  CheckObject(factory->CreateStream(stream.put()), stream);
  Check(stream->InitializeFromFilename(Wide(path), GENERIC_WRITE));
  ComPtr<IWICBitmapEncoder> encoder;
  CheckObject(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()), encoder);
  Check(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache));
  ComPtr<IWICBitmapFrameEncode> frame;
  CheckObject(encoder->CreateNewFrame(frame.put(), nullptr), frame);
  Check(frame->Initialize(nullptr));
  Check(frame->SetSize(width, height));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  Check(frame->SetPixelFormat(&format));
  // The encoder answers with the format it will store; converting here would change pixels.
  if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
    throw PlatformError(kErrorUnsupportedPixelFormat);
  }
  // WritePixels takes a non-const buffer but only reads it.
  Check(frame->WritePixels(height, static_cast<UINT>(stride), static_cast<UINT>(size),
                           const_cast<BYTE*>(pixels)));
  Check(frame->Commit());
  Check(encoder->Commit());
}

}  // namespace carvox::platform
