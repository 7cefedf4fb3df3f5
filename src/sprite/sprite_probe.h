// The one reading of a sprite's header: kind, pixel format, the frame count
// the header claims and frame 1's directory entry, from the fewest bytes
// that hold them.  Every surface starts here: the thumbnail decoder, the
// frame directory (and through it Details, the preview pane, `tamsorel` and
// the image plug-ins), and the plug-ins' checks of a file's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sprite/sprite_format.h"

namespace tamsorel {

enum class SpriteKind { kSpr, kS16, kC16 };
enum class PixelFormat { kIndexed8, kRgb565, kRgb555 };

// "spr", "s16", "c16" and "indexed8", "rgb565", "rgb555".
const char* KindName(SpriteKind kind);
const char* FormatName(PixelFormat format);
// A limit in bytes as messages give it: "256 MiB", or "1000 bytes".
std::string MiBText(uint64_t bytes);
// Bytes one stored pixel takes: 1 (indexed) or 2.
inline uint32_t BytesPerPixel(PixelFormat format) { return format == PixelFormat::kIndexed8 ? 1 : 2; }

struct SpriteProbe {
  enum class Result {
    kSprite,     // kind, format, claimedFrames (and firstEntry) below
    kNeedMore,   // the bytes given end before the answer: give bytesNeeded
    kNotSprite,  // problem says why
  };
  Result result = Result::kNotSprite;
  std::size_t bytesNeeded = 0;  // kNeedMore: the length of prefix that answers
  const char* problem = "";     // kNotSprite: why, in words
  SpriteKind kind = SpriteKind::kSpr;
  PixelFormat format = PixelFormat::kIndexed8;
  uint32_t headerBytes = 0;    // where frame 1's entry starts
  uint32_t claimedFrames = 0;  // as the header says, at least 1
  // False when the file ends before frame 1's entry (only when the bytes
  // given are the whole file): a sprite whose frames are all missing.
  bool hasFirstEntry = false;
  FrameEntry firstEntry;
};

// The bytes a probe needs at most: the 16-bit header and one entry.
constexpr std::size_t kProbeBytes = kSprite16HeaderSize + kFrameEntrySize;

// Probes the first `size` bytes of a file.  `spr` says the file is SPR (its
// name ends in "spr"; SPR has no signature of its own), otherwise the flags
// tell S16 from C16.  `whole` says the bytes are the whole file: then an
// answer is always given (a file too short for its header is no sprite),
// otherwise a prefix too short to answer gives kNeedMore.
SpriteProbe ProbeSprite(const uint8_t* bytes, std::size_t size, bool spr, bool whole);

// Whether the first `size` bytes of a file under a sprite's name (`spr`:
// the name ends in "spr") are that kind of sprite, for hosts that choose a
// reader by content and must leave other formats under sprite names to
// their own readers (the image plug-ins, Windows' imaging component).
// `bytes` holds the file's first `size` bytes (at least kProbeBytes, or the
// whole file); `fileSize` is the file's length, or kUnknownFileSize.
//   S16, C16: the flags are those a writer sets (0 to 3, as no other bit
//             has a meaning), the header claims frames, and frame 1's entry
//             has pixels that start after the entry itself (C16: after its
//             line table) and, when the length is known, inside the file.
//   SPR:      whose bytes say little, only with the length known: the whole
//             directory the header claims fits in the file, and frame 1's
//             pixels lie inside the file after it.
// A file truncated inside frame 1's pixels is a sprite for S16 and C16 (it
// shows with the missing pixels transparent), not for SPR.
constexpr uint64_t kUnknownFileSize = UINT64_MAX;
bool LooksLikeSprite(const uint8_t* bytes, std::size_t size, uint64_t fileSize, bool spr);

}  // namespace tamsorel
