/*
 * Decodes an embedded image resource through WIC into a top-down 32-bit DIB section, and draws it
 * scaled to cover a rectangle. Load chains the factory, memory stream, decoder, first frame and
 * format converter, and returns the still-empty picture at any failure. Only after the pixels are
 * copied does the picture take the bitmap and its size. The move operations hand the bitmap over,
 * so exactly one Picture deletes it.
 */
#include "launcher/win32/picture.h"

#include <wincodec.h>

#include <cstdint>
#include <utility>

#include "launcher/resources.h"

namespace zm::app::win32 {
namespace {

// Releases its COM pointer at scope exit, so each early return in Load frees what was made so far;
// operator& exposes the slot for the creating calls' out-parameters.
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

}  // namespace

Picture Picture::Load(std::string_view name) {
  Picture picture;
  const std::optional<ByteView> data = Resources::Find(name);
  if (!data || data->empty()) return picture;
  Com<IWICImagingFactory> factory;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory))))
    return picture;
  Com<IWICStream> stream;
  if (FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(reinterpret_cast<const BYTE*>(data->data())),
                                          static_cast<DWORD>(data->size()))))
    return picture;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> converter;
  // Frame 0 is converted to premultiplied 32-bit BGRA, four bytes per pixel, the same layout as
  // the DIB section below.
  if (FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) ||
      FAILED(decoder->GetFrame(0, &frame)) || FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom)))
    return picture;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return picture;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top row first, as WIC gives it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return picture;
  // Rows are unpadded: an 800 by 600 picture has a stride of 3200 bytes and copies 1,920,000
  // bytes.
  const UINT stride = width * 4;
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(bits)))) {
    ::DeleteObject(bitmap);
    return picture;
  }
  picture.bitmap_ = bitmap;
  picture.width_ = static_cast<int>(width);
  picture.height_ = static_cast<int>(height);
  return picture;
}

Picture::~Picture() {
  if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
}

Picture::Picture(Picture&& other) noexcept
    : bitmap_(std::exchange(other.bitmap_, nullptr)), width_(other.width_), height_(other.height_) {}

Picture& Picture::operator=(Picture&& other) noexcept {
  if (this != &other) {
    if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
    bitmap_ = std::exchange(other.bitmap_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

void Picture::DrawCover(HDC dc, const RECT& area) const {
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  if (bitmap_ == nullptr || width <= 0 || height <= 0) return;
  // The source part with the area's aspect, as large as the picture allows, centred.
  int source_width = width_;
  // This is the height that keeps the area's aspect at full width, computed in 64 bits to avoid
  // overflow. For 1600 by 900 drawn into 400 by 400 it is 1600, too tall, so the branch takes 900
  // by 900, and x becomes 350 and y 0.
  int source_height = static_cast<int>(static_cast<int64_t>(width_) * height / width);
  if (source_height > height_) {
    source_height = height_;
    source_width = static_cast<int>(static_cast<int64_t>(height_) * width / height);
  }
  const int x = (width_ - source_width) / 2;
  const int y = (height_ - source_height) / 2;
  HDC source = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(source, bitmap_);
  // The brush origin is reset after choosing HALFTONE, and both the mode and the selected bitmap
  // are put back afterwards.
  const int mode = ::SetStretchBltMode(dc, HALFTONE);
  ::SetBrushOrgEx(dc, 0, 0, nullptr);
  ::StretchBlt(dc, area.left, area.top, width, height, source, x, y, source_width, source_height, SRCCOPY);
  ::SetStretchBltMode(dc, mode);
  ::SelectObject(source, old);
  ::DeleteDC(source);
}

}  // namespace zm::app::win32
