// Qt image-format plug-in for sprite files: Qt programs read SPR, S16 and
// C16 files through QImageReader (and QMovie for their frames).
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/frame_reader.h"

namespace tamsorel {
namespace plugins {

// Reads one sprite from a device, through the core's FrameReader.  The kind
// comes from a name when there is one: the format the reader was given or
// took from the file name ("spr", "s16", "c16"), else the device's own file
// name; only a nameless device is sniffed.  A name is not enough to claim a
// file: the core's verdict must find its bytes plausible as that kind, so
// that a file of another format under a sprite's name is left to the
// handler of its real format.
//
// The images are the sprite's readable frames in file order, 0 ..
// imageCount() - 1, each the size of its own frame, RGBA8888 with straight
// alpha; a sprite none of whose frames is readable is refused.  The current
// image is the one read last, or, before the first read() and after a jump,
// the one read next; size(), currentImageNumber() and the other options
// describe it.  read() moves on to the image after the one it read last, so
// that reading again and again (QMovie) and reading after each
// jumpToNextImage() both give every frame once.
//
// Bounds: the device is read whole (up to the core's heldFileBytes) at the
// first question about its frames; pixel memory is taken through the host's
// allocation path (Qt 6: allocateImage, under QImageReader's allocation
// limit; Qt 5: the same default limit of 256 MiB) once the frame is known to
// be readable, and the frame is decoded straight into it.
class SpriteHandler : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  QVariant option(ImageOption option) const override;
  bool supportsOption(ImageOption option) const override;
  int imageCount() const override;
  bool jumpToImage(int imageNumber) override;
  bool jumpToNextImage() override;
  int currentImageNumber() const override;
  int loopCount() const override;
  int nextImageDelay() const override;

  // Whether the bytes of `device` from its position on are a sprite the
  // core finds plausible, judged by the kind `format` ("spr", "s16",
  // "c16") or the device's file name says, or sniffed when there is
  // neither.  `*kind` (when given) gets the kind.  The position is kept.
  static bool CanRead(QIODevice* device, const QByteArray& format, SpriteKind* kind = nullptr);

  // Why the last request failed, in words; empty when none did.  Qt hands
  // a host no reason (a failed read() is all it learns); tests read it.
  const QString& Problem() const { return problem_; }

 private:
  bool Load();  // reads the device and its frame directory once
  int Count() const;  // the frames shown, once loaded (0 otherwise)
  QSize SizeOf(int image) const;
  // Records why a request failed (frame: its index, or -1) and returns false.
  bool Refuse(Status status, const std::string& why, int frame = -1);

  bool loaded_ = false;
  bool failed_ = false;
  QByteArray bytes_;                     // the file; reader_ reads from it
  std::unique_ptr<FrameReader> reader_;
  std::vector<uint32_t> shown_;          // the readable frames' indices
  int current_ = 0;        // the current image (see above)
  bool consumed_ = false;  // current_ has been read: the next read() moves on
  QString problem_;
};

class SpritePlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tamsorel.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};

}  // namespace plugins
}  // namespace tamsorel
