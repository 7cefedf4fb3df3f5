/*
 * Turns RGBA frames into a sprite's stored pixels and writes SPR, S16 and C16 files through a
 * SpriteSink. Palette indices come from a nearest-colour search cut down per cell of the RGB cube,
 * and 16-bit values from tables of the nearest 5- and 6-bit channel; an opaque pixel that would
 * pack to 0 is moved to the nearest non-zero value, since 0 is what transparent pixels store.
 * SpriteWriter takes Begin with every frame's size, which checks them and writes the header and
 * frame directory, then each frame's rows in order through AddRow or AddFrame, then Finish. Bytes
 * are gathered up to 1 MiB before they go to the sink, and C16 directory entries, written as zeros
 * at first, are patched as each frame ends. Once result_ holds a failure, Begin, AddRow, AddFrame
 * and Finish return it without doing anything.
 */
#include "write/sprite_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "image/rgba.h"
#include "sprite/palette.h"

namespace tamsorel {

namespace {

// Alpha at or above this makes a pixel opaque; below it the pixel stores 0, index 0 or 16-bit
// value 0.
constexpr uint8_t kOpaqueFrom = 128;  // alpha from which a pixel is opaque
// A run's 16-bit header holds its length shifted left by one, so 32767 (header 65534 or 65535) is
// the most that fits.
constexpr uint32_t kMaxRun = 32767;   // pixels in one C16 run
constexpr std::size_t kMaxFrames = 65535;
// What a sprite can address: all frames' pixels as stored (C16 before its
// runs) together.
constexpr uint64_t kMaxStoredBytes = uint64_t{1} << 32;
// Frame and line offsets are stored in 32 bits, so nothing may start past this byte.
constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();
// Bytes gathered before they go to the sink.
constexpr std::size_t kPendingBytes = std::size_t{1} << 20;

// Any bits other than 5 take the 6-bit widening.
uint32_t Widened(uint32_t value, uint32_t bits) { return bits == 5 ? Widen5(value) : Widen6(value); }

// The `bits`-bit value whose widened value is nearest `channel`, the lower
// on a tie.
uint32_t NearestChannel(uint8_t channel, uint32_t bits) {
  // top is 31 or 63; guess is channel scaled to it and rounded, e.g. channel 200 with 5 bits gives
  // (6200 + 127) / 255 = 24, so 23, 24 and 25 are measured.
  const uint32_t top = (1u << bits) - 1;
  const uint32_t guess = (channel * top + 127) / 255;
  uint32_t best = guess;
  uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
  // Candidates run upward and only a strictly smaller distance replaces the best, which keeps the
  // lower on a tie; at channel 0 or 255 the range is clamped to 0..top.
  for (uint32_t c = guess > 0 ? guess - 1 : 0; c <= guess + 1 && c <= top; ++c) {
    const uint32_t widened = Widened(c, bits);
    const uint32_t distance = widened > channel ? widened - channel : channel - widened;
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

// Operands are channel differences within ±255, so a square is at most 65025 and three summed fit
// easily.
uint32_t Square(int32_t v) { return static_cast<uint32_t>(v * v); }

// NearestChannel of every 8-bit channel value: the 5-bit one and the 6-bit
// one.
struct NarrowingTables {
  uint8_t five[256];
  uint8_t six[256];
  NarrowingTables() {
    for (uint32_t c = 0; c < 256; ++c) {
      five[c] = static_cast<uint8_t>(NearestChannel(static_cast<uint8_t>(c), 5));
      six[c] = static_cast<uint8_t>(NearestChannel(static_cast<uint8_t>(c), 6));
    }
  }
};

const NarrowingTables& Narrowing() {
  // Built once, on first use; a function-local static is initialised only once even across
  // threads.
  static const NarrowingTables tables;
  return tables;
}

// The palette entries worth measuring for a colour, by the cell of the RGB
// cube (16 x 16 x 16 colours a cell) it lies in: an entry whose nearest
// point of the cell is farther than some entry's farthest point can never
// be the nearest for a colour of that cell, nor tie with it, so the search
// over the rest (in index order) gives what the search over all 255 gives.
struct PaletteCells {
  // The top 4 bits of each channel pick the cell: 16 cells a side of 16 values each, 4096 cells.
  static constexpr int kBits = 4;
  static constexpr int kSide = 256 >> kBits;
  // Cell c's entries are entries[start[c]] up to entries[start[c + 1]], hence the extra last
  // element.
  std::vector<uint32_t> start;  // per cell, where its entries start in `entries`; one more at the end
  std::vector<uint8_t> entries;

  PaletteCells() {
    constexpr int n = 1 << kBits;
    start.reserve(n * n * n + 1);
    for (int cell = 0; cell < n * n * n; ++cell) {
      // The cell's number puts red in the top 4 bits, green in the middle, blue at the bottom; low
      // is its lowest corner, e.g. cell 0x123 starts at red 16, green 32, blue 48.
      const int low[3] = {(cell >> (2 * kBits)) * kSide, ((cell >> kBits) & (n - 1)) * kSide, (cell & (n - 1)) * kSide};
      // nearest[i] is entry i's squared distance to the closest point of the cell; bound is the
      // smallest, over all entries, squared distance to a farthest point.
      uint32_t nearest[256] = {}, bound = std::numeric_limits<uint32_t>::max();
      // Entry 0 is skipped: it is the index transparent pixels store, so no opaque colour maps to
      // it.
      for (int i = 1; i < 256; ++i) {
        const uint8_t* entry = &kBuiltInPalette[i * 4];  // blue, green, red, 0
        const int colour[3] = {entry[2], entry[1], entry[0]};
        uint32_t farthest = 0;
        for (int k = 0; k < 3; ++k) {
          const int high = low[k] + kSide - 1;
          // gap is 0 when the entry's channel lies inside the cell's range, otherwise its distance
          // to the nearer edge.
          const int gap = colour[k] < low[k] ? low[k] - colour[k] : colour[k] > high ? colour[k] - high : 0;
          nearest[i] += Square(gap);
          farthest += Square(std::max(colour[k] - low[k], high - colour[k]));
        }
        bound = std::min(bound, farthest);
      }
      start.push_back(static_cast<uint32_t>(entries.size()));
      // Kept in index order so the search, which keeps the first of equal distances, picks the
      // same lowest index; the entry that set bound always passes, so no list is empty.
      for (int i = 1; i < 256; ++i)
        if (nearest[i] <= bound) entries.push_back(static_cast<uint8_t>(i));
    }
    start.push_back(static_cast<uint32_t>(entries.size()));
  }
};

const PaletteCells& Cells() {
  static const PaletteCells cells;
  return cells;
}

// Numbered from 1; widening first keeps index 4294967295 from wrapping to 0.
std::string FrameText(uint32_t index) { return "frame " + std::to_string(uint64_t{index} + 1); }

}  // namespace

uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue) {
  const PaletteCells& cells = Cells();
  constexpr int shift = 8 - PaletteCells::kBits;
  // e.g. red 200, green 100, blue 30 gives 12 << 8 | 6 << 4 | 1 = 3169.
  const std::size_t cell = (std::size_t{red} >> shift) << (2 * PaletteCells::kBits) |
                           (std::size_t{green} >> shift) << PaletteCells::kBits | (blue >> shift);
  // Only indices 1 to 255 can come back, since no cell lists entry 0.
  uint8_t best = 1;
  uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
  for (uint32_t k = cells.start[cell]; k < cells.start[cell + 1]; ++k) {
    const uint32_t i = cells.entries[k];
    const uint8_t* entry = &kBuiltInPalette[i * 4];  // blue, green, red, 0
    const uint32_t distance = Square(int32_t{entry[2]} - red) + Square(int32_t{entry[1]} - green) +
                              Square(int32_t{entry[0]} - blue);
    if (distance < bestDistance) {
      best = static_cast<uint8_t>(i);
      bestDistance = distance;
    }
  }
  return best;
}

uint16_t Quantise16(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, PixelFormat format, bool* nudged) {
  *nudged = false;
  if (alpha < kOpaqueFrom) return 0;
  // Only 5-6-5 has a 6-bit green; every other format is packed as 5-5-5.
  const uint32_t greenBits = format == PixelFormat::kRgb565 ? 6 : 5;
  const NarrowingTables& narrow = Narrowing();
  const uint32_t r = narrow.five[red], g = greenBits == 6 ? narrow.six[green] : narrow.five[green],
                 b = narrow.five[blue];
  const auto pack = [&](uint32_t pr, uint32_t pg, uint32_t pb) {
    return static_cast<uint16_t>(format == PixelFormat::kRgb565 ? (pr << 11) | (pg << 5) | pb
                                                                : (pr << 10) | (pg << 5) | pb);
  };
  const uint16_t value = pack(r, g, b);
  // 0 is what transparent pixels store and what C16 lines encode as transparent, so an opaque
  // pixel must not keep it.
  if (value != 0) return value;
  // Opaque, yet every channel rounds to 0: the nearest value with some
  // channel at 1 (a channel at 2 is always farther), the lowest on a tie.
  *nudged = true;
  uint16_t best = 0;
  uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
  // bits 1 to 7 set red (bit 2), green (bit 1) and blue (bit 0) to 1, skipping the all-zero value.
  for (uint32_t bits = 1; bits < 8; ++bits) {
    const uint32_t pr = (bits >> 2) & 1, pg = (bits >> 1) & 1, pb = bits & 1;
    const uint32_t distance = Square(static_cast<int32_t>(Widen5(pr)) - red) +
                              Square(static_cast<int32_t>(Widened(pg, greenBits)) - green) +
                              Square(static_cast<int32_t>(Widen5(pb)) - blue);
    const uint16_t candidate = pack(pr, pg, pb);
    // Distance ties go to the smaller packed value.
    if (distance < bestDistance || (distance == bestDistance && candidate < best)) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

// rgba holds red, green, blue, alpha per pixel; stored gets one byte a pixel for indexed, two
// little-endian bytes otherwise. The result counts pixels nudged off 0, always 0 for indexed.
uint64_t QuantiseRow(const uint8_t* rgba, uint32_t width, PixelFormat format, uint8_t* stored) {
  const uint8_t* p = rgba;
  if (format == PixelFormat::kIndexed8) {
    // Neighbouring pixels often share a colour: the last answer is kept.
    uint32_t lastColour = UINT32_MAX;
    uint8_t lastIndex = 0;
    for (uint32_t x = 0; x < width; ++x, p += 4) {
      if (p[3] < kOpaqueFrom) {
        stored[x] = 0;
        continue;
      }
      const uint32_t colour = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      if (colour != lastColour) {
        lastIndex = NearestPaletteIndex(p[0], p[1], p[2]);
        lastColour = colour;
      }
      stored[x] = lastIndex;
    }
    return 0;
  }
  const NarrowingTables& narrow = Narrowing();
  const bool is565 = format == PixelFormat::kRgb565;
  const uint8_t* greens = is565 ? narrow.six : narrow.five;
  const uint32_t redShift = is565 ? 11 : 10;
  uint64_t nudged = 0;
  for (uint32_t x = 0; x < width; ++x, p += 4, stored += 2) {
    uint16_t value = 0;
    if (p[3] >= kOpaqueFrom) {
      // The same packing as Quantise16, straight from the tables; only the zero case calls it, for
      // its nudge.
      value = static_cast<uint16_t>(narrow.five[p[0]] << redShift | greens[p[1]] << 5 | narrow.five[p[2]]);
      if (value == 0) {
        bool moved = false;
        value = Quantise16(p[0], p[1], p[2], p[3], format, &moved);
        ++nudged;
      }
    }
    StoreLe16(stored, value);
  }
  return nudged;
}

// nudged is added to, not reset, so the caller sets it first; rgba rows are width * 4 bytes apart,
// stored rows RowBytes apart.
StoredFrame QuantiseFrame(const RgbaFrame& frame, PixelFormat format, uint64_t* nudged) {
  StoredFrame out;
  out.width = frame.width;
  out.height = frame.height;
  out.format = format;
  out.pixels.resize(out.RowBytes() * frame.height);
  for (uint32_t y = 0; y < frame.height; ++y)
    *nudged += QuantiseRow(frame.rgba.data() + std::size_t{y} * frame.width * 4, frame.width, format,
                           out.pixels.data() + std::size_t{y} * out.RowBytes());
  return out;
}

FrameFit FitOfFrame(uint32_t width, uint32_t height, SpriteKind kind) {
  // Checks run in this order, so a 0 x 70000 frame reports no pixels.
  if (width == 0 || height == 0) return FrameFit::kNoPixels;
  if (width > 65535 || height > 65535) return FrameFit::kSideOver65535;
  const std::size_t stride = kind == SpriteKind::kSpr ? SprStride(width) : Sprite16Stride(width);
  if (PixelMemoryBytes(stride, height) > kMaxPixelBytes) return FrameFit::kOverPixelLimit;
  return FrameFit::kFits;
}

std::string FrameFitText(FrameFit fit) {
  switch (fit) {
    case FrameFit::kFits: return {};
    case FrameFit::kNoPixels: return "it has no pixels";
    case FrameFit::kSideOver65535: return "it is larger than 65535 pixels a side";
    case FrameFit::kOverPixelLimit: return "it is over the pixel limit of " + MiBText(kMaxPixelBytes);
  }
  return {};
}

bool MemorySink::Append(const uint8_t* bytes, std::size_t count) {
  // Succeeds or throws; the writer's callers catch bad_alloc.
  bytes_->insert(bytes_->end(), bytes, bytes + count);
  return true;
}

void MemorySink::WillHold(uint64_t bytes) {
  // reserve past max_size would throw length_error, not bad_alloc; such a hint is dropped.
  if (bytes > bytes_->max_size()) return;
  try {
    bytes_->reserve(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    // Then it grows as the bytes come.
  }
}

bool MemorySink::Overwrite(uint64_t offset, const uint8_t* bytes, std::size_t count) {
  // Only bytes already appended can be overwritten; testing offset first keeps size - offset from
  // wrapping.
  if (offset > bytes_->size() || count > bytes_->size() - offset) return false;
  std::copy(bytes, bytes + count, bytes_->data() + offset);
  return true;
}

SpriteWriter::SpriteWriter(SpriteKind kind, PixelFormat format, SpriteSink* sink)
    : kind_(kind), format_(format), sink_(sink) {}

const WriteResult& SpriteWriter::Fail(WriteStatus status, std::string words, uint32_t frame) {
  if (result_.ok()) {
    result_.status = status;
    result_.frame = frame;
    result_.words = std::move(words);
  }
  return result_;
}

// Assigning a short literal to a string takes no memory: it fits the
// string's own room.
const WriteResult& SpriteWriter::OutOfMemory() {
  // Unlike Fail, this replaces whatever was there, an earlier failure included.
  result_.status = WriteStatus::kOutOfMemory;
  result_.frame = 0;
  result_.words = "out of memory";
  return result_;
}

bool SpriteWriter::Flush() {
  // On a sink failure pending_ stays as it is and the result records the failure.
  if (pending_.empty()) return true;
  if (!sink_->Append(pending_.data(), pending_.size())) {
    Fail(WriteStatus::kSinkFailed, "the bytes could not be written");
    return false;
  }
  // clear keeps the capacity reserved in Start, so later bytes gather without allocating.
  pending_.clear();
  return true;
}

bool SpriteWriter::Put(const uint8_t* bytes, std::size_t count) {
  // Flushing when the bytes would pass 1 MiB, e.g. 1,048,000 gathered plus 1,000, keeps pending_
  // within kPendingBytes; a block of 1 MiB or more always finds pending_ empty after this, so it
  // goes straight to the sink in order.
  if (pending_.size() + count > kPendingBytes && !Flush()) return false;
  // position_ is the file offset of the next byte, gathered or not; C16 line offsets and patches
  // rely on it.
  position_ += count;
  if (count < kPendingBytes) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    return true;
  }
  if (sink_->Append(bytes, count)) return true;
  Fail(WriteStatus::kSinkFailed, "the bytes could not be written");
  return false;
}

// One C16 line: colour runs for non-zero values, transparent runs for
// zeros, each at most kMaxRun pixels, then the end tag.  Encoded into room
// for the longest line of `width` pixels.
bool SpriteWriter::PutLine(const uint8_t* stored, uint32_t width) {
  // The longest line alternates colour and transparent pixels, about 3 bytes a pixel, so 4 a pixel
  // plus 2 for the end tag suffices; one colour pixel takes exactly 4 + 2.
  line_.resize(4 * std::size_t{width} + 2);
  uint8_t* p = line_.data();
  const auto value = [stored](uint32_t x) { return LoadLe16(stored + 2 * std::size_t{x}); };
  for (uint32_t x = 0; x < width;) {
    const bool transparent = value(x) == 0;
    uint32_t n = 1;
    while (x + n < width && n < kMaxRun && (value(x + n) == 0) == transparent) ++n;
    // e.g. five colour pixels give (5 << 1) | 1 = 11, three transparent ones give 6.
    StoreLe16(p, static_cast<uint16_t>((n << 1) | (transparent ? 0u : 1u)));
    p += 2;
    if (!transparent) {
      std::memcpy(p, stored + 2 * std::size_t{x}, 2 * std::size_t{n});
      p += 2 * std::size_t{n};
    }
    x += n;
  }
  // Every run has n of at least 1, so a 0 header can only be the end tag.
  StoreLe16(p, 0);
  p += 2;
  return Put(line_.data(), static_cast<std::size_t>(p - line_.data()));
}

// C16: the frame's entry and line offsets, now known, go into the
// directory; in the bytes still gathered when they are there.
bool SpriteWriter::EndFrame() {
  if (kind_ == SpriteKind::kC16) {
    // flushed is how many bytes the sink holds; pending_ holds the file from there to position_.
    const uint64_t flushed = position_ - pending_.size();
    if (entryAt_ >= flushed) {
      std::memcpy(pending_.data() + (entryAt_ - flushed), entry_.data(), entry_.size());
    } else {
      // An entry straddling the boundary is flushed whole first, so one Overwrite covers it.
      if (entryAt_ + entry_.size() > flushed && !Flush()) return false;
      if (!sink_->Overwrite(entryAt_, entry_.data(), entry_.size())) {
        Fail(WriteStatus::kSinkFailed, "the bytes could not be written");
        return false;
      }
    }
    // Entries and line tables lie one after another in frame order, as Start wrote them, so this
    // is the next frame's entry.
    entryAt_ += entry_.size();
  }
  row_ = 0;
  ++frame_;
  return true;
}

const WriteResult& SpriteWriter::Begin(const std::vector<FrameSize>& frames) {
  if (!result_.ok()) return result_;
  if (begun_) return Fail(WriteStatus::kBadRows, "the frames were already given");
  begun_ = true;
  try {
    return Start(frames);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

const WriteResult& SpriteWriter::Start(const std::vector<FrameSize>& frames) {
  // Every check runs before any byte is put, so a refused sprite leaves the sink empty.
  if (frames.empty()) return Fail(WriteStatus::kNoFrames, "no frames to write");
  if (frames.size() > kMaxFrames) return Fail(WriteStatus::kTooManyFrames, "more than 65535 frames");
  if (kind_ == SpriteKind::kSpr && format_ != PixelFormat::kIndexed8)
    return Fail(WriteStatus::kFormatMismatch, "an SPR sprite holds palette indices");
  if (kind_ != SpriteKind::kSpr && format_ == PixelFormat::kIndexed8)
    return Fail(WriteStatus::kFormatMismatch, "a 16-bit sprite needs the 5-6-5 or 5-5-5 format");
  const uint32_t bytesPerPixel = BytesPerPixel(format_);
  uint64_t stored = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameFit fit = FitOfFrame(frames[i].width, frames[i].height, kind_);
    if (fit != FrameFit::kFits)
      return Fail(WriteStatus::kFrameDoesNotFit, FrameText(static_cast<uint32_t>(i)) + ": " + FrameFitText(fit),
                  static_cast<uint32_t>(i));
    // Summed in 64 bits, so 65535 frames of 65535 x 65535 x 2 bytes cannot overflow; exactly 4 GiB
    // still passes below.
    stored += uint64_t{frames[i].width} * frames[i].height * bytesPerPixel;
  }
  if (stored > kMaxStoredBytes)
    return Fail(WriteStatus::kPast4GiB, "the frames hold more pixels than a sprite file can address (4 GiB)");
  frames_ = frames;
  pending_.reserve(kPendingBytes);
  const auto count = static_cast<uint16_t>(frames.size());
  uint8_t header[kSprite16HeaderSize];
  if (kind_ == SpriteKind::kSpr) {
    // SPR's header is the frame count alone; the 16-bit kinds have 32 bits of flags, then the
    // count.
    StoreLe16(header, count);
    if (!Put(header, kSprHeaderSize)) return result_;
  } else {
    StoreLe32(header, (format_ == PixelFormat::kRgb565 ? SPRITE16_RGB565 : 0u) |
                          (kind_ == SpriteKind::kC16 ? SPRITE16_COMPRESSED : 0u));
    StoreLe16(header + 4, count);
    if (!Put(header, kSprite16HeaderSize)) return result_;
  }
  entryAt_ = position_;
  // SPR, S16: every offset follows from the sizes, and so does the file's.
  // C16: entries and line offsets of 0 for now, filled in as each frame
  // ends.
  uint64_t offset = position_ + kFrameEntrySize * frames.size();
  // Only SPR and S16 know every size now, so only they tell the sink the final length.
  if (kind_ != SpriteKind::kC16) sink_->WillHold(offset + stored);
  static const uint8_t kZeros[4096] = {};
  for (const FrameSize& f : frames) {
    // Each SPR or S16 frame's start must fit 32 bits; C16 checks each line's start in AddRow
    // instead.
    if (kind_ != SpriteKind::kC16 && offset > kMaxOffset)
      return Fail(WriteStatus::kPast4GiB, "the file would pass 4 GiB");
    uint8_t entry[kFrameEntrySize];
    StoreLe32(entry, kind_ == SpriteKind::kC16 ? 0u : static_cast<uint32_t>(offset));
    StoreLe16(entry + 4, static_cast<uint16_t>(f.width));
    StoreLe16(entry + 6, static_cast<uint16_t>(f.height));
    if (!Put(entry, sizeof entry)) return result_;
    offset += uint64_t{f.width} * f.height * bytesPerPixel;
    if (kind_ != SpriteKind::kC16) continue;
    // A C16 entry is followed by 4 bytes for each line after the first, e.g. 8 zero bytes for 3
    // lines, none for 1; FitOfFrame ensures height of at least 1, so height - 1 cannot wrap.
    for (std::size_t table = 4 * (std::size_t{f.height} - 1); table > 0;) {
      const std::size_t n = std::min(table, sizeof kZeros);
      if (!Put(kZeros, n)) return result_;
      table -= n;
    }
  }
  return result_;
}

const WriteResult& SpriteWriter::AddRow(const uint8_t* stored) {
  if (!result_.ok()) return result_;
  // Rows go in frame order; once frame_ reaches the count every further row fails.
  if (!begun_ || frame_ >= frames_.size()) return Fail(WriteStatus::kBadRows, "a row past the last frame");
  try {
    const FrameSize& f = frames_[frame_];
    if (kind_ != SpriteKind::kC16) {
      if (!Put(stored, std::size_t{f.width} * BytesPerPixel(format_))) return result_;
    } else {
      if (row_ == 0) {
        // entry_ mirrors this frame's entry and line table, built at its first row and patched in
        // at its last.
        entry_.assign(kFrameEntrySize + 4 * (std::size_t{f.height} - 1), 0);
        StoreLe16(&entry_[4], static_cast<uint16_t>(f.width));
        StoreLe16(&entry_[6], static_cast<uint16_t>(f.height));
      }
      // The frame's offset is its first line's; the table holds the rest.
      if (position_ > kMaxOffset) return Fail(WriteStatus::kPast4GiB, "the file would pass 4 GiB");
      // The line's start goes in before the line is put: row 0 into the entry, row r into table
      // slot r - 1.
      StoreLe32(row_ == 0 ? &entry_[0] : &entry_[kFrameEntrySize + 4 * (std::size_t{row_} - 1)],
                static_cast<uint32_t>(position_));
      if (!PutLine(stored, f.width)) return result_;
    }
    if (++row_ == f.height) EndFrame();
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  return result_;
}

const WriteResult& SpriteWriter::AddFrame(const StoredFrame& frame) {
  if (!result_.ok()) return result_;
  if (!begun_ || frame_ >= frames_.size()) return Fail(WriteStatus::kBadRows, "a frame past the last one");
  const FrameSize& f = frames_[frame_];
  // Only bytes per pixel are compared, so 5-6-5 pixels pass for a 5-5-5 writer; row_ must be 0, so
  // a frame started through AddRow is refused.
  if (frame.width != f.width || frame.height != f.height || BytesPerPixel(frame.format) != BytesPerPixel(format_) ||
      frame.pixels.size() != frame.RowBytes() * frame.height || row_ != 0) {
    try {
      // Building the message allocates and may throw.
      return Fail(WriteStatus::kBadRows, FrameText(frame_) + " does not have the size and pixels given for it", frame_);
    } catch (const std::bad_alloc&) {
      return OutOfMemory();
    }
  }
  for (uint32_t y = 0; y < frame.height && result_.ok(); ++y) AddRow(frame.pixels.data() + y * frame.RowBytes());
  return result_;
}

const WriteResult& SpriteWriter::Finish() {
  if (!result_.ok()) return result_;
  if (!begun_) return Fail(WriteStatus::kBadRows, "no frames were given");
  try {
    // Every frame must be complete before the last gathered bytes are flushed.
    if (frame_ < frames_.size()) return Fail(WriteStatus::kBadRows, FrameText(frame_) + " lacks rows", frame_);
    Flush();
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  return result_;
}

bool WriteSprite(const std::vector<StoredFrame>& frames, SpriteKind kind, PixelFormat format,
                 std::vector<uint8_t>* out, WriteResult* result) {
  // out is emptied at the start and on failure, so it ends holding a whole sprite or nothing.
  out->clear();
  try {
    MemorySink sink(out);
    SpriteWriter writer(kind, format, &sink);
    std::vector<FrameSize> sizes;
    sizes.reserve(frames.size());
    for (const StoredFrame& f : frames) sizes.push_back({f.width, f.height});
    // After a failed Begin, AddFrame and Finish return its result at once.
    writer.Begin(sizes);
    for (const StoredFrame& f : frames) writer.AddFrame(f);
    *result = writer.Finish();
  } catch (const std::bad_alloc&) {
    // An allocation failing outside the writer's own catching, such as the sizes list, ends here.
    result->status = WriteStatus::kOutOfMemory;
    result->words = "out of memory";
  }
  if (!result->ok()) out->clear();
  return result->ok();
}

}  // namespace tamsorel
