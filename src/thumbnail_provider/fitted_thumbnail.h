// The thumbnail provider's picture, portable: frame 1 of a sprite fitted
// into a square of cx pixels, as 32-bit BGRA rows, top row first, with
// straight alpha (transparent pixels have alpha 0, every colour is stored
// as it is, not multiplied by its alpha).  The Windows class puts the rows
// into a DIB section; the fuzz target and the tests into plain memory.
//
// Frame 1 is judged as every surface judges it (FrameReader::Check): a
// frame 1 that cannot be located, is too large for the host's limit or
// has no pixels gives no picture.  A frame that fits in the square is
// copied at its own size; a larger one is shrunk by the one area-averaging
// scaler (rgba.h) so that its longer side is cx and its shape is kept
// (FitWithin: each side at least 1 pixel).  Nothing is ever enlarged.
//
// Reads: the header and the frame entries (Sprite::Reading::kDirectory,
// each byte once), then frame 1's line table and pixels; nothing of the
// frames after it.  Memory: one stored frame 1 (within the limit) and a
// few rows when it is shrunk, plus the caller's canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image/rgba.h"
#include "sprite/byte_source.h"
#include "sprite/verdict.h"

namespace tamsorel {

// Where the picture goes.  Asked once, when its size is known, for memory
// of `height` rows `stride` bytes apart (stride = width * 4); null when none
// can be had.  The memory is the canvas's own.
class ThumbnailCanvas {
 public:
  virtual ~ThumbnailCanvas() = default;
  virtual uint8_t* Allocate(uint32_t width, uint32_t height, std::size_t stride) = 0;
};

struct FittedThumbnail {
  // kOk with the canvas filled; otherwise why there is no picture: the
  // verdict's status (kNotSprite, kNeedMore, kReadFailed, kOutOfMemory),
  // frame 1's (kNoFrame, kDamaged, kTooLarge), kBadRequest for cx 0, or
  // kOutOfMemory when the canvas gave no memory.
  Status status = Status::kNotSprite;
  std::string why;             // in words, for people
  uint32_t frameWidth = 0;     // frame 1's own size, once its entry is read
  uint32_t frameHeight = 0;
  Extent size;                 // the picture's, once decided
  bool scaled = false;         // shrunk rather than copied
};

// Frame 1 of the sprite in `source` fitted into cx x cx.  `name` is what
// the file's name says (KindOfName; NameSays::kNothing sniffs the bytes).
// Throws nothing.
FittedThumbnail MakeFittedThumbnail(std::unique_ptr<ByteSource> source, NameSays name, uint32_t cx,
                                    const SpriteLimits& limits, ThumbnailCanvas& canvas);

}  // namespace tamsorel
