/*
 * Decides whether bytes are a sprite and of which kind, and names kinds, formats, statuses and
 * frame faults in words. Judge reads the header as the file's name says. A nameless file is
 * sniffed instead: it is taken as 16-bit when that reading is plausible, otherwise as SPR. When a
 * prefix ends too early, Judge asks for the length that answers. Plausible builds on
 * LeastDirectoryEnd and CheckFrame, and CheckFrame is also the per-frame test that StatusOf and
 * FrameFaultText turn into a code and words.
 */
#include "sprite/verdict.h"

#include "sprite/frame_fill.h"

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

// Only the two 16-bit names parse; "indexed8" gives false and leaves `*format` untouched.
bool ParsePixelFormat(std::string_view text, PixelFormat* format) {
  if (text == "rgb565") *format = PixelFormat::kRgb565;
  else if (text == "rgb555") *format = PixelFormat::kRgb555;
  else return false;
  return true;
}

std::string MiBText(uint64_t bytes) {
  return bytes % (uint64_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kNotSprite: return "not a sprite";
    case Status::kNeedMore: return "more bytes needed";
    case Status::kDamaged: return "damaged";
    case Status::kTooLarge: return "too large";
    case Status::kOutOfMemory: return "out of memory";
    case Status::kReadFailed: return "read failed";
    case Status::kNoFrame: return "no such frame";
    case Status::kBadRequest: return "bad request";
    case Status::kBufferTooSmall: return "buffer too small";
  }
  return "?";
}

namespace {

template <typename Char>
NameSays KindOfNameText(std::basic_string_view<Char> name) {
  // An empty name says nothing, so the bytes are sniffed; a nonempty name shorter than three
  // characters cannot end in "spr" and so counts as 16-bit.
  if (name.empty()) return NameSays::kNothing;
  if (name.size() < 3) return NameSays::kSprite16;
  static const char kSpr[] = "spr";
  for (std::size_t i = 0; i < 3; ++i) {
    Char c = name[name.size() - 3 + i];
    // Only ASCII letters are folded, so "A.SPR" gives kSpr, while "x.s16" or any other ending
    // gives kSprite16.
    if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c - 'A' + 'a');
    if (c != static_cast<Char>(kSpr[i])) return NameSays::kSprite16;
  }
  return NameSays::kSpr;
}

// Where the directory ends at the least, as far as frame 1's entry tells:
// SPR and S16 after the entries the header claims (SPR) or frame 1's own
// (S16), C16 after frame 1's entry and its line table.
uint64_t LeastDirectoryEnd(SpriteKind kind, uint32_t headerBytes, uint32_t claimed, const FrameEntry& first) {
  // SPR pixels follow every entry, so the claimed count sets the end: 3 frames end it at 2 + 24 =
  // 26.
  if (kind == SpriteKind::kSpr) return headerBytes + uint64_t{kFrameEntrySize} * claimed;
  const uint64_t entryEnd = headerBytes + kFrameEntrySize;
  // A C16 frame 10 high adds 9 line offsets: 6 + 8 + 36 = 50. Height 0 skips the table so height -
  // 1 cannot wrap.
  if (kind == SpriteKind::kC16 && first.height > 0) return entryEnd + 4 * (uint64_t{first.height} - 1);
  return entryEnd;
}

// The header read as `kind` (SPR, or 16-bit with the kind from its flags).
// False when it is too short or claims no frames.
bool ReadHeader(const uint8_t* bytes, std::size_t size, bool spr, Verdict* v) {
  // Set before the length test so that Judge can ask for the header's size even when the bytes are
  // too short.
  v->headerBytes = static_cast<uint32_t>(spr ? kSprHeaderSize : kSprite16HeaderSize);
  if (size < v->headerBytes) return false;
  if (spr) {
    v->kind = SpriteKind::kSpr;
    v->format = PixelFormat::kIndexed8;
    v->claimedFrames = LoadLe16(bytes);
  } else {
    const uint32_t flags = LoadLe32(bytes);
    v->kind = (flags & SPRITE16_COMPRESSED) ? SpriteKind::kC16 : SpriteKind::kS16;
    v->format = (flags & SPRITE16_RGB565) ? PixelFormat::kRgb565 : PixelFormat::kRgb555;
    v->claimedFrames = LoadLe16(bytes + 4);
  }
  v->hasFirstEntry = size >= v->headerBytes + kFrameEntrySize;
  if (v->hasFirstEntry) v->firstEntry = ParseFrameEntry(bytes + v->headerBytes);
  // The entry is parsed before this test, so a header claiming no frames still fills `firstEntry`
  // when the bytes reach it.
  return v->claimedFrames > 0;
}

bool Plausible(const uint8_t* bytes, const Verdict& v, uint64_t fileSize) {
  if (v.claimedFrames == 0 || !v.hasFirstEntry) return false;
  const uint64_t directoryEnd = LeastDirectoryEnd(v.kind, v.headerBytes, v.claimedFrames, v.firstEntry);
  // With no pixel limit, kTooLarge cannot come back, so plausibility judges placement only.
  const FrameFault fault = CheckFrame(v.kind, v.format, v.firstEntry, directoryEnd, fileSize, UINT64_MAX);
  // 16-bit needs flags of 0 to 3 and frame 1 placed after its entry (C16: after its line table); a
  // frame with no pixels still passes.
  if (v.kind != SpriteKind::kSpr)
    return LoadLe32(bytes) <= (SPRITE16_RGB565 | SPRITE16_COMPRESSED) &&
           (fault == FrameFault::kNone || fault == FrameFault::kNoPixels);
  // SPR has no mark of its own, so it needs a known length, the whole claimed directory inside it,
  // and all of frame 1's pixels inside it too.
  if (fileSize == kUnknownFileSize || directoryEnd > fileSize || fault != FrameFault::kNone) return false;
  return v.firstEntry.offset + uint64_t{v.firstEntry.width} * v.firstEntry.height <= fileSize;
}

}  // namespace

NameSays KindOfName(std::u16string_view name) { return KindOfNameText(name); }
NameSays KindOfName(std::string_view name) { return KindOfNameText(name); }

bool KindOfExtension(std::string_view path, SpriteKind* kind) {
  if (path.size() < 4 || path[path.size() - 4] != '.') return false;
  char ext[3];
  for (int i = 0; i < 3; ++i) {
    const char c = path[path.size() - 3 + i];
    ext[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string_view e(ext, 3);
  if (e == "spr") *kind = SpriteKind::kSpr;
  else if (e == "s16") *kind = SpriteKind::kS16;
  else if (e == "c16") *kind = SpriteKind::kC16;
  else return false;
  return true;
}

Verdict Judge(const uint8_t* bytes, std::size_t size, uint64_t fileSize, NameSays name) {
  // The bytes are whole only when the length is known and the prefix reaches it.
  const bool whole = fileSize != kUnknownFileSize && size >= fileSize;
  Verdict v;
  if (name == NameSays::kNothing) {
    // Sniffing needs frame 1's entry (and, for SPR, the length).
    if (size < kJudgeBytes && !whole) {
      v.status = Status::kNeedMore;
      v.bytesNeeded = kJudgeBytes;
      return v;
    }
    // 16-bit where the bytes look like it; otherwise SPR, the kind whose
    // bytes carry no mark, looking like one or not (`plausible` says).
    Verdict sixteen;
    // The 16-bit reading wins only when plausible; otherwise the file is read as SPR, however it
    // looks.
    if (ReadHeader(bytes, size, false, &sixteen) && Plausible(bytes, sixteen, fileSize)) {
      sixteen.status = Status::kOk;
      sixteen.sniffed = sixteen.plausible = true;
      return sixteen;
    }
    name = NameSays::kSpr;
    v.sniffed = true;
  }
  const bool spr = name == NameSays::kSpr;
  const bool headed = ReadHeader(bytes, size, spr, &v);
  // Asks for the header alone first, then the header and frame 1's entry; a header claiming no
  // frames needs nothing more. An SPR prefix of 1 byte asks for 2, and one of 2 to 9 bytes asks
  // for 10.
  if (size < v.headerBytes + (headed ? kFrameEntrySize : 0) && !whole) {
    v.status = Status::kNeedMore;
    v.bytesNeeded = v.headerBytes + (size < v.headerBytes ? 0 : kFrameEntrySize);
    return v;
  }
  if (size < v.headerBytes) {
    v.reason = "too short for the header of a sprite";
  } else if (!headed) {
    v.reason = "its header says it holds no frames";
  } else {
    // A named file is accepted as its kind even when implausible; `plausible` tells the caller how
    // well frame 1 fits.
    v.status = Status::kOk;
    v.plausible = Plausible(bytes, v, fileSize);
  }
  return v;
}

FrameFault CheckFrame(SpriteKind kind, PixelFormat format, const FrameEntry& entry, uint64_t directoryEnd,
                      uint64_t fileSize, uint64_t framePixelBytes) {
  // The tests run in order, so a frame of zero size reports kNoPixels whatever its size or offset
  // would say.
  if (entry.width == 0 || entry.height == 0) return FrameFault::kNoPixels;
  // Size is measured with padded bitmap rows, as SpriteLimits counts a frame's pixel memory.
  if (PixelMemoryBytes(FrameStride(kind, format, entry.width, /*packed=*/false), entry.height) > framePixelBytes)
    return FrameFault::kTooLarge;
  if (entry.offset < directoryEnd) return FrameFault::kInsideDirectory;
  // An offset equal to the length is past the end, since no pixel byte lies there.
  if (fileSize != kUnknownFileSize && entry.offset >= fileSize) return FrameFault::kPastEnd;
  return FrameFault::kNone;
}

Status StatusOf(FrameFault fault) {
  switch (fault) {
    case FrameFault::kNone: return Status::kOk;
    case FrameFault::kTooLarge: return Status::kTooLarge;
    // Every placement fault maps to kDamaged; only size maps to kTooLarge.
    default: return Status::kDamaged;
  }
}

std::string FrameFaultText(FrameFault fault, SpriteKind kind, const FrameEntry& entry, uint64_t framePixelBytes) {
  const std::string size = std::to_string(entry.width) + " \u00D7 " + std::to_string(entry.height);
  switch (fault) {
    case FrameFault::kNone: return {};
    case FrameFault::kNoPixels: return "it has no pixels (" + size + ")";
    case FrameFault::kTooLarge:
      return "its " + size + " pixels are more than the " + MiBText(framePixelBytes) + " a frame may have";
    case FrameFault::kInsideDirectory: return "its pixel data would start inside the frame directory";
    case FrameFault::kPastEnd:
      // A C16 offset points at the frame's first line rather than raw pixel data, hence its own
      // wording.
      return kind == SpriteKind::kC16 ? "line 1 starts past the end of the file"
                                      : "its pixel data starts past the end of the file";
  }
  return {};
}

}  // namespace tamsorel
