/*
 * Gives the kinds and formats their names, writes byte limits for messages, and reads a sprite
 * header from a file's first bytes. ProbeSprite gets the kind, the pixel format, the frame count
 * the header claims and, when the bytes reach it, frame 1's entry. When the bytes are only a
 * prefix and end too early, it asks for a longer one. LooksLikeSprite is a stricter test of
 * content that also checks frame 1's entry against the file's length.
 */
#include "sprite/sprite_probe.h"

namespace tamsorel {

const char* KindName(SpriteKind kind) {
  switch (kind) {
    case SpriteKind::kSpr: return "spr";
    case SpriteKind::kS16: return "s16";
    case SpriteKind::kC16: return "c16";
  }
  return "?";
}

const char* FormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::kIndexed8: return "indexed8";
    case PixelFormat::kRgb565: return "rgb565";
    case PixelFormat::kRgb555: return "rgb555";
  }
  return "?";
}

std::string MiBText(uint64_t bytes) {
  // Whole mebibytes only when the count divides exactly: 268435456 gives "256 MiB", 1000 gives
  // "1000 bytes".
  return bytes % (uint64_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

SpriteProbe ProbeSprite(const uint8_t* bytes, std::size_t size, bool spr, bool whole) {
  SpriteProbe probe;
  // The header size sets both how much a short prefix must grow to and where frame 1's entry
  // starts.
  probe.headerBytes = static_cast<uint32_t>(spr ? kSprHeaderSize : kSprite16HeaderSize);
  if (size < probe.headerBytes) {
    if (whole) {
      probe.problem = "too short for the header of a sprite";
    } else {
      probe.result = SpriteProbe::Result::kNeedMore;
      probe.bytesNeeded = probe.headerBytes;
    }
    return probe;
  }
  if (spr) {
    probe.kind = SpriteKind::kSpr;
    probe.format = PixelFormat::kIndexed8;
    probe.claimedFrames = LoadLe16(bytes);
  } else {
    const uint32_t flags = LoadLe32(bytes);
    // Bit 0x2 picks C16 over S16 and bit 0x1 picks 5-6-5 over 5-5-5; no other bit changes the
    // reading.
    probe.kind = (flags & SPRITE16_COMPRESSED) ? SpriteKind::kC16 : SpriteKind::kS16;
    probe.format = (flags & SPRITE16_RGB565) ? PixelFormat::kRgb565 : PixelFormat::kRgb555;
    probe.claimedFrames = LoadLe16(bytes + 4);
  }
  // A zero count fails at once, before any request for the entry, because more bytes could not
  // change it.
  if (probe.claimedFrames == 0) {
    probe.problem = "its header says it holds no frames";
    return probe;
  }
  const std::size_t withEntry = probe.headerBytes + kFrameEntrySize;
  if (size < withEntry && !whole) {
    probe.result = SpriteProbe::Result::kNeedMore;
    probe.bytesNeeded = withEntry;
    return probe;
  }
  probe.result = SpriteProbe::Result::kSprite;
  // With `whole` set, a file that ends inside frame 1's entry is still a sprite, only without that
  // entry.
  probe.hasFirstEntry = size >= withEntry;
  if (probe.hasFirstEntry) probe.firstEntry = ParseFrameEntry(bytes + probe.headerBytes);
  return probe;
}

bool LooksLikeSprite(const uint8_t* bytes, std::size_t size, uint64_t fileSize, bool spr) {
  const std::size_t header = spr ? kSprHeaderSize : kSprite16HeaderSize;
  if (size < header + kFrameEntrySize) return false;
  uint32_t count = 0;
  if (spr) {
    count = LoadLe16(bytes);
  } else {
    // Flags above 3 are refused here, while ProbeSprite ignores them.
    if (LoadLe32(bytes) > (SPRITE16_RGB565 | SPRITE16_COMPRESSED)) return false;
    count = LoadLe16(bytes + 4);
  }
  const FrameEntry entry = ParseFrameEntry(bytes + header);
  if (count == 0 || entry.width == 0 || entry.height == 0) return false;
  if (spr) {
    if (fileSize == kUnknownFileSize) return false;
    // For example, 3 claimed frames end the directory at 2 + 24 = 26, so a 4 x 5 frame at offset
    // 26 needs a file of at least 46 bytes.
    const uint64_t directoryEnd = header + uint64_t{kFrameEntrySize} * count;
    return directoryEnd <= fileSize && entry.offset >= directoryEnd &&
           entry.offset + uint64_t{entry.width} * entry.height <= fileSize;
  }
  const bool compressed = (LoadLe32(bytes) & SPRITE16_COMPRESSED) != 0;
  // Height is nonzero here, so height - 1 cannot wrap: a C16 frame 10 high needs offset at least
  // 14 + 36 = 50.
  const uint64_t entryEnd = header + kFrameEntrySize + (compressed ? 4 * (uint64_t{entry.height} - 1) : 0);
  // Only the start must lie inside the file, so S16 and C16 files cut off inside frame 1's pixels
  // still pass.
  return entry.offset >= entryEnd && (fileSize == kUnknownFileSize || entry.offset < fileSize);
}

}  // namespace tamsorel
