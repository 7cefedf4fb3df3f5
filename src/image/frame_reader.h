// The one frame reader under every surface: the WIC decoder, the image
// plug-ins, the preview pane and the tools open a sprite here, with their
// host's limits, and have frames written into memory they own.
//
//   FrameReader::Open  judges the file once (verdict.h), reads its header
//                      and directory, and says which frames are readable;
//   Read               writes any rectangle of a readable frame as RGBA or
//                      BGRA (straight alpha: transparent pixels have alpha
//                      0) into the caller's memory with the caller's stride,
//                      by the one RGBA conversion (rgba.h);
//   ReadFrame          a whole frame the same way, decoded in the caller's
//                      memory itself;
//   Stored             hands out a frame's pixels as stored, for writers
//                      and the pane.
// At most one decoded frame is kept, the last one Read or Stored asked for,
// so that reading a frame in bands or rectangles decodes it once.  Nothing here
// throws: every failure is a Status, with words for people beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sprite/byte_source.h"
#include "sprite/sprite.h"
#include "sprite/verdict.h"

namespace tamsorel {

enum class Channels { kRgba, kBgra };

// A rectangle of a frame, in pixels.
struct PixelRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The caller's memory: rows `stride` bytes apart, `bytes` in all.
struct PixelTarget {
  uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::size_t bytes = 0;
  Channels channels = Channels::kRgba;
};

class FrameReader {
 public:
  // Opens the sprite `source` holds (the reader keeps the source).  `name`
  // is what the file's name says of its kind (KindOfName), NameSays::kNothing
  // when the host has no name, and the bytes are sniffed.  Null only when
  // the source cannot be judged a sprite or the directory cannot be read:
  // then `*verdict` (never null) says why.  A sprite none of whose frames
  // is readable opens: its verdict is kOk and ReadableFrames() is 0.
  static std::unique_ptr<FrameReader> Open(std::unique_ptr<ByteSource> source, NameSays name,
                                           const SpriteLimits& limits, Verdict* verdict,
                                           Sprite::Reading reading = Sprite::Reading::kFrames);

  const Verdict& verdict() const { return verdict_; }
  SpriteKind Kind() const { return sprite_->Kind(); }
  PixelFormat Format() const { return sprite_->Format(); }
  // The three counts of frames (sprite.h): claimed by the header, held by
  // the file, readable among those held.
  uint32_t ClaimedFrames() const { return sprite_->FrameCount(); }
  uint32_t HeldFrames() const { return sprite_->HeldFrames(); }
  uint32_t ReadableFrames() const { return sprite_->ReadableFrames(); }
  // Frame `index` (from 0) as the directory describes it.
  const FrameInfo& Frame(uint32_t index) const { return sprite_->Frame(index); }
  // kOk when frame `index` can be decoded; otherwise why not (kNoFrame,
  // kDamaged, kTooLarge), with the words in Frame(index).damaged.
  Status Check(uint32_t index) const;
  // The indices of the readable frames, in file order.
  std::vector<uint32_t> ReadableIndices() const;

  // Writes `rect` of frame `index` into `target`: rect.height rows of
  // rect.width pixels, 4 bytes each; only those bytes of each row are
  // written.  kBadRequest when the rectangle is not inside the frame or a
  // row is longer than the stride; kBufferTooSmall when the memory cannot
  // hold the rows.  On any failure nothing is written.
  Status Read(uint32_t index, const PixelRect& rect, const PixelTarget& target, std::string* why = nullptr);
  // The whole frame, rows `stride` apart (at least width * 4) in memory of
  // at least stride * (height - 1) + width * 4 bytes (a canvas at least as
  // large as the frame will do), decoded straight into that memory: nothing is
  // kept and no second frame-sized buffer is taken (C16 frames only where the
  // rows are exactly width * 4 bytes apart, as in a QImage or a GdkPixbuf of
  // the frame's size; otherwise, and for the frame Read or Stored keeps,
  // through the kept frame).  Only the frame's bytes of each row are
  // written; on a failure they are left transparent.
  Status ReadFrame(uint32_t index, Channels channels, uint8_t* pixels, std::size_t stride,
                   std::string* why = nullptr);

  // The directory and decoder beneath, for callers that keep decoded frames
  // of their own (the preview pane's cells, `tamsorel info`'s check of every
  // frame's lines).
  Sprite& Directory() { return *sprite_; }

  // Frame `index` as stored, decoded once and kept until another frame is
  // asked for; null with the status when it cannot be.  The frame's
  // irregularity, if any, is in its `irregular`.
  const StoredFrame* Stored(uint32_t index, Status* status, std::string* why = nullptr);

 private:
  FrameReader() = default;

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<Sprite> sprite_;
  Verdict verdict_;
  StoredFrame held_;
  uint32_t heldIndex_ = UINT32_MAX;  // the frame in held_, if any
  std::vector<uint8_t> row_;         // one RGBA row of the frame being read
};

}  // namespace tamsorel
