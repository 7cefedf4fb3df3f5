/*
 * Exposes sprites to WIC as a bitmap decoder and its frames. QueryCapability judges the stream's
 * first bytes as nameless; Initialize opens the stream through a FrameReader, letting the stream's
 * name decide the kind, and stores the reader in a SharedFrames that every CWicFrame from GetFrame
 * also holds, so frames keep working after the decoder is released. Every use of the reader, each
 * CopyPixels included, runs under the shared SRW lock because the reader keeps decoded pixels
 * between copies. Initialize must succeed once before the container format, the frame count or any
 * frame can be had; statuses become WIC codes through WicResult.
 */
#include "wic/wic_decoder.h"

#include <wincodec.h>

#include <memory>
#include <string>

#include "com/object.h"
#include "common/win32_owner.h"
#include "image/frame_reader.h"
#include "platform/stream_source.h"
#include "sprite/verdict.h"

namespace tamsorel {

const CLSID CLSID_TamsorelWicDecoder = {0x229C1A6F, 0xEED6, 0x4DAE, {0x99, 0x42, 0x50, 0xF9, 0x81, 0xAF, 0xBB, 0xEC}};
// One container format per sprite kind, chosen by ContainerOf from the kind the reader settled on.
const GUID GUID_ContainerFormatTamsorelSpr = {
    0x192246EA, 0x6C47, 0x4C31, {0x87, 0x4E, 0x30, 0x21, 0x14, 0x4F, 0x18, 0x96}};
const GUID GUID_ContainerFormatTamsorelS16 = {
    0x6448ACDF, 0x0A58, 0x4D7D, {0xBD, 0x3F, 0x8D, 0x73, 0x55, 0xFA, 0xBA, 0x4E}};
const GUID GUID_ContainerFormatTamsorelC16 = {
    0x00BCAF99, 0xA355, 0x4759, {0x8E, 0x79, 0xE8, 0x12, 0x18, 0x66, 0x60, 0x9D}};
const GUID GUID_VendorTamsorel = {0x82422DF2, 0xF7B7, 0x49AA, {0x93, 0xB5, 0x77, 0xBF, 0x34, 0x3B, 0x10, 0xEF}};

namespace {

// Screens' resolution: sprites carry none.
constexpr double kDotsPerInch = 96.0;

// What a decoder and the frames it handed out share: the sprite's frames,
// copied from under one lock (a frame keeps its decoded pixels between
// copies).
struct SharedFrames {
  // Taken exclusively even by methods that only read, since reading pixels changes the reader's
  // kept frame.
  SRWLOCK lock = SRWLOCK_INIT;
  // Null until Initialize succeeds; every method tests it to tell whether the decoder is
  // initialised.
  std::unique_ptr<FrameReader> frames;
};

// The core's statuses as WIC's codes: the one table of this decoder.
HRESULT WicResult(Status status) {
  // Initialize does not use this row for kNotSprite: it answers WINCODEC_ERR_BADHEADER itself for
  // a rejected header.
  switch (status) {
    case Status::kOk: return S_OK;
    case Status::kNotSprite: return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    case Status::kNeedMore: return WINCODEC_ERR_BADHEADER;
    case Status::kDamaged: return WINCODEC_ERR_BADIMAGE;
    case Status::kTooLarge: return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    case Status::kOutOfMemory: return E_OUTOFMEMORY;
    case Status::kReadFailed: return WINCODEC_ERR_STREAMREAD;
    case Status::kNoFrame: return WINCODEC_ERR_FRAMEMISSING;
    case Status::kBadRequest: return E_INVALIDARG;
    case Status::kBufferTooSmall: return WINCODEC_ERR_INSUFFICIENTBUFFER;
  }
  // Reached only for a value outside the enumeration, since every enumerator returns above.
  return E_FAIL;
}

// What neither the decoder nor its frames have: metadata, colour contexts
// (none: the pixels are sRGB), thumbnails.
HRESULT NoMetadata(IWICMetadataQueryReader** reader) {
  // The out pointer is cleared whenever one is given, so a caller never holds a leftover
  // interface.
  if (reader) *reader = nullptr;
  return WINCODEC_ERR_UNSUPPORTEDOPERATION;
}
HRESULT NoColorContexts(UINT* actual) {
  // Only the count is written; with zero contexts the array argument is never touched.
  if (!actual) return E_INVALIDARG;
  *actual = 0;
  return S_OK;
}
HRESULT NoThumbnail(IWICBitmapSource** thumbnail) {
  if (thumbnail) *thumbnail = nullptr;
  return WINCODEC_ERR_CODECNOTHUMBNAIL;
}

// S16 and C16 have their own containers; every other kind, SPR among them, gets the SPR one.
const GUID& ContainerOf(SpriteKind kind) {
  switch (kind) {
    case SpriteKind::kS16: return GUID_ContainerFormatTamsorelS16;
    case SpriteKind::kC16: return GUID_ContainerFormatTamsorelC16;
    default: return GUID_ContainerFormatTamsorelSpr;
  }
}

// The first bytes of a stream, its position kept.  False when the stream
// cannot be read or seeked.
bool PeekHeader(IStream* stream, uint8_t (&header)[kJudgeBytes], ULONG* got) {
  // The position is saved first and restored at the end, so the caller finds the stream where it
  // left it after the peek.
  LARGE_INTEGER zero = {};
  ULARGE_INTEGER was = {};
  if (FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &was))) return false;
  // Read from offset 0 whatever the position was; a stream shorter than kJudgeBytes gives fewer
  // bytes in *got, and Judge decides what such a prefix means.
  const bool read = SUCCEEDED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)) &&
                    SUCCEEDED(stream->Read(header, sizeof(header), got)) && *got <= sizeof(header);
  LARGE_INTEGER back;
  back.QuadPart = static_cast<LONGLONG>(was.QuadPart);
  // Runs whether or not the read succeeded, so a failed peek also leaves the position restored.
  stream->Seek(back, STREAM_SEEK_SET, nullptr);
  return read;
}

class CWicFrame final : public ComObject<CWicFrame, IWICBitmapFrameDecode> {
 public:
  static const InterfaceRow<CWicFrame> kInterfaces[];

  // The size is taken once at creation, so GetSize answers without the lock.
  CWicFrame(std::shared_ptr<SharedFrames> shared, uint32_t index)
      : shared_(std::move(shared)),
        index_(index),
        width_(shared_->frames->Frame(index).width),
        height_(shared_->frames->Frame(index).height) {}

  // IWICBitmapSource
  HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) noexcept override {
    if (!width || !height) return E_INVALIDARG;
    *width = width_;
    *height = height_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) noexcept override {
    if (!format) return E_INVALIDARG;
    *format = GUID_WICPixelFormat32bppBGRA;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResolution(double* dpiX, double* dpiY) noexcept override {
    if (!dpiX || !dpiY) return E_INVALIDARG;
    *dpiX = *dpiY = kDotsPerInch;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) noexcept override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize,
                                       BYTE* buffer) noexcept override {
    if (!buffer) return E_INVALIDARG;
    // A null rectangle means the whole frame.
    WICRect whole = {0, 0, static_cast<INT>(width_), static_cast<INT>(height_)};
    if (!rect) rect = &whole;
    // Negatives are refused before the casts to unsigned would turn them into huge values; whether
    // the rectangle fits the frame is left to Read.
    if (rect->X < 0 || rect->Y < 0 || rect->Width < 0 || rect->Height < 0) return E_INVALIDARG;
    const PixelRect part{static_cast<uint32_t>(rect->X), static_cast<uint32_t>(rect->Y),
                         static_cast<uint32_t>(rect->Width), static_cast<uint32_t>(rect->Height)};
    // Exclusive because Read may decode this frame into the reader's kept pixels, replacing
    // another frame's.
    ExclusiveLock held(&shared_->lock);
    // A rectangle or stride that does not fit comes back as kBadRequest and so E_INVALIDARG; too
    // small a buffer as WINCODEC_ERR_INSUFFICIENTBUFFER.
    return WicResult(shared_->frames->Read(index_, part, PixelTarget{buffer, stride, bufferSize, Channels::kBgra}));
  }

  // IWICBitmapFrameDecode
  HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) noexcept override {
    return NoMetadata(reader);
  }
  HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* actual) noexcept override {
    return NoColorContexts(actual);
  }
  HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) noexcept override {
    return NoThumbnail(thumbnail);
  }

 private:
  std::shared_ptr<SharedFrames> shared_;
  const uint32_t index_;
  const uint32_t width_, height_;
};

// Both IIDs give the same IWICBitmapFrameDecode pointer, which derives from IWICBitmapSource.
const InterfaceRow<CWicFrame> CWicFrame::kInterfaces[] = {
    Row<CWicFrame, IWICBitmapFrameDecode>(IID_IWICBitmapFrameDecode),
    Row<CWicFrame, IWICBitmapFrameDecode>(IID_IWICBitmapSource),
    {},
};

class CWicDecoder final : public ComObject<CWicDecoder, IWICBitmapDecoder> {
 public:
  static const InterfaceRow<CWicDecoder> kInterfaces[];

  // IWICBitmapDecoder
  HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) noexcept override {
    if (!stream || !capability) return E_INVALIDARG;
    *capability = 0;
    // Enough for the 16-bit header plus frame 1's entry, all Judge needs to give a verdict here.
    uint8_t header[kJudgeBytes];
    ULONG got = 0;
    // E_FAIL only when the stream cannot be sought or read; every other outcome is S_OK with the
    // capability set or left 0.
    if (!PeekHeader(stream, header, &got)) return E_FAIL;
    // By content, as WIC asks when it picks a decoder for a stream: the
    // verdict on nameless bytes, with the size the stream states.
    STATSTG stat = {};
    uint64_t size = kUnknownFileSize;
    // A failed Stat leaves kUnknownFileSize, which Judge takes as a stream that cannot tell its
    // length.
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME))) size = stat.cbSize.QuadPart;
    // Stat says 10 bytes but 20 were read: the size becomes 20, so Judge is never told the file is
    // shorter than the bytes it holds.
    if (got >= size) size = got;  // a stream that says less than it gives
    return Guarded([&]() -> HRESULT {
      // Judged as nameless bytes, so for SPR, whose bytes carry no mark, only `plausible` keeps
      // other formats from being claimed.
      const Verdict verdict = Judge(header, got, size, NameSays::kNothing);
      // Both capabilities or none: a plausible sprite is claimed whole.
      if (verdict.status == Status::kOk && verdict.plausible)
        *capability = WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions) noexcept override {
    if (!stream) return E_INVALIDARG;
    return Guarded([&]() -> HRESULT {
      // Held across the test and the store, so two concurrent Initialize calls cannot both install
      // a reader.
      ExclusiveLock held(&shared_->lock);
      // Only a successful Initialize sets frames, so after a failed one another stream may still
      // be tried.
      if (shared_->frames) return WINCODEC_ERR_WRONGSTATE;
      Status opened = Status::kOk;
      std::u16string name;
      std::unique_ptr<ByteSource> source = OpenStreamSource(stream, &name, &opened);
      // Out of memory keeps its meaning; any other failure to open the stream becomes E_FAIL.
      if (!source) return opened == Status::kOutOfMemory ? E_OUTOFMEMORY : E_FAIL;
      // The name decides the kind when the stream has one; nameless streams
      // are judged by their bytes.
      Verdict verdict;
      // The stream's name, when it has one, decides the kind; default limits apply.
      std::unique_ptr<FrameReader> frames = FrameReader::Open(std::move(source), KindOfName(name), {}, &verdict);
      // A rejected header counts as a bad header to this decoder; other statuses, kNeedMore among
      // them, go through WicResult.
      if (!frames) return verdict.status == Status::kNotSprite ? WINCODEC_ERR_BADHEADER : WicResult(verdict.status);
      // An image has at least one frame: a file whose every entry is missing
      // is no image.
      if (frames->HeldFrames() == 0) return WINCODEC_ERR_BADHEADER;
      // Stored only after every check, so a failed Initialize leaves the decoder uninitialised.
      shared_->frames = std::move(frames);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) noexcept override {
    if (!format) return E_INVALIDARG;
    ExclusiveLock held(&shared_->lock);
    if (!shared_->frames) return WINCODEC_ERR_NOTINITIALIZED;
    *format = ContainerOf(shared_->frames->Kind());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) noexcept override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    // What the registry says about this decoder, through WIC's own reading.
    ComRef<IWICImagingFactory> factory;
    // A factory is created on each call; the decoder keeps none.
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.out());
    if (FAILED(hr)) return hr;
    ComRef<IWICComponentInfo> component;
    hr = factory->CreateComponentInfo(CLSID_TamsorelWicDecoder, component.outTyped());
    if (FAILED(hr)) return hr;
    // The registered component info is handed out as decoder info; the ComRef drops its own
    // reference when it goes.
    return component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info));
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) noexcept override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) noexcept override {
    return NoMetadata(reader);
  }
  HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) noexcept override {
    if (preview) *preview = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* actual) noexcept override {
    return NoColorContexts(actual);
  }
  HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) noexcept override {
    return NoThumbnail(thumbnail);
  }
  HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) noexcept override {
    if (!count) return E_INVALIDARG;
    ExclusiveLock held(&shared_->lock);
    if (!shared_->frames) return WINCODEC_ERR_NOTINITIALIZED;
    *count = shared_->frames->HeldFrames();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) noexcept override {
    if (!frame) return E_INVALIDARG;
    *frame = nullptr;
    {
      ExclusiveLock held(&shared_->lock);
      if (!shared_->frames) return WINCODEC_ERR_NOTINITIALIZED;
      // Frames whose entries lie past the end of the file are not held, so asking for one is
      // FRAMEMISSING.
      if (index >= shared_->frames->HeldFrames()) return WINCODEC_ERR_FRAMEMISSING;
      // A frame the directory finds damaged is not handed out.
      if (shared_->frames->Check(index) != Status::kOk) return WINCODEC_ERR_BADIMAGE;
    }
    // The new frame holds shared_, which keeps the reader and its lock alive after the decoder is
    // released.
    return CWicFrame::Create(nullptr, IID_IWICBitmapFrameDecode, reinterpret_cast<void**>(frame), shared_,
                             static_cast<uint32_t>(index));
  }

 private:
  // Created with the decoder, so the lock exists before Initialize and is the one every frame
  // shares.
  std::shared_ptr<SharedFrames> shared_ = std::make_shared<SharedFrames>();
};

const InterfaceRow<CWicDecoder> CWicDecoder::kInterfaces[] = {
    Row<CWicDecoder, IWICBitmapDecoder>(IID_IWICBitmapDecoder),
    {},
};

}  // namespace

// The decoder starts uninitialised; only QueryCapability, GetDecoderInfo and the palette,
// metadata, preview, colour-context and thumbnail methods answer before Initialize succeeds.
HRESULT CreateWicDecoder(IUnknown* outer, REFIID riid, void** ppv) { return CWicDecoder::Create(outer, riid, ppv); }

// UpdateWicDecoderRegistry is in wic_registration_win32.cpp.

}  // namespace tamsorel
