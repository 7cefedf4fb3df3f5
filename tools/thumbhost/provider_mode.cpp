/*
 * Runs one shell thumbnail provider by hand on a sprite file, the way the shell would, and saves
 * what it returns as a PNG. RunProvider first looks up the provider class registered for the
 * file's extension. It creates that class in-process, hands it a stream, and calls GetThumbnail.
 * It then reads the returned DIB section top-down, converts it to RGBA (optionally over a
 * checkerboard), encodes the PNG in memory and writes the output file. Each step's result is
 * appended to one stdout line, and the first failure becomes one stderr line.
 */
#include "provider_mode.h"

#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <thumbcache.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "common/win32_dib.h"
#include "common/win32_owner.h"
#include "png/png_writer.h"
#include "win32_files/win32_files.h"

namespace thumbhost {

namespace {

using tamsorel::ComRef;
using tamsorel::UniqueBitmap;

const IID kIidThumbnailProvider = {0xE357FCCD, 0xA995, 0x4576, {0xB0, 0x1F, 0x23, 0x46, 0x30, 0x15, 0x4E, 0x96}};
// The key path ends in the same GUID as kIidThumbnailProvider, so the lookup finds the class bound
// under the extension's ShellEx key for that interface.
const wchar_t kProviderBinding[] = L"\\ShellEx\\{E357FCCD-A995-4576-B01F-234630154E96}";
// The checkerboard's squares and greys.
constexpr uint32_t kSquare = 8;
constexpr uint8_t kLight = 0xFF, kDark = 0xCC;

std::string Narrow(const wchar_t* text) { return tamsorel::win32_files::Narrow(text != nullptr ? text : L""); }

// Prefers the symbolic name HResultName knows; otherwise "0x" plus eight hex digits, which fits
// the 24-byte buffer.
std::string Code(HRESULT hr) {
  const char* name = tamsorel::HResultName(hr);
  char text[24];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
  return name != nullptr ? name : text;
}

const char* AlphaName(WTS_ALPHATYPE alpha) {
  switch (alpha) {
    case WTSAT_RGB: return "WTSAT_RGB";
    case WTSAT_ARGB: return "WTSAT_ARGB";
    default: return "WTSAT_UNKNOWN";
  }
}

// The bitmap's rows as RGBA, straight alpha as the provider gives it, or
// laid over the checkerboard (then opaque).
class BitmapRows final : public tamsorel::RgbaRows {
 public:
  BitmapRows(const uint8_t* pixels, uint32_t width, uint32_t height, std::ptrdiff_t stride, bool checkerboard)
      : pixels_(pixels), width_(width), height_(height), stride_(stride), checkerboard_(checkerboard) {}
  uint32_t Width() const override { return width_; }
  uint32_t Height() const override { return height_; }
  // Source pixels are BGRA, so channels 2, 1, 0 become R, G, B. With the checkerboard, each
  // channel is blended over the grey as (c*a + under*(255-a) + 127)/255. For example, c=200, a=128
  // over kLight gives 58112/255 = 227.
  void ReadRow(uint32_t y, uint8_t* rgba) override {
    const uint8_t* in = pixels_ + static_cast<std::ptrdiff_t>(y) * stride_;
    for (uint32_t x = 0; x < width_; ++x, in += 4, rgba += 4) {
      if (!checkerboard_) {
        rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0], rgba[3] = in[3];
        continue;
      }
      // Squares alternate by the parity of the square's column plus row: x=9, y=3 gives 1+0, which
      // is odd, so kDark.
      const uint32_t under = ((x / kSquare + y / kSquare) % 2 == 0) ? kLight : kDark;
      for (int c = 0; c < 3; ++c)
        rgba[c] = static_cast<uint8_t>((in[2 - c] * in[3] + under * (255 - in[3]) + 127) / 255);
      rgba[3] = 255;
    }
  }

 private:
  const uint8_t* pixels_;
  uint32_t width_, height_;
  std::ptrdiff_t stride_;
  bool checkerboard_;
};

// The provider's class bound to the file's extension.
HRESULT FindProvider(const wchar_t* sprite, CLSID* clsid, std::wstring* clsidText, std::string* problem) {
  // PathFindExtensionW points at the terminating null when there is no extension, hence the check
  // for an empty string.
  const wchar_t* extension = PathFindExtensionW(sprite);
  if (*extension == L'\0') {
    *problem = "the file name has no extension";
    return E_FAIL;
  }
  wchar_t text[64];
  // RegGetValueW takes and returns the buffer size in bytes, not characters.
  DWORD size = sizeof(text);
  const LONG status = RegGetValueW(HKEY_CLASSES_ROOT, (extension + std::wstring(kProviderBinding)).c_str(), nullptr,
                                   RRF_RT_REG_SZ, nullptr, text, &size);
  if (status != ERROR_SUCCESS) {
    const HRESULT hr = tamsorel::HResultFromWin32(status);
    *problem = "no thumbnail provider is bound to " + Narrow(extension) + " (" + tamsorel::HResultText(hr) + ")";
    return hr;
  }
  const HRESULT hr = CLSIDFromString(text, clsid);
  // clsidText is filled even on failure; RunProvider reads it only when hr succeeded.
  if (FAILED(hr)) *problem = "the provider bound to " + Narrow(extension) + " is not a CLSID: " + Narrow(text);
  *clsidText = text;
  return hr;
}

// A stream on the file, or a nameless memory stream of its bytes.
HRESULT OpenStream(const ProviderRequest& request, IStream** stream, std::string* problem) {
  if (!request.memoryStream) {
    // STGM_SHARE_DENY_WRITE keeps other writers out while the provider reads the file.
    const HRESULT hr = SHCreateStreamOnFileEx(request.sprite, STGM_READ | STGM_SHARE_DENY_WRITE,
                                              FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, stream);
    if (FAILED(hr)) *problem = "no stream on the file (" + tamsorel::HResultText(hr) + ")";
    return hr;
  }
  const tamsorel::UniqueFile file(CreateFileW(request.sprite, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size = {};
  // The cap keeps the size within the DWORD that ReadFile takes and the UINT that
  // SHCreateMemStream takes; larger files are refused.
  if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF) {
    *problem = "the file cannot be read";
    return E_FAIL;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  // A zero-byte file skips ReadFile and yields an empty memory stream. A short read counts as
  // failure.
  if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                         got != bytes.size())) {
    *problem = "the file cannot be read";
    return E_FAIL;
  }
  *stream = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
  if (*stream == nullptr) {
    *problem = "no memory stream";
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

int RunProvider(const ProviderRequest& request) {
  std::string line = Narrow(request.sprite) + ":";
  std::string problem;
  std::vector<uint8_t> png;
  {
    CLSID clsid = {};
    std::wstring clsidText;
    HRESULT hr = FindProvider(request.sprite, &clsid, &clsidText, &problem);
    if (SUCCEEDED(hr)) {
      line += " provider=" + Narrow(clsidText.c_str());
      ComRef<IInitializeWithStream> initialize;
      // Each later step runs only while hr has succeeded, so problem holds the first failure's
      // reason.
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitializeWithStream, initialize.out());
      line += " CoCreateInstance=" + Code(hr);
      if (FAILED(hr)) problem = "the provider cannot be created (" + tamsorel::HResultText(hr) + ")";
      ComRef<IStream> stream;
      if (SUCCEEDED(hr)) hr = OpenStream(request, stream.outTyped(), &problem);
      if (SUCCEEDED(hr)) {
        hr = initialize->Initialize(stream.get(), STGM_READ);
        line += std::string(request.memoryStream ? " stream=memory" : " stream=file") + " Initialize=" + Code(hr);
        if (FAILED(hr)) problem = "Initialize failed (" + tamsorel::HResultText(hr) + ")";
      }
      ComRef<IThumbnailProvider> provider;
      if (SUCCEEDED(hr)) {
        hr = initialize->QueryInterface(kIidThumbnailProvider, provider.out());
        if (FAILED(hr)) problem = "the object has no IThumbnailProvider (" + tamsorel::HResultText(hr) + ")";
      }
      if (SUCCEEDED(hr)) {
        UniqueBitmap bitmap;
        WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
        hr = provider->GetThumbnail(request.cx, bitmap.out(), &alpha);
        line += " GetThumbnail(" + std::to_string(request.cx) + ")=" + Code(hr);
        DIBSECTION section = {};
        if (FAILED(hr)) {
          problem = "GetThumbnail failed (" + tamsorel::HResultText(hr) + ")";
        } else if (!bitmap.valid() || GetObjectW(bitmap.get(), sizeof(section), &section) != sizeof(section) ||
                   section.dsBm.bmBits == nullptr || section.dsBmih.biBitCount != 32) {
          problem = "GetThumbnail gave no 32-bit DIB section";
        } else {
          // The rows top-down through GDI, whichever way the section holds
          // them (and whatever sign its header reports).
          const auto width = static_cast<uint32_t>(section.dsBm.bmWidth);
          const auto height = static_cast<uint32_t>(section.dsBm.bmHeight);
          line += " " + std::to_string(width) + "x" + std::to_string(height) + " " + AlphaName(alpha);
          // The size is computed in size_t, so width*height*4 is not cut to 32 bits.
          std::vector<uint8_t> pixels(std::size_t{width} * height * 4);
          BITMAPINFO info = tamsorel::TopDown32BitInfo(width, height);
          const tamsorel::UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
          // GetDIBits returns the number of scan lines copied; anything short of height counts as
          // failure.
          if (!dc.valid() ||
              GetDIBits(dc.get(), bitmap.get(), 0, height, pixels.data(), &info, DIB_RGB_COLORS) !=
                  static_cast<int>(height)) {
            problem = "the bitmap's pixels cannot be read";
            // The rows object is still built below, but the encode is skipped because problem is
            // now set.
            pixels.clear();
          }
          BitmapRows rows(pixels.data(), width, height, static_cast<std::ptrdiff_t>(width) * 4,
                          request.checkerboard);
          if (problem.empty()) {
            // The sink always accepts, so the PNG is held whole in memory; any failure comes from
            // the encoder itself.
            problem = tamsorel::WritePng(rows, [&](const uint8_t* b, size_t n) {
              png.insert(png.end(), b, b + n);
              return true;
            });
            if (!problem.empty()) problem = "the PNG cannot be made: " + problem;
          }
        }
      }
    }
  }
  if (problem.empty()) {
    // Only reached with a complete PNG; the file rules refuse an output that is the sprite itself.
    problem = tamsorel::win32_files::WriteOutputFile(request.output, request.sprite, png);
    if (problem.empty()) line += " -> " + Narrow(request.output);
    // The step line is printed whether or not the write succeeded; only a success adds " -> OUT".
    std::printf("%s\n", line.c_str());
    if (!problem.empty()) std::fprintf(stderr, "thumbhost: %s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
  }
  std::printf("%s\n", line.c_str());
  // Failures before the write name the sprite and say that nothing was written.
  std::fprintf(stderr, "thumbhost: %s: %s; no thumbnail written\n", Narrow(request.sprite).c_str(), problem.c_str());
  return 1;
}

}  // namespace thumbhost
