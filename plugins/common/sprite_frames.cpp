/*
 * Checks and decodes sprite frames held in memory for the image plug-ins. ReadFirstFrame looks
 * only at a file's first bytes, so a host can learn or refuse frame 1's size before the file is
 * whole. SpriteFrames opens the whole file, lists the readable frames in file order, and decodes
 * them one at a time into a single scratch frame. held_ records which file frame that scratch
 * holds, so asking again for the same frame converts it without decoding it anew.
 */
#include "sprite_frames.h"

#include <cstring>
#include <new>

#include "sprite/frame_fill.h"
#include "sprite/verdict.h"
#include "image/rgba.h"

namespace tamsorel {
namespace plugins {

HeaderState ReadFirstFrame(const uint8_t* bytes, std::size_t size, bool spr, FirstFrame* first,
                           std::string* problem, const SpriteLimits& limits) {
  const SpriteProbe probe = ProbeSprite(bytes, size, spr, /*whole=*/false);
  if (probe.result == SpriteProbe::Result::kNeedMore) return HeaderState::kNeedMore;
  if (probe.result == SpriteProbe::Result::kNotSprite) {
    *problem = probe.problem;
    return HeaderState::kRefused;
  }
  const FrameEntry& entry = probe.firstEntry;
  if (entry.width == 0 || entry.height == 0) {
    *problem = "frame 1 has no pixels";
    return HeaderState::kRefused;
  }
  // The unpacked stride gives the memory a decoded frame would take, so an oversized frame is
  // refused before any pixels are allocated.
  const std::size_t stride = FrameStride(probe.kind, probe.format, entry.width, /*packed=*/false);
  if (PixelMemoryBytes(stride, entry.height) > limits.framePixelBytes) {
    *problem = "frame 1 has more than the " + MiBText(limits.framePixelBytes) + " of pixels a frame may have";
    return HeaderState::kRefused;
  }
  first->width = entry.width;
  first->height = entry.height;
  return HeaderState::kReady;
}

bool SpriteFrames::Open(const uint8_t* bytes, std::size_t size, bool spr, std::string* problem,
                        const SpriteLimits& limits) {
  if (!OpenDirectory(bytes, size, spr, problem, limits)) return false;
  try {
    const std::string why = sprite_->DecodeFrame(0, &scratch_);
    if (why.empty()) {
      // Frame 1 is always the first shown frame, so the first DecodeRgba(0) reuses this decode.
      held_ = 0;
      return true;
    }
    *problem = "frame 1 cannot be decoded: " + why;
  } catch (const std::bad_alloc&) {
    *problem = "out of memory";
  }
  // Clearing the list on failure makes Count() zero, so no frame of a refused file can be asked
  // for.
  frames_.clear();
  sprite_.reset();
  return false;
}

bool SpriteFrames::OpenDirectory(const uint8_t* bytes, std::size_t size, bool spr, std::string* problem,
                                 const SpriteLimits& limits) {
  frames_.clear();
  sprite_.reset();
  held_ = UINT32_MAX;
  try {
    source_.reset(new MemorySource(bytes, size));
    sprite_ = Sprite::Open(*source_, spr, problem, Sprite::Reading::kFrames, limits);
    if (!sprite_) return false;
    const uint32_t count = sprite_->FrameCount();
    for (uint32_t i = 0; i < count; ++i) {
      const FrameInfo& info = sprite_->Frame(i);
      // Only frame 1 must be readable; later unreadable frames are skipped, but `i` keeps their
      // numbers, so FileIndex still gives file numbering.
      if (i == 0 && !Readable(info)) {
        *problem = "frame 1 cannot be read: " + (info.hasEntry ? info.damaged : std::string("its entry lies past the end of the file"));
        sprite_.reset();
        return false;
      }
      // Entries past the end of the file all come after the last one it holds.
      if (!info.hasEntry) break;
      if (Readable(info)) frames_.push_back(Shown{i, info.width, info.height});
    }
  } catch (const std::bad_alloc&) {
    *problem = "out of memory";
    frames_.clear();
    sprite_.reset();
    return false;
  }
  return true;
}

std::string SpriteFrames::DecodeRgba(uint32_t shown, uint8_t* target, std::size_t stride) {
  const Shown& frame = frames_.at(shown);
  const std::size_t rowBytes = std::size_t{frame.width} * 4;
  std::string why;
  try {
    if (held_ != frame.index) {
      // Marked empty before decoding, so a failed or throwing decode never leaves scratch_ claimed
      // by the old frame.
      held_ = UINT32_MAX;
      why = sprite_->DecodeFrame(frame.index, &scratch_);
      if (why.empty()) held_ = frame.index;
    }
    // A size mismatch would make the row copy below read or write past the frame, so it fails
    // instead.
    if (why.empty() && (scratch_.width != frame.width || scratch_.height != frame.height)) {
      why = "the frame decoded to another size than its entry gives";
    }
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  }
  if (!why.empty()) {
    // Only width × 4 bytes of each row are cleared (12 for a width of 3); any row padding up to
    // `stride` is left as it was.
    for (uint32_t y = 0; y < frame.height; ++y) std::memset(target + y * stride, 0, rowBytes);
    return why;
  }
  FrameRgbaRows rows(ViewOf(scratch_));
  for (uint32_t y = 0; y < frame.height; ++y) rows.ReadRow(y, target + y * stride);
  return {};
}

}  // namespace plugins
}  // namespace tamsorel
