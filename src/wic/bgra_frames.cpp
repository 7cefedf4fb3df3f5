/*
 * Wraps a Sprite read with all its frame entries and hands frames out as BGRA rectangles. Damage
 * is the per-frame gate; Copy checks the request against the frame, decodes the frame once into
 * held_, then swaps each RGBA row's red and blue into the caller's buffer. heldIndex_ names the
 * frame in held_ and is reset whenever held_ may be stale.
 */
#include "wic/bgra_frames.h"

#include <new>
#include <vector>

#include "image/rgba.h"
#include "sprite/sprite_probe.h"

namespace tamsorel {

std::unique_ptr<BgraFrames> BgraFrames::Open(std::unique_ptr<ByteSource> source, bool spr, std::string* problem,
                                             const SpriteLimits& limits) {
  // Allocated without throwing, so a lack of memory reaches the caller as a problem in words.
  std::unique_ptr<BgraFrames> frames(new (std::nothrow) BgraFrames());
  if (!frames) {
    *problem = "out of memory";
    return nullptr;
  }
  // sprite_ reads this source and is declared after source_, so it is destroyed first.
  frames->source_ = std::move(source);
  frames->sprite_ = Sprite::Open(*frames->source_, spr, problem, Sprite::Reading::kFrames, limits);
  if (!frames->sprite_) return nullptr;
  return frames;
}

std::string BgraFrames::Damage(uint32_t index) const {
  if (index >= Count()) return "no such frame";
  const FrameInfo& frame = sprite_->Frame(index);
  if (!frame.damaged.empty()) return frame.damaged;
  if (frame.width == 0 || frame.height == 0) return "the frame has no pixels";
  return std::string();
}

BgraFrames::Copied BgraFrames::Copy(uint32_t index, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                    uint32_t stride, uint32_t bufferSize, uint8_t* buffer, std::string* problem) {
  *problem = Damage(index);
  if (!problem->empty()) return Copied::kUnreadable;
  const uint64_t frameWidth = Width(index), frameHeight = Height(index);
  // Summed in 64 bits: x 4000000000 plus width 400000000 would wrap in 32 bits and pass.
  if (uint64_t{x} + width > frameWidth || uint64_t{y} + height > frameHeight) return Copied::kBadRectangle;
  const uint64_t rowBytes = uint64_t{width} * 4;
  if (stride < rowBytes) return Copied::kBadStride;
  if (width == 0 || height == 0) return Copied::kDone;
  // The last row needs only rowBytes: width 10, height 3, stride 48 needs 48 * 2 + 40 = 136 bytes.
  if (uint64_t{stride} * (height - 1) + rowBytes > bufferSize) return Copied::kBufferTooSmall;
  try {
    if (heldIndex_ != index) {
      // Cleared first, so a failed or throwing decode never leaves a half-written held_ marked as
      // valid.
      heldIndex_ = UINT32_MAX;
      *problem = sprite_->DecodeFrame(index, &held_);
      if (!problem->empty()) return Copied::kUnreadable;
      heldIndex_ = index;
    }
    FrameRgbaRows rows(ViewOf(held_));
    std::vector<uint8_t> rgba(static_cast<std::size_t>(frameWidth) * 4);
    for (uint32_t row = 0; row < height; ++row) {
      rows.ReadRow(y + row, rgba.data());
      const uint8_t* from = rgba.data() + std::size_t{x} * 4;
      uint8_t* to = buffer + std::size_t{stride} * row;
      for (uint32_t column = 0; column < width; ++column, from += 4, to += 4) {
        to[0] = from[2];  // blue
        to[1] = from[1];
        to[2] = from[0];  // red
        to[3] = from[3];
      }
    }
    return Copied::kDone;
  } catch (const std::bad_alloc&) {
    heldIndex_ = UINT32_MAX;
    return Copied::kNoMemory;
  }
}

}  // namespace tamsorel
