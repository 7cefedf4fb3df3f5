#include "write/sprite_writer.h"

#include <algorithm>
#include <limits>

#include "sprite/palette.h"
#include "sprite/sprite_format.h"

namespace tamsorel {

namespace {

constexpr uint8_t kOpaqueFrom = 128;  // alpha from which a pixel is opaque
constexpr uint32_t kMaxRun = 32767;   // pixels in one C16 run

uint32_t Widen(uint32_t value, uint32_t bits) {
  return bits == 5 ? ((value << 3) | (value >> 2)) : ((value << 2) | (value >> 4));
}

// The `bits`-bit value whose widened value is nearest `channel`, the lower
// on a tie.
uint32_t NearestChannel(uint8_t channel, uint32_t bits) {
  const uint32_t top = (1u << bits) - 1;
  const uint32_t guess = (channel * top + 127) / 255;
  uint32_t best = guess;
  uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
  for (uint32_t c = guess > 0 ? guess - 1 : 0; c <= guess + 1 && c <= top; ++c) {
    const uint32_t widened = Widen(c, bits);
    const uint32_t distance = widened > channel ? widened - channel : channel - widened;
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

uint32_t Square(int32_t v) { return static_cast<uint32_t>(v * v); }

// NearestChannel of every byte, the 5-bit one and the 6-bit one.
struct ChannelTables {
  uint8_t five[256];
  uint8_t six[256];
  ChannelTables() {
    for (uint32_t c = 0; c < 256; ++c) {
      five[c] = static_cast<uint8_t>(NearestChannel(static_cast<uint8_t>(c), 5));
      six[c] = static_cast<uint8_t>(NearestChannel(static_cast<uint8_t>(c), 6));
    }
  }
};

const ChannelTables& Channels() {
  static const ChannelTables tables;
  return tables;
}

// The palette entries worth measuring for a colour, by the cell of the RGB
// cube (16 x 16 x 16 colours a cell) it lies in: an entry whose nearest
// point of the cell is farther than some entry's farthest point can never
// be the nearest for a colour of that cell, nor tie with it, so the search
// over the rest (in index order) gives what the search over all 255 gives.
struct PaletteCells {
  static constexpr int kBits = 4;
  static constexpr int kSide = 256 >> kBits;
  std::vector<uint32_t> start;  // per cell, where its entries start in `entries`; one more at the end
  std::vector<uint8_t> entries;

  PaletteCells() {
    constexpr int n = 1 << kBits;
    start.reserve(n * n * n + 1);
    for (int cell = 0; cell < n * n * n; ++cell) {
      const int low[3] = {(cell >> (2 * kBits)) * kSide, ((cell >> kBits) & (n - 1)) * kSide, (cell & (n - 1)) * kSide};
      uint32_t nearest[256] = {}, bound = std::numeric_limits<uint32_t>::max();
      for (int i = 1; i < 256; ++i) {
        const uint8_t* entry = &kBuiltInPalette[i * 4];  // blue, green, red, 0
        const int colour[3] = {entry[2], entry[1], entry[0]};
        uint32_t farthest = 0;
        for (int k = 0; k < 3; ++k) {
          const int high = low[k] + kSide - 1;
          const int near = colour[k] < low[k] ? low[k] - colour[k] : colour[k] > high ? colour[k] - high : 0;
          nearest[i] += Square(near);
          farthest += Square(std::max(colour[k] - low[k], high - colour[k]));
        }
        bound = std::min(bound, farthest);
      }
      start.push_back(static_cast<uint32_t>(entries.size()));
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

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Patch32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One C16 line: colour runs for non-zero values, transparent runs for
// zeros, each at most kMaxRun pixels, then the end tag.  Written in place
// into room for the longest line of `width` pixels, then cut to size.
void PutLine(std::vector<uint8_t>& out, const uint16_t* row, uint32_t width) {
  const std::size_t at = out.size();
  out.resize(at + 4 * std::size_t{width} + 2);
  uint8_t* p = out.data() + at;
  const auto put = [&p](uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p += 2;
  };
  for (uint32_t x = 0; x < width;) {
    const bool transparent = row[x] == 0;
    uint32_t n = 1;
    while (x + n < width && n < kMaxRun && (row[x + n] == 0) == transparent) ++n;
    put((n << 1) | (transparent ? 0u : 1u));
    if (!transparent)
      for (uint32_t i = 0; i < n; ++i) put(row[x + i]);
    x += n;
  }
  put(0);
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue) {
  const PaletteCells& cells = Cells();
  constexpr int shift = 8 - PaletteCells::kBits;
  const std::size_t cell = (std::size_t{red} >> shift) << (2 * PaletteCells::kBits) |
                           (std::size_t{green} >> shift) << PaletteCells::kBits | (blue >> shift);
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
  const uint32_t greenBits = format == PixelFormat::kRgb565 ? 6 : 5;
  const ChannelTables& channels = Channels();
  const uint32_t r = channels.five[red], g = greenBits == 6 ? channels.six[green] : channels.five[green],
                 b = channels.five[blue];
  const auto pack = [&](uint32_t pr, uint32_t pg, uint32_t pb) {
    return static_cast<uint16_t>(format == PixelFormat::kRgb565 ? (pr << 11) | (pg << 5) | pb
                                                                : (pr << 10) | (pg << 5) | pb);
  };
  const uint16_t value = pack(r, g, b);
  if (value != 0) return value;
  // Opaque, yet every channel rounds to 0: the nearest value with some
  // channel at 1 (a channel at 2 is always farther), the lowest on a tie.
  *nudged = true;
  uint16_t best = 0;
  uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
  for (uint32_t bits = 1; bits < 8; ++bits) {
    const uint32_t pr = (bits >> 2) & 1, pg = (bits >> 1) & 1, pb = bits & 1;
    const uint32_t distance = Square(static_cast<int32_t>(Widen(pr, 5)) - red) +
                              Square(static_cast<int32_t>(Widen(pg, greenBits)) - green) +
                              Square(static_cast<int32_t>(Widen(pb, 5)) - blue);
    const uint16_t candidate = pack(pr, pg, pb);
    if (distance < bestDistance || (distance == bestDistance && candidate < best)) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

StoredValues Quantise(const RgbaFrame& frame, SpriteKind kind, PixelFormat format, uint64_t* nudged) {
  StoredValues out;
  out.width = frame.width;
  out.height = frame.height;
  out.values.resize(std::size_t{frame.width} * frame.height);
  const uint8_t* p = frame.rgba.data();
  uint16_t* value = out.values.data();
  const std::size_t count = out.values.size();
  if (kind == SpriteKind::kSpr) {
    // Neighbouring pixels often share a colour: the last answer is kept.
    uint32_t lastColour = UINT32_MAX;
    uint8_t lastIndex = 0;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
      if (p[3] < kOpaqueFrom) {
        value[i] = 0;
        continue;
      }
      const uint32_t colour = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      if (colour != lastColour) {
        lastIndex = NearestPaletteIndex(p[0], p[1], p[2]);
        lastColour = colour;
      }
      value[i] = lastIndex;
    }
    return out;
  }
  const ChannelTables& channels = Channels();
  const bool is565 = format == PixelFormat::kRgb565;
  const uint8_t* greens = is565 ? channels.six : channels.five;
  const uint32_t redShift = is565 ? 11 : 10;
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    if (p[3] < kOpaqueFrom) {
      value[i] = 0;
      continue;
    }
    value[i] = static_cast<uint16_t>(channels.five[p[0]] << redShift | greens[p[1]] << 5 | channels.five[p[2]]);
    if (value[i] == 0) {
      bool moved = false;
      value[i] = Quantise16(p[0], p[1], p[2], p[3], format, &moved);
      ++*nudged;
    }
  }
  return out;
}

std::string FrameSizeProblem(uint32_t width, uint32_t height, SpriteKind kind) {
  if (width == 0 || height == 0) return "it has no pixels";
  if (width > 65535 || height > 65535) return "it is larger than 65535 pixels a side";
  const std::size_t stride = kind == SpriteKind::kSpr ? SprStride(width) : Sprite16Stride(width);
  if (PixelMemoryBytes(stride, height) > kMaxPixelBytes) return "it is over the pixel limit of " + MiBText(kMaxPixelBytes);
  return {};
}

bool WriteSprite(const std::vector<StoredValues>& frames, SpriteKind kind, PixelFormat format,
                 std::vector<uint8_t>* out, std::string* problem) {
  out->clear();
  if (frames.empty()) return *problem = "no frames to write", false;
  if (frames.size() > 65535) return *problem = "more than 65535 frames", false;
  if (kind != SpriteKind::kSpr && format == PixelFormat::kIndexed8)
    return *problem = "a 16-bit sprite needs the 5-6-5 or 5-5-5 format", false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const StoredValues& f = frames[i];
    const std::string which = "frame " + std::to_string(i + 1);
    const std::string size = FrameSizeProblem(f.width, f.height, kind);
    if (!size.empty()) return *problem = which + ": " + size, false;
    if (f.values.size() != std::size_t{f.width} * f.height) return *problem = which + " lacks pixels", false;
    if (kind == SpriteKind::kSpr)
      for (uint16_t v : f.values)
        if (v > 255) return *problem = which + " holds a palette index over 255", false;
  }

  std::vector<uint8_t>& bytes = *out;
  const auto count = static_cast<uint32_t>(frames.size());
  if (kind == SpriteKind::kSpr) {
    Put16(bytes, count);
  } else {
    Put32(bytes, (format == PixelFormat::kRgb565 ? SPRITE16_RGB565 : 0u) |
                     (kind == SpriteKind::kC16 ? SPRITE16_COMPRESSED : 0u));
    Put16(bytes, count);
  }
  std::vector<std::size_t> entryAt, tableAt;
  for (const StoredValues& f : frames) {
    entryAt.push_back(bytes.size());
    Put32(bytes, 0);  // the offset, once known
    Put16(bytes, f.width);
    Put16(bytes, f.height);
    tableAt.push_back(bytes.size());
    if (kind == SpriteKind::kC16) bytes.insert(bytes.end(), 4 * (std::size_t{f.height} - 1), 0);
  }
  // Offsets are 32 bits: each is checked before it is written.
  const auto offset = [&](std::size_t at) { return at <= std::numeric_limits<uint32_t>::max(); };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const StoredValues& f = frames[i];
    if (!offset(bytes.size())) return bytes.clear(), *problem = "the file would pass 4 GiB", false;
    Patch32(bytes, entryAt[i], static_cast<uint32_t>(bytes.size()));
    if (kind != SpriteKind::kC16) {
      // Every value in order: one byte (SPR) or two (S16) each.
      const std::size_t at = bytes.size(), width = kind == SpriteKind::kSpr ? 1 : 2;
      bytes.resize(at + width * f.values.size());
      uint8_t* p = bytes.data() + at;
      for (const uint16_t v : f.values) {
        *p++ = static_cast<uint8_t>(v);
        if (width == 2) *p++ = static_cast<uint8_t>(v >> 8);
      }
      continue;
    }
    for (uint32_t y = 0; y < f.height; ++y) {
      if (y > 0) {
        if (!offset(bytes.size())) return bytes.clear(), *problem = "the file would pass 4 GiB", false;
        Patch32(bytes, tableAt[i] + 4 * (y - 1), static_cast<uint32_t>(bytes.size()));
      }
      PutLine(bytes, f.values.data() + std::size_t{y} * f.width, f.width);
    }
  }
  return true;
}

}  // namespace tamsorel
