// PNG decoding through the Windows Imaging Component: the chunks the scan
// chose, laid end to end in memory, go to the system's PNG decoder (asked
// for by its class, so that no other installed codec answers), which
// decompresses, unfilters and de-interlaces them.  Its pixels are taken in
// the format it decodes to, never through a format converter: converters
// narrow 16-bit samples and widen low-depth grey in their own ways (Wine's
// keeps the high byte of 16-bit grey and cannot make 64-bit RGBA at all),
// so each band of rows is put back into the samples the file stores and
// goes through the same expansion as on Linux.
//
// The decoder's format for each kind of image (none of them has tRNS here:
// the scan keeps it for the shared expansion):
//   grey 1/2/4/8/16 bits   BlackWhite, 2bppGray, 4bppGray, 8bppGray, 16bppGray
//   palette 1/2/4/8 bits   1bppIndexed .. 8bppIndexed
//   RGB 8/16 bits          24bppBGR, 48bppRGB
//   grey+alpha, RGBA 8     32bppBGRA (grey+alpha with red = green = blue)
//   grey+alpha, RGBA 16    64bppRGBA
// Packed formats below 8 bits keep the leftmost pixel in the most
// significant bits, as PNG does; 16-bit samples are little-endian.  A
// decoder that answers with any other format is refused rather than
// guessed at.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "common/hresult.h"
#include "common/win32_owner.h"
#include "png/png_layout.h"
#include "png/png_reader.h"

namespace tamsorel {

namespace {

// About this many bytes of decoded pixels are asked for at a time, and at
// least one row.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

bool OutOfMemory(HRESULT hr) { return hr == E_OUTOFMEMORY || hr == HResultFromWin32(ERROR_NOT_ENOUGH_MEMORY); }

// `status` with "what failed (E_FAIL 0x80004005)", or running out of memory.
PngResult Failed(PngStatus status, const std::string& what, HRESULT hr) {
  if (OutOfMemory(hr)) return {PngStatus::kOutOfMemory, "out of memory for the PNG decoder"};
  return {status, what + " (" + HResultText(hr) + ")"};
}

PngResult DecoderFailed(HRESULT hr) {
  return Failed(PngStatus::kDamaged, "the PNG is damaged: the system's PNG decoder cannot read its image data", hr);
}

// How a decoded row becomes the stored samples.
enum class Native {
  kPacked,  // grey or indices of 1 to 8 bits: already as stored
  kGrey16,
  kBgr24,
  kRgb48,
  kBgra32,
  kRgba64,
};

struct NativeFormat {
  Native kind;
  const GUID* format;
  uint32_t bitsPerPixel;
};

// The format the decoder gives for the image, by the table above.
NativeFormat ExpectedFormat(const PngLayout& layout) {
  const bool wide = layout.bitDepth == 16;
  switch (layout.colourType) {
    case kPngGrey:
      switch (layout.bitDepth) {
        case 1: return {Native::kPacked, &GUID_WICPixelFormatBlackWhite, 1};
        case 2: return {Native::kPacked, &GUID_WICPixelFormat2bppGray, 2};
        case 4: return {Native::kPacked, &GUID_WICPixelFormat4bppGray, 4};
        case 8: return {Native::kPacked, &GUID_WICPixelFormat8bppGray, 8};
        default: return {Native::kGrey16, &GUID_WICPixelFormat16bppGray, 16};
      }
    case kPngPalette:
      switch (layout.bitDepth) {
        case 1: return {Native::kPacked, &GUID_WICPixelFormat1bppIndexed, 1};
        case 2: return {Native::kPacked, &GUID_WICPixelFormat2bppIndexed, 2};
        case 4: return {Native::kPacked, &GUID_WICPixelFormat4bppIndexed, 4};
        default: return {Native::kPacked, &GUID_WICPixelFormat8bppIndexed, 8};
      }
    case kPngRgb:
      return wide ? NativeFormat{Native::kRgb48, &GUID_WICPixelFormat48bppRGB, 48}
                  : NativeFormat{Native::kBgr24, &GUID_WICPixelFormat24bppBGR, 24};
    default:  // grey+alpha and RGBA
      return wide ? NativeFormat{Native::kRgba64, &GUID_WICPixelFormat64bppRGBA, 64}
                  : NativeFormat{Native::kBgra32, &GUID_WICPixelFormat32bppBGRA, 32};
  }
}

// A 16-bit sample, little-endian as decoded, stored big-endian.
void PutSwapped(const uint8_t* from, uint8_t* to) {
  to[0] = from[1];
  to[1] = from[0];
}

// One decoded row of `width` pixels as the samples the file stores.
void ToStored(const PngLayout& layout, Native kind, const uint8_t* row, uint32_t width, uint8_t* stored) {
  const bool greyAlpha = layout.colourType == kPngGreyAlpha;
  switch (kind) {
    case Native::kPacked:
      std::copy(row, row + layout.RowBytes(width), stored);
      break;
    case Native::kGrey16:
      for (uint32_t i = 0; i < width; ++i) PutSwapped(row + 2 * i, stored + 2 * i);
      break;
    case Native::kBgr24:
      for (uint32_t i = 0; i < width; ++i, row += 3, stored += 3) {
        stored[0] = row[2];
        stored[1] = row[1];
        stored[2] = row[0];
      }
      break;
    case Native::kRgb48:
      for (uint32_t i = 0; i < width * 3; ++i) PutSwapped(row + 2 * i, stored + 2 * i);
      break;
    case Native::kBgra32:
      for (uint32_t i = 0; i < width; ++i, row += 4) {
        if (greyAlpha) {
          *stored++ = row[2];
          *stored++ = row[3];
        } else {
          *stored++ = row[2];
          *stored++ = row[1];
          *stored++ = row[0];
          *stored++ = row[3];
        }
      }
      break;
    case Native::kRgba64:
      for (uint32_t i = 0; i < width; ++i, row += 8) {
        if (greyAlpha) {
          PutSwapped(row, stored);
          PutSwapped(row + 6, stored + 2);
          stored += 4;
        } else {
          for (int c = 0; c < 4; ++c, stored += 2) PutSwapped(row + 2 * c, stored);
        }
      }
      break;
  }
}

std::string GuidText(const GUID& guid) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Every decoding step, from `input` (the chosen chunks, `inputSize` bytes)
// into the frame's RGBA.
PngResult Decode(const PngLayout& layout, const uint8_t* input, DWORD inputSize, uint8_t* rgba) {
  ComRef<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory1, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.out());
  if (FAILED(hr)) return Failed(PngStatus::kDecoderFailed, "the Windows Imaging Component is not available", hr);
  ComRef<IWICStream> stream;
  hr = factory->CreateStream(stream.outTyped());
  if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(const_cast<BYTE*>(input), inputSize);
  if (FAILED(hr)) return Failed(PngStatus::kDecoderFailed, "cannot make a memory stream for the PNG", hr);

  ComRef<IWICBitmapDecoder> decoder;
  hr = CoCreateInstance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder, decoder.out());
  if (FAILED(hr)) return Failed(PngStatus::kDecoderFailed, "the system has no PNG decoder", hr);
  hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return DecoderFailed(hr);
  ComRef<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.outTyped());
  if (FAILED(hr)) return DecoderFailed(hr);

  // The size the decoder will fill, checked before any of it is copied:
  // the header's, which the scan held against the limits.
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return DecoderFailed(hr);
  if (width != layout.width || height != layout.height)
    return {PngStatus::kDecoderFailed, "the system's PNG decoder reads a " + std::to_string(width) + " × " +
                                           std::to_string(height) + " image where the header says " +
                                           std::to_string(layout.width) + " × " + std::to_string(layout.height)};
  const NativeFormat native = ExpectedFormat(layout);
  WICPixelFormatGUID format = {};
  hr = frame->GetPixelFormat(&format);
  if (FAILED(hr)) return DecoderFailed(hr);
  if (!IsEqualGUID(format, *native.format))
    return {PngStatus::kUnsupported, "the system's PNG decoder gives the pixels in a form this program does not read (" +
                                         GuidText(format) + ")"};

  const uint64_t nativeStride = (uint64_t{width} * native.bitsPerPixel + 7) / 8;
  if (nativeStride > UINT_MAX) return {PngStatus::kTooLarge, "the image is too wide for the system's PNG decoder"};
  const uint32_t bandRows =
      static_cast<uint32_t>(std::min<uint64_t>(height, std::max<uint64_t>(1, kBandBytes / nativeStride)));
  std::vector<uint8_t> band(static_cast<std::size_t>(nativeStride) * bandRows);
  std::vector<uint8_t> stored(layout.RowBytes(width));
  const std::size_t stride = std::size_t{width} * 4;
  for (uint32_t y = 0; y < height;) {
    const uint32_t count = std::min(bandRows, height - y);
    const WICRect rect = {0, static_cast<INT>(y), static_cast<INT>(width), static_cast<INT>(count)};
    hr = frame->CopyPixels(&rect, static_cast<UINT>(nativeStride), static_cast<UINT>(nativeStride * count),
                           band.data());
    if (FAILED(hr)) return DecoderFailed(hr);
    for (uint32_t i = 0; i < count; ++i) {
      ToStored(layout, native.kind, band.data() + i * nativeStride, width, stored.data());
      ExpandPngRow(layout, stored.data(), width, rgba + (std::size_t{y} + i) * stride, 1);
    }
    y += count;
  }
  return {};
}

}  // namespace

PngResult DecodePng(const uint8_t* bytes, std::size_t size, RgbaFrame* out, const PngLimits& limits) {
  try {
    PngLayout layout;
    PngResult result = ScanPng(bytes, size, limits, &layout);
    if (!result.ok()) return result;
    if (layout.decoderInputBytes > MAXDWORD)
      return {PngStatus::kTooLarge, "the PNG is too large for the system's PNG decoder (over 4 GiB)"};

    const uint64_t rgbaBytes = uint64_t{layout.width} * layout.height * 4;
    RgbaFrame frame;
    std::vector<uint8_t> input;
    try {
      frame.rgba.resize(static_cast<std::size_t>(rgbaBytes));
      input.reserve(static_cast<std::size_t>(layout.decoderInputBytes));
    } catch (const std::bad_alloc&) {
      return {PngStatus::kOutOfMemory, "out of memory for the image (" + PngBytesText(rgbaBytes) + " as RGBA)"};
    }
    for (const PngByteRange& range : layout.decoderInput)
      input.insert(input.end(), bytes + range.offset, bytes + range.offset + range.length);
    frame.width = layout.width;
    frame.height = layout.height;

    // Declared after the input, so that every COM reference (inside Decode)
    // is given back before COM itself, and COM before the input goes.
    ComInitialization com(COINIT_MULTITHREADED);
    if (!com.Usable())
      return Failed(PngStatus::kDecoderFailed, "COM cannot be started for the PNG decoder", com.Result());
    result = Decode(layout, input.data(), static_cast<DWORD>(input.size()), frame.rgba.data());
    if (!result.ok()) return result;
    *out = std::move(frame);
    return {};
  } catch (const std::bad_alloc&) {
    return {PngStatus::kOutOfMemory, "out of memory for the PNG"};
  } catch (...) {
    return {PngStatus::kDecoderFailed, "PNG decoding failed"};
  }
}

}  // namespace tamsorel
