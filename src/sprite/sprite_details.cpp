#include "sprite/sprite_details.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sprite/sprite_format.h"

namespace tamsorel {

std::string PixelFormatText(SpriteKind kind, PixelFormat format) {
  std::string text = format == PixelFormat::kIndexed8 ? "8-bit palette"
                     : format == PixelFormat::kRgb565 ? "16-bit 5-6-5"
                                                      : "16-bit 5-5-5";
  if (kind == SpriteKind::kC16) text += ", compressed";
  return text;
}

std::string DimensionsText(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

namespace {

// Counts the bytes a source hands out.
class CountedSource final : public ByteSource {
 public:
  explicit CountedSource(ByteSource& inner) : inner_(inner) {}
  bool ReadAt(uint64_t offset, uint8_t* target, uint32_t count, uint32_t* obtained) override {
    const bool ok = inner_.ReadAt(offset, target, count, obtained);
    fetched += std::min(*obtained, count);
    return ok;
  }
  uint64_t Size() const override { return inner_.Size(); }

  uint64_t fetched = 0;

 private:
  ByteSource& inner_;
};

}  // namespace

bool ReadSpriteDetails(ByteSource& source, NameSays name, SpriteDetails* details, Verdict* verdict, uint64_t* fetched) {
  CountedSource counted(source);
  struct Report {
    const CountedSource& counted;
    uint64_t* fetched;
    ~Report() {
      if (fetched) *fetched = counted.fetched;
    }
  } report{counted, fetched};
  try {
    const std::unique_ptr<Sprite> sprite = Sprite::Open(counted, name, verdict, Sprite::Reading::kDirectory);
    if (!sprite) return false;

    SpriteDetails d;
    d.kind = sprite->Kind();
    d.format = sprite->Format();
    d.frameCount = sprite->HeldFrames();
    d.claimedFrameCount = sprite->FrameCount();
    const FrameInfo& first = sprite->Frame(0);
    d.hasSize = first.hasEntry;
    d.width = first.width;
    d.height = first.height;
    const uint64_t headerSize = verdict->headerBytes;
    // Where the directory the header claims would end, at the least: past
    // the claimed entries, and for C16 past the line table of the last entry
    // held, which may run past the end of the file.
    uint64_t claimedEnd = headerSize + uint64_t{kFrameEntrySize} * sprite->FrameCount();
    const FrameInfo& last = sprite->Frame(sprite->HeldFrames() - 1);
    if (d.kind == SpriteKind::kC16 && last.height > 0)
      claimedEnd = std::max(claimedEnd, source.Size() + 4 * (uint64_t{last.height} - 1));
    // The one per-frame check, with the directory ending after frame 1's
    // own entry and the file as long as the entries it claims.
    const FrameEntry entry{first.offset, first.width, first.height};
    const bool firstDescribesAFrame =
        first.hasEntry && CheckFrame(d.kind, d.format, entry, headerSize + kFrameEntrySize,
                                     std::max(source.Size(), claimedEnd) + 1, UINT64_MAX) == FrameFault::kNone;
    if (sprite->ReadableFrames() == 0 && !firstDescribesAFrame) {
      verdict->status = Status::kNotSprite;
      verdict->reason = "its frame directory describes no frame";
      return false;
    }
    *details = d;
    return true;
  } catch (const std::bad_alloc&) {
    verdict->status = Status::kOutOfMemory;
    verdict->reason = "out of memory";
    return false;
  }
}

}  // namespace tamsorel
