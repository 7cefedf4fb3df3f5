#include "sprite_plugin.h"

#include <QFileDevice>
#include <QIODevice>
#include <QImage>
#include <QVariant>

#include <new>
#include <string>
#include <string_view>

#include "sprite/byte_source.h"
#include "sprite/sprite_format.h"
#include "sprite/verdict.h"

namespace tamsorel {
namespace plugins {
namespace {

constexpr int kFrameMilliseconds = 100;
constexpr qint64 kChunkBytes = 1 << 16;
// The core's limits: a file is held up to heldFileBytes, a frame's stored
// pixels within framePixelBytes.  The RGBA image is the host's to allow.
constexpr SpriteLimits kLimits{};
// The core writes RGBA bytes with straight alpha, which is this format on
// every byte order: frames go straight into the host's image.
constexpr QImage::Format kImageFormat = QImage::Format_RGBA8888;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Qt 5 has no allocation limit of its own; Qt 6's default one applies.
constexpr quint64 kQt5AllocationLimit = quint64{256} << 20;
#endif

const uint8_t* Bytes(const QByteArray& bytes) { return reinterpret_cast<const uint8_t*>(bytes.constData()); }

bool IsSpriteFormat(const QByteArray& kind) { return kind == "spr" || kind == "s16" || kind == "c16"; }

// What names the file: the format the host gives (taken from the file's
// suffix or a MIME type), else the device's own file name; a nameless
// device says nothing and its bytes are sniffed.
NameSays NameOf(QIODevice* device, const QByteArray& format) {
  const QByteArray kind = format.toLower();
  if (!kind.isEmpty()) return KindOfName(std::string_view(kind.constData(), static_cast<std::size_t>(kind.size())));
  if (const QFileDevice* file = qobject_cast<const QFileDevice*>(device)) {
    const QString name = file->fileName();
    return KindOfName(std::u16string_view(reinterpret_cast<const char16_t*>(name.utf16()),
                                          static_cast<std::size_t>(name.size())));
  }
  return NameSays::kNothing;
}

// The core's verdict on the first bytes of `device`, which stays where it is.
Verdict JudgeDevice(QIODevice* device, const QByteArray& format) {
  Verdict verdict;
  if (!device || !device->isReadable()) {
    verdict.reason = "the device cannot be read";
    return verdict;
  }
  const QByteArray head = device->peek(static_cast<qint64>(kJudgeBytes));
  // A device that cannot seek tells only the bytes it holds now: a lower
  // bound of the file's length, which can only make the verdict stricter.
  const qint64 length = device->isSequential() ? device->bytesAvailable() : device->size() - device->pos();
  if (length < 0) {
    verdict.reason = "the device tells no length";
    return verdict;
  }
  return Judge(Bytes(head), static_cast<std::size_t>(head.size()), static_cast<uint64_t>(length),
               NameOf(device, format));
}

// Pixel memory for a `size` frame, taken the way the host wants it taken.
bool AllocateFrame(const QSize& size, QImage* image) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return QImageIOHandler::allocateImage(size, kImageFormat, image);
#else
  if (size.isEmpty() || quint64{4} * static_cast<quint64>(size.width()) * static_cast<quint64>(size.height()) >
                            kQt5AllocationLimit)
    return false;
  if (image->size() != size || image->format() != kImageFormat) *image = QImage(size, kImageFormat);
  return !image->isNull();
#endif
}

}  // namespace

bool SpriteHandler::CanRead(QIODevice* device, const QByteArray& format, SpriteKind* kind) {
  const Verdict verdict = JudgeDevice(device, format);
  if (verdict.status != Status::kOk || !verdict.plausible) return false;
  if (kind) *kind = verdict.kind;
  return true;
}

// Qt learns of a failure only that read() (or a question) failed; the
// status and its words are kept in Problem().  Nothing here may throw into
// Qt, whose callers are not written for exceptions.
bool SpriteHandler::Refuse(Status status, const std::string& why, int frame) {
  try {
    std::string text = StatusName(status);
    if (frame >= 0) text += ": frame " + std::to_string(frame + 1);
    if (!why.empty()) text += ": " + why;
    problem_ = QString::fromStdString(text);
  } catch (...) {
    problem_.clear();
  }
  return false;
}

int SpriteHandler::Count() const { return loaded_ ? static_cast<int>(shown_.size()) : 0; }

QSize SpriteHandler::SizeOf(int image) const {
  const FrameInfo& frame = reader_->Frame(shown_[static_cast<std::size_t>(image)]);
  return QSize(frame.width, frame.height);
}

bool SpriteHandler::canRead() const {
  if (failed_) return false;
  if (loaded_) return (consumed_ ? current_ + 1 : current_) < Count();
  SpriteKind kind;
  if (!CanRead(device(), format(), &kind)) return false;
  if (format().isEmpty()) const_cast<SpriteHandler*>(this)->setFormat(KindName(kind));
  return true;
}

bool SpriteHandler::Load() {
  if (loaded_ || failed_) return loaded_;
  failed_ = true;
  QIODevice* source = device();
  const Verdict verdict = JudgeDevice(source, format());
  if (verdict.status != Status::kOk || !verdict.plausible) {
    return Refuse(Status::kNotSprite, verdict.reason.empty() ? "its bytes are no sprite of its kind" : verdict.reason);
  }
  const NameSays name = NameOf(source, format());
  Verdict opened;
  try {
    // Read in chunks, so that a device of unknown or false size is read no
    // further than the bound.
    for (;;) {
      const int at = bytes_.size();
      if (static_cast<uint64_t>(at) >= kLimits.heldFileBytes) {
        char extra;
        if (source->read(&extra, 1) > 0) {
          bytes_.clear();
          return Refuse(Status::kTooLarge, "the file is larger than the " + MiBText(kLimits.heldFileBytes) +
                                               " a sprite may have");
        }
        break;
      }
      const qint64 want = qMin<qint64>(kChunkBytes, static_cast<qint64>(kLimits.heldFileBytes) - at);
      bytes_.resize(at + static_cast<int>(want));
      const qint64 got = source->read(bytes_.data() + at, want);
      bytes_.resize(at + static_cast<int>(got > 0 ? got : 0));
      if (got <= 0) {
        if (got < 0) {
          bytes_.clear();
          return Refuse(Status::kReadFailed, "the device failed");
        }
        if (!source->isSequential() || !source->waitForReadyRead(0)) break;
      }
    }
    // The directory only: pixels are decoded into the host's image by read().
    reader_ = FrameReader::Open(std::unique_ptr<ByteSource>(new MemorySource(Bytes(bytes_), bytes_.size())), name,
                                kLimits, &opened);
    if (reader_) shown_ = reader_->ReadableIndices();
  } catch (const std::bad_alloc&) {
    reader_.reset();
    bytes_.clear();
    return Refuse(Status::kOutOfMemory, "the file's bytes or its directory");
  }
  if (!reader_) {
    bytes_.clear();
    return Refuse(opened.status, opened.reason);
  }
  if (shown_.empty()) {
    // None is readable: frame 1's reason speaks for the file.
    const Status status = reader_->Check(0);
    Refuse(status == Status::kOk ? Status::kDamaged : status, reader_->Frame(0).damaged, 0);
    reader_.reset();
    bytes_.clear();
    return false;
  }
  if (format().isEmpty()) setFormat(KindName(reader_->Kind()));
  failed_ = false;
  loaded_ = true;
  return true;
}

bool SpriteHandler::read(QImage* image) {
  if (!image || !Load()) return false;
  const int next = consumed_ ? current_ + 1 : current_;
  if (next >= Count()) return Refuse(Status::kNoFrame, "there is no image after the last");
  const uint32_t index = shown_[static_cast<std::size_t>(next)];
  if (!AllocateFrame(SizeOf(next), image)) {
    // Beyond the host's limit, or no memory for it.
    return Refuse(Status::kTooLarge, "the host has no memory for its pixels", static_cast<int>(index));
  }
  std::string why;
  const Status status = reader_->ReadFrame(index, Channels::kRgba, image->bits(),
                                           static_cast<std::size_t>(image->bytesPerLine()), &why);
  if (status != Status::kOk) {
    *image = QImage();
    return Refuse(status, why, static_cast<int>(index));
  }
  current_ = next;
  consumed_ = true;
  problem_.clear();
  return true;
}

QVariant SpriteHandler::option(ImageOption option) const {
  switch (option) {
    case ImageFormat:
      return kImageFormat;
    case Animation:
      return const_cast<SpriteHandler*>(this)->Load() && Count() > 1;
    case Size:
      // The frame read last, or the one read next (the first shown one
      // before any read): the directory says which that is.
      if (!const_cast<SpriteHandler*>(this)->Load() || current_ >= Count()) return QVariant();
      return SizeOf(current_);
    default:
      return QVariant();
  }
}

bool SpriteHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ImageFormat || option == Animation;
}

int SpriteHandler::imageCount() const { return const_cast<SpriteHandler*>(this)->Load() ? Count() : 0; }

bool SpriteHandler::jumpToImage(int imageNumber) {
  if (!Load() || imageNumber < 0 || imageNumber >= Count()) return false;
  current_ = imageNumber;
  consumed_ = false;
  return true;
}

bool SpriteHandler::jumpToNextImage() { return Load() && jumpToImage(current_ + 1); }

int SpriteHandler::currentImageNumber() const { return current_; }

// An animation loops for ever, each frame showing for the same time; a
// single image neither loops nor waits.
int SpriteHandler::loopCount() const { return imageCount() > 1 ? -1 : 0; }

int SpriteHandler::nextImageDelay() const { return imageCount() > 1 ? kFrameMilliseconds : 0; }

QImageIOPlugin::Capabilities SpritePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
  const QByteArray kind = format.toLower();
  if (!kind.isEmpty() && !IsSpriteFormat(kind)) return {};
  // Asked about the format alone: it can be read, never written.
  if (!device) return kind.isEmpty() ? Capabilities() : Capabilities(CanRead);
  if (!device->isOpen() || !device->isReadable()) return {};
  return SpriteHandler::CanRead(device, kind) ? Capabilities(CanRead) : Capabilities();
}

QImageIOHandler* SpritePlugin::create(QIODevice* device, const QByteArray& format) const {
  SpriteHandler* handler = new SpriteHandler;
  handler->setDevice(device);
  handler->setFormat(format);
  return handler;
}

}  // namespace plugins
}  // namespace tamsorel
