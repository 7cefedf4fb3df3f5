/*
 * Serves Explorer thumbnails for sprites over COM. Initialize only keeps the stream; GetThumbnail
 * opens it as a byte source, lets the stream's name choose SPR or 16-bit through KindOfName, and
 * has MakeFittedThumbnail write frame 1 into a DibCanvas. The canvas keeps the DIB section it
 * created until GetThumbnail takes it, so on any failure the section goes away with the canvas.
 * ThumbnailResult turns every core status into an HRESULT.
 */
#include "thumbnail_provider/thumbnail_provider.h"

#include <shobjidl.h>
#include <thumbcache.h>
#include <wincodec.h>

#include <memory>
#include <string>

#include "com/object.h"
#include "com/script_resource.h"
#include "common/win32_dib.h"
#include "common/win32_owner.h"
#include "platform/stream_source.h"
#include "thumbnail_provider/fitted_thumbnail.h"

namespace tamsorel {

// {FDCF6F2D-2E15-4F1B-B0EA-7110A07CD7A4}
const CLSID CLSID_TamsorelThumbnailProvider = {
    0xFDCF6F2D, 0x2E15, 0x4F1B, {0xB0, 0xEA, 0x71, 0x10, 0xA0, 0x7C, 0xD7, 0xA4}};

// Every status meaning the file gives no picture (not a sprite, cut short, damaged, no frame)
// shares one bad-format code; a named stream whose header claims no frames, for example, is
// kNotSprite and so ERROR_BAD_FORMAT.
HRESULT ThumbnailResult(Status status) {
  switch (status) {
    case Status::kOk: return S_OK;
    case Status::kNotSprite:
    case Status::kNeedMore:
    case Status::kDamaged:
    case Status::kNoFrame: return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    case Status::kTooLarge: return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    case Status::kOutOfMemory: return E_OUTOFMEMORY;
    case Status::kReadFailed: return STG_E_READFAULT;
    case Status::kBadRequest: return E_INVALIDARG;
    case Status::kBufferTooSmall: return E_UNEXPECTED;
  }
  // Reached only for a value outside the enumeration, since every enumerator returns above.
  return E_UNEXPECTED;
}

const IID kIidThumbnailProvider = {0xE357FCCD, 0xA995, 0x4576, {0xB0, 0x1F, 0x23, 0x46, 0x30, 0x15, 0x4E, 0x96}};

namespace {

constexpr UINT kScriptId = 105;

// The picture's memory: a 32-bit top-down DIB section, owned here until the
// caller takes it.
class DibCanvas final : public ThumbnailCanvas {
 public:
  // The stride argument is not used: a 32-bit DIB row is width * 4 bytes, the same stride
  // MakeFittedThumbnail computes and writes with.
  uint8_t* Allocate(uint32_t width, uint32_t height, std::size_t) override {
    BITMAPINFO info = TopDown32BitInfo(width, height);
    void* bits = nullptr;
    *bitmap_.out() = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // A failed creation resets the owner, so no bitmap is kept for Take to hand out.
    if (!bitmap_.valid() || bits == nullptr) {
      bitmap_.reset();
      return nullptr;
    }
    return static_cast<uint8_t*>(bits);
  }
  HBITMAP Take() { return bitmap_.release(); }

 private:
  UniqueBitmap bitmap_;
};

class CThumbnailProvider final : public ComObject<CThumbnailProvider, IInitializeWithStream, IThumbnailProvider> {
 public:
  static const InterfaceRow<CThumbnailProvider> kInterfaces[];

  explicit CThumbnailProvider(const SpriteLimits& limits) : limits_(limits) {}

  // IInitializeWithStream: the stream is kept and nothing is read until
  // GetThumbnail.  One initialisation only.
  HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD mode) noexcept override {
    if (stream == nullptr) return E_POINTER;
    // The held stream is what marks the provider as initialised, so a second Initialize is
    // refused, as is a stream opened for writing.
    if (stream_.valid()) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    if ((mode & (STGM_WRITE | STGM_READWRITE)) != 0) return STG_E_ACCESSDENIED;
    stream_.share(stream);
    return S_OK;
  }

  // IThumbnailProvider
  HRESULT STDMETHODCALLTYPE GetThumbnail(UINT cx, HBITMAP* bitmap, WTS_ALPHATYPE* alpha) noexcept override {
    // Once both pointers are known good, the outputs are cleared so that every later failure
    // leaves no bitmap and WTSAT_UNKNOWN.
    if (bitmap == nullptr || alpha == nullptr) return E_POINTER;
    *bitmap = nullptr;
    *alpha = WTSAT_UNKNOWN;
    if (!stream_.valid()) return E_UNEXPECTED;
    // Refused here before the stream is touched, although MakeFittedThumbnail also refuses cx 0.
    if (cx == 0) return E_INVALIDARG;
    return Guarded([&]() -> HRESULT {
      Status opened = Status::kOk;
      std::u16string name;
      std::unique_ptr<ByteSource> source = OpenStreamSource(stream_.get(), &name, &opened);
      if (!source) return ThumbnailResult(opened);
      DibCanvas canvas;
      const FittedThumbnail made = MakeFittedThumbnail(std::move(source), KindOfName(name), cx, limits_, canvas);
      if (made.status != Status::kOk) return ThumbnailResult(made.status);
      GdiFlush();  // the pixels were written through the section's memory
      *bitmap = canvas.Take();
      *alpha = WTSAT_ARGB;
      return S_OK;
    });
  }

 private:
  const SpriteLimits limits_;
  // Empty until Initialize succeeds; GetThumbnail answers E_UNEXPECTED while it is.
  ComRef<IStream> stream_;
};

const InterfaceRow<CThumbnailProvider> CThumbnailProvider::kInterfaces[] = {
    Row<CThumbnailProvider, IThumbnailProvider>(kIidThumbnailProvider),
    Row<CThumbnailProvider, IInitializeWithStream>(IID_IInitializeWithStream),
    {},
};

}  // namespace

HRESULT CreateThumbnailProvider(IUnknown* outer, REFIID riid, void** ppv) {
  return CThumbnailProvider::Create(outer, riid, ppv, SpriteLimits{});
}

HRESULT CreateThumbnailProviderWith(const SpriteLimits& limits, REFIID riid, void** ppv) {
  return CThumbnailProvider::Create(nullptr, riid, ppv, limits);
}

HRESULT UpdateThumbnailProviderRegistry(BOOL doRegister) { return RunScriptResource(kScriptId, doRegister, nullptr); }

}  // namespace tamsorel
