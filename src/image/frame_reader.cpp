/*
 * Turns a sprite's frames into RGBA or BGRA rows for callers. Open keeps the byte source inside
 * the reader and lets Sprite::Open build the frame directory and verdict from it. Read copies any
 * rectangle of a frame through a one-frame decode cache (held_, heldIndex_) and a row buffer as
 * wide as the frame. ReadFrame takes whole frames and, when it can, decodes straight into the
 * caller's memory and widens them there, bypassing that cache. Failure words go out through Say,
 * which never throws, so the Status is always the main result.
 */
#include "image/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/rgba.h"
#include "sprite/palette.h"

namespace tamsorel {

namespace {

// The words for a failure, when the caller asks for them; without memory
// for them the caller still has the status.
template <typename Words>
void Say(std::string* why, const Words& words) noexcept {
  if (!why) return;
  try {
    *why = words;
  } catch (const std::bad_alloc&) {
    why->clear();
  }
}

}  // namespace

std::unique_ptr<FrameReader> FrameReader::Open(std::unique_ptr<ByteSource> source, NameSays name,
                                               const SpriteLimits& limits, Verdict* verdict,
                                               Sprite::Reading reading) {
  // Without memory for the reader itself, the verdict is filled here, since Sprite::Open never
  // runs.
  std::unique_ptr<FrameReader> reader(new (std::nothrow) FrameReader());
  if (!reader) {
    verdict->status = Status::kOutOfMemory;
    verdict->reason = "out of memory";
    return nullptr;
  }
  // The source moves in before Sprite::Open, which is handed *source_, so the bytes it reads from
  // live as long as the reader.
  reader->source_ = std::move(source);
  reader->sprite_ = Sprite::Open(*reader->source_, name, &reader->verdict_, reading, limits);
  *verdict = reader->verdict_;
  if (!reader->sprite_) return nullptr;
  return reader;
}

Status FrameReader::Check(uint32_t index) const {
  if (index >= sprite_->FrameCount()) return Status::kNoFrame;
  return sprite_->Frame(index).status;
}

std::vector<uint32_t> FrameReader::ReadableIndices() const {
  std::vector<uint32_t> indices;
  // Runs to HeldFrames(), not FrameCount(), so frames the sprite counts but does not hold are
  // never listed.
  for (uint32_t i = 0; i < sprite_->HeldFrames(); ++i)
    if (Readable(sprite_->Frame(i))) indices.push_back(i);
  return indices;
}

const StoredFrame* FrameReader::Stored(uint32_t index, Status* status, std::string* why) {
  if (heldIndex_ == index) {
    *status = Status::kOk;
    return &held_;
  }
  // Forgotten before decoding, so a decode that fails after writing part of held_ leaves no index
  // pointing at it.
  heldIndex_ = UINT32_MAX;
  const std::string problem = sprite_->DecodeFrame(index, &held_, status);
  if (*status != Status::kOk) {
    Say(why, problem);
    return nullptr;
  }
  heldIndex_ = index;
  return &held_;
}

Status FrameReader::Read(uint32_t index, const PixelRect& rect, const PixelTarget& target, std::string* why) {
  const Status usable = Check(index);
  if (usable != Status::kOk) {
    if (usable == Status::kNoFrame) Say(why, "there is no such frame");
    else Say(why, Frame(index).damaged);
    return usable;
  }
  const FrameInfo& frame = Frame(index);
  // Sums in 64 bits, so a rectangle near UINT32_MAX cannot wrap past the frame's edge.
  if (uint64_t{rect.x} + rect.width > frame.width || uint64_t{rect.y} + rect.height > frame.height)
    return Status::kBadRequest;
  const uint64_t rowBytes = uint64_t{rect.width} * 4;
  if (target.stride < rowBytes) return Status::kBadRequest;
  // An empty rectangle succeeds before any buffer check, so it needs no pixels pointer.
  if (rect.width == 0 || rect.height == 0) return Status::kOk;
  // The last row needs only rowBytes, not a full stride: width 10, height 3 and stride 48 need
  // 48*2+40 = 136 bytes.
  if (!target.pixels || uint64_t{target.stride} * (rect.height - 1) + rowBytes > target.bytes)
    return Status::kBufferTooSmall;
  Status status = Status::kOk;
  const StoredFrame* stored = Stored(index, &status, why);
  if (!stored) return status;
  try {
    row_.resize(std::size_t{frame.width} * 4);
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
  FrameRgbaRows rows(ViewOf(*stored));
  // Each row is converted at full frame width into row_, then the rectangle's columns are taken
  // from x*4 bytes on.
  const std::size_t skip = std::size_t{rect.x} * 4;
  for (uint32_t r = 0; r < rect.height; ++r) {
    uint8_t* to = target.pixels + target.stride * r;
    rows.ReadRow(rect.y + r, row_.data());
    const uint8_t* from = row_.data() + skip;
    if (target.channels == Channels::kRgba) {
      std::copy(from, from + rowBytes, to);
      continue;
    }
    // BGRA: red and blue change places, while green and alpha stay.
    for (uint32_t c = 0; c < rect.width; ++c, from += 4, to += 4) {
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = from[3];
    }
  }
  return Status::kOk;
}

Status FrameReader::ReadFrame(uint32_t index, Channels channels, uint8_t* pixels, std::size_t stride,
                              std::string* why) {
  // C16 lines expand into a bitmap of their own stride, which only rows
  // exactly width * 4 bytes apart hold without touching bytes between rows.
  const bool inPlace = index < HeldFrames() && heldIndex_ != index &&
                       (Kind() != SpriteKind::kC16 || stride == std::size_t{Frame(index).width} * 4);
  // A frame already in the cache, or past the held ones, goes through Read, which reuses the cache
  // or reports the missing frame.
  if (!inPlace) {
    const FrameInfo& frame = Frame(index);
    const PixelTarget target{pixels, stride, stride * frame.height, channels};
    return Read(index, PixelRect{0, 0, frame.width, frame.height}, target, why);
  }
  const FrameInfo& frame = Frame(index);
  const Status usable = Check(index);
  if (usable != Status::kOk) {
    Say(why, frame.damaged);
    return usable;
  }
  if (!pixels || stride < std::size_t{frame.width} * 4) return Status::kBadRequest;
  // The stored pixels go into the caller's memory and are widened there,
  // each row from its last pixel back, the last row first: no second
  // frame-sized buffer.
  std::size_t rowStride = 0;
  std::string problem;
  const Status status =
      sprite_->DecodeInto(index, pixels, stride, stride * frame.height, &rowStride, &problem);
  if (status != Status::kOk) {
    // The partly written rows are zeroed, width*4 bytes each, leaving the bytes between rows as
    // the caller had them.
    for (uint32_t y = 0; y < frame.height; ++y) std::memset(pixels + stride * y, 0, std::size_t{frame.width} * 4);
    Say(why, problem);
    return status;
  }
  FrameView view;
  view.width = frame.width;
  view.height = frame.height;
  view.format = Format();
  view.pixels = pixels;
  view.stride = static_cast<std::ptrdiff_t>(rowStride);
  view.palette = kBuiltInPalette;
  FrameRgbaRows rows(view);
  // Counting down with y-- > 0 lets y reach 0 without wrapping the unsigned counter.
  for (uint32_t y = frame.height; y-- > 0;) {
    uint8_t* row = pixels + stride * y;
    rows.ReadRow(y, row);
    if (channels == Channels::kBgra)
      for (uint32_t x = 0; x < frame.width; ++x, row += 4) std::swap(row[0], row[2]);
  }
  return Status::kOk;
}

}  // namespace tamsorel
