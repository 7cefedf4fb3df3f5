// The one answer to "what is this file?", given once for every surface.
//
// A surface knows some of: the file's name (a path, a stream's name, the
// format a host picked by extension), its first bytes, and its length.
// Judge() takes what it knows and answers the kind, the pixel format, the
// frames the header claims and a Status.  Codes are decided from Status
// only; `reason` is words for people and is never compared by code.
//
// Which kind a file is:
//   - A name decides whenever there is one: a name whose last three
//     characters are "spr" (any ASCII case) is SPR; any other name is a
//     16-bit file whose header flags tell S16 from C16 (flag bits without a
//     meaning are ignored).
//   - Only nameless bytes (a stream without a name) are sniffed, by the
//     same rules as `plausible` below: 16-bit when the bytes look like a
//     16-bit sprite, otherwise SPR, the kind whose bytes carry no mark
//     (then `plausible` says whether they look like one).
//
// Whether a frame can be located is decided by CheckFrame() alone, the one
// per-frame check: the directory of every surface uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sprite/sprite_format.h"

namespace tamsorel {

// How a request of the core ended.  Each host maps these to its own codes
// in one table (HRESULT, GError, Qt's read failure, an exit status).
enum class Status {
  kOk,
  kNotSprite,      // the bytes are no sprite (or not this kind of sprite)
  kNeedMore,       // the bytes given end before the answer (a prefix)
  kDamaged,        // the frame asked for cannot be located or read
  kTooLarge,       // over a limit the host set
  kOutOfMemory,    // memory could not be had
  kReadFailed,     // the source failed to give bytes it holds
  kNoFrame,        // there is no such frame
  kBadRequest,     // the caller's rectangle or stride does not fit
  kBufferTooSmall  // the caller's memory is too small for the request
};

// "ok", "not a sprite", ...: the status as a log or a test names it.
const char* StatusName(Status status);

// What a file's name says of its kind.
enum class NameSays {
  kNothing,   // no name: the bytes are sniffed
  kSpr,       // the name ends in "spr"
  kSprite16,  // any other name: S16 or C16 by the header's flags
};
NameSays KindOfName(std::u16string_view name);
NameSays KindOfName(std::string_view name);

// The kind an output file's extension asks a writer for: ".spr", ".s16" or
// ".c16" in any case.  False for any other name.
bool KindOfExtension(std::string_view path, SpriteKind* kind);

struct Verdict {
  Status status = Status::kNotSprite;  // kOk, kNotSprite or kNeedMore
  std::string reason;                  // kNotSprite: why, in words
  std::size_t bytesNeeded = 0;         // kNeedMore: the prefix that answers
  SpriteKind kind = SpriteKind::kSpr;
  PixelFormat format = PixelFormat::kIndexed8;
  uint32_t headerBytes = 0;    // where frame 1's entry starts
  uint32_t claimedFrames = 0;  // as the header says
  // Frame 1's entry, when the bytes given hold it (a file may end before).
  bool hasFirstEntry = false;
  FrameEntry firstEntry;
  bool sniffed = false;  // the kind came from the bytes, not from a name
  // Whether the bytes look like this kind of sprite, for hosts that choose
  // a reader by content and must leave other formats under a sprite's name
  // to their own readers:
  //   S16, C16: the flags are those a writer sets (0 to 3) and frame 1 can
  //             be located or has no pixels (frames after it may);
  //   SPR:      whose bytes say little, only with the length known: the
  //             whole directory the header claims fits in the file and
  //             frame 1 can be located after it.
  bool plausible = false;
};

// Judges the first `size` bytes of a file whose length is `fileSize`
// (kUnknownFileSize when a stream cannot tell).  `bytes` is the whole file
// when size == fileSize; otherwise a prefix, and a prefix too short to
// answer gives kNeedMore with bytesNeeded.  kNotSprite when the header is
// cut short or claims no frames.  Hosts that choose a reader by content
// claim the bytes only when the status is kOk and `plausible`.
constexpr uint64_t kUnknownFileSize = UINT64_MAX;
constexpr std::size_t kJudgeBytes = kSprite16HeaderSize + kFrameEntrySize;
Verdict Judge(const uint8_t* bytes, std::size_t size, uint64_t fileSize, NameSays name);

// Why a frame cannot be located, when it cannot.
enum class FrameFault {
  kNone,
  kNoPixels,         // 0 pixels wide or high
  kTooLarge,         // more pixel memory than the host's limit
  kInsideDirectory,  // pixels would start inside the header and entries
  kPastEnd,          // pixels would start past the end of the file
};

// The one per-frame check: can the frame `entry` describes be located in
// a file of `fileSize` bytes (kUnknownFileSize: not checked) whose
// directory ends at `directoryEnd`?  Frames that can be located may still
// be irregular (lines that do not add up, pixels cut off by the end).
FrameFault CheckFrame(SpriteKind kind, PixelFormat format, const FrameEntry& entry, uint64_t directoryEnd,
                      uint64_t fileSize, uint64_t framePixelBytes);
Status StatusOf(FrameFault fault);
// The fault in words, as `tamsorel info` says it after "damaged: ".
std::string FrameFaultText(FrameFault fault, SpriteKind kind, const FrameEntry& entry, uint64_t framePixelBytes);

}  // namespace tamsorel
