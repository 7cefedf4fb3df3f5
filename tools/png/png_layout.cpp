/*
 * Checks the structure of a PNG file held in memory and records what a decoder should read, then
 * turns decoded sample rows into RGBA. ScanPng walks the signature and chunks in order, verifying
 * checksums with Crc32, reading and limiting the header through ReadHeader, copying the palette
 * and a fitting tRNS through ReadTransparency, and collecting the byte ranges of signature, IHDR,
 * PLTE, IDAT and IEND into decoderInput through AddInput. ReadPngSize runs the same scan but stops
 * after the header. ExpandPngRow relies on the depth, palette and key that a successful scan
 * leaves in PngLayout. PngBytesText words byte counts for the refusal messages.
 */
#include "png/png_layout.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tamsorel {

namespace {

constexpr uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
// Used both as the largest chunk length and as the largest width or height a header may give.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

// For example, the bytes 00 00 01 00 give 256.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The checksum PNG chunks carry (CRC-32, reflected, polynomial 0xEDB88320)
// over the chunk's name and data.
class Crc32 {
 public:
  // Table-driven: one table lookup and shift per byte. The table is a function-local static, so it
  // is built once, on the first call.
  static uint32_t Of(const uint8_t* bytes, std::size_t count) {
    static const Crc32 table;
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) crc = table.entries_[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
  }

 private:
  // Entry n is byte value n run through eight shift-and-xor rounds, so Of can consume a whole byte
  // per step.
  Crc32() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries_[n] = c;
    }
  }
  uint32_t entries_[256];
};

// ASCII letters only; the case of the first letter (bit 0x20) is what marks a chunk critical
// further down.
bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

PngResult Damaged(const std::string& detail) { return {PngStatus::kDamaged, "the PNG is damaged: " + detail}; }
PngResult Refused(PngStatus status, std::string words) { return {status, std::move(words)}; }

// Whether `depth` is one PNG has for `colourType`.
bool ValidDepth(uint8_t colourType, uint8_t depth) {
  switch (colourType) {
    case kPngGrey:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPngPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kPngRgb:
    case kPngGreyAlpha:
    case kPngRgba:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The header's fields, checked; then the limits.
PngResult ReadHeader(const uint8_t* data, const PngLimits& limits, PngLayout* layout) {
  // `data` points at IHDR's 13 data bytes; ScanPng has already checked the length is 13.
  const uint32_t width = BigEndian32(data), height = BigEndian32(data + 4);
  const uint8_t depth = data[8], colourType = data[9];
  if (width == 0 || height == 0) return Damaged("its header gives the image no pixels");
  // Structural limits come first, so an impossible size is reported as damage rather than as too
  // large.
  if (width > kMaxChunkLength || height > kMaxChunkLength)
    return Damaged("its header gives a size of " + std::to_string(width) + " × " + std::to_string(height));
  if (!ValidDepth(colourType, depth))
    return Damaged("its header gives colour type " + std::to_string(colourType) + " with " + std::to_string(depth) +
                   " bits, which PNG does not have");
  if (data[10] != 0) return Damaged("its header names an unknown compression method");
  if (data[11] != 0) return Damaged("its header names an unknown filter method");
  if (data[12] > 1) return Damaged("its header names an unknown interlace method");

  const std::string size = std::to_string(width) + " × " + std::to_string(height);
  if (width > limits.maxSide || height > limits.maxSide)
    return Refused(PngStatus::kTooLarge,
                   "the image is " + size + " pixels, larger than " + std::to_string(limits.maxSide) + " a side");
  // 64-bit product cannot overflow: (2^31 - 1)^2 × 4 is below 2^64.
  const uint64_t rgbaBytes = uint64_t{width} * height * 4;
  if (rgbaBytes > limits.maxRgbaBytes) {
    // In rounded words an image just over the limit would read as the limit
    // itself: that one is told in bytes.
    const uint64_t limitBytes = limits.maxRgbaBytes;
    // Within 5% of the limit counts as just over. With the 1 GiB limit (1073741824), 16400 × 16400
    // × 4 = 1075840000 is 2098176 over, far under 53687091, so both figures are given in bytes.
    const bool justOver = rgbaBytes - limitBytes <= limitBytes / 20;
    const std::string need = justOver ? std::to_string(rgbaBytes) + " bytes" : PngBytesText(rgbaBytes);
    // A limit under 1 KiB is also given as a byte count, keeping the "N-byte limit" wording.
    const std::string limit =
        justOver || limitBytes < 1024 ? std::to_string(limitBytes) + "-byte" : PngBytesText(limitBytes);
    return Refused(PngStatus::kTooLarge, "the image would take " + need + " as RGBA, over the " + limit + " limit");
  }
  // Matters only where size_t is 32 bits: an image within maxRgbaBytes may still not fit in
  // addressable memory.
  if (rgbaBytes > SIZE_MAX)
    return Refused(PngStatus::kTooLarge,
                   "the image would take " + PngBytesText(rgbaBytes) + " as RGBA, more than this program can hold");

  // The layout is written only after every check has passed.
  layout->width = width;
  layout->height = height;
  layout->bitDepth = depth;
  layout->colourType = colourType;
  layout->interlaced = data[12] == 1;
  return {};
}

// A tRNS chunk's data if it fits the image: palette alphas, or a key within
// the bit depth.  False leaves the image as it was.
bool ReadTransparency(const uint8_t* data, uint32_t length, uint32_t paletteEntries, PngLayout* layout) {
  // Largest sample at the image's depth: 255 at 8 bits, 65535 at 16, 15 at 4.
  const uint32_t maxSample = (1u << layout->bitDepth) - 1;
  switch (layout->colourType) {
    case kPngPalette:
      // Up to one alpha per palette entry; entries past `length` keep the 255 that ScanPng set.
      if (length == 0 || length > paletteEntries) return false;
      for (uint32_t i = 0; i < length; ++i) layout->palette[i * 4 + 3] = data[i];
      return true;
    case kPngGrey:
      // A key outside the depth makes the whole chunk unusable, e.g. 20 in a 4-bit image (largest
      // sample 15).
      if (length != 2 || BigEndian16(data) > maxSample) return false;
      layout->key[0] = BigEndian16(data);
      layout->hasKey = true;
      return true;
    case kPngRgb:
      if (length != 6) return false;
      for (int c = 0; c < 3; ++c)
        if (BigEndian16(data + 2 * c) > maxSample) return false;
      for (int c = 0; c < 3; ++c) layout->key[c] = BigEndian16(data + 2 * c);
      layout->hasKey = true;
      return true;
    default:  // the image has alpha of its own
      return false;
  }
}

// Adjacent ranges merge: the signature (0, 8) followed by IHDR at 8 of 25 bytes becomes one range
// (0, 33).
void AddInput(PngLayout* layout, std::size_t offset, std::size_t length) {
  auto& input = layout->decoderInput;
  if (!input.empty() && input.back().offset + input.back().length == offset)
    input.back().length += length;
  else
    input.push_back({offset, length});
  layout->decoderInputBytes += length;
}

}  // namespace

uint32_t PngLayout::Channels() const {
  switch (colourType) {
    case kPngRgb:
      return 3;
    case kPngGreyAlpha:
      return 2;
    case kPngRgba:
      return 4;
    default:
      return 1;
  }
}

// 64-bit bits avoid overflow for wide 16-bit RGBA rows; rounded up to whole bytes, e.g. 3 pixels
// of 4-bit palette are 12 bits, so 2 bytes.
std::size_t PngLayout::RowBytes(uint32_t pixels) const {
  const uint64_t bits = uint64_t{pixels} * Channels() * bitDepth;
  return static_cast<std::size_t>((bits + 7) / 8);
}

PngResult ScanPng(const uint8_t* bytes, std::size_t size, const PngLimits& limits, PngLayout* layout,
                  ScanReach reach) {
  *layout = PngLayout();
  const bool prefix = reach == ScanReach::kHeaderOfPrefix;
  const PngResult needMore{PngStatus::kNeedMore, "the bytes end before the PNG's header does"};
  if (size == 0) return prefix ? needMore : Refused(PngStatus::kNotPng, "not a PNG file (it is empty)");
  // Input shorter than the signature but matching its start may be a PNG cut short.
  if (size < sizeof kSignature) {
    if (std::memcmp(bytes, kSignature, size) == 0)
      return prefix ? needMore : Damaged("the file ends inside its signature");
    return Refused(PngStatus::kNotPng, "not a PNG file");
  }
  if (std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return Refused(PngStatus::kNotPng, "not a PNG file");
  AddInput(layout, 0, sizeof kSignature);

  // Palette entries for every index: those the file does not give are
  // opaque black.
  for (std::size_t i = 0; i < 256; ++i) layout->palette[i * 4 + 3] = 255;
  uint32_t paletteEntries = 0;
  bool haveHeader = false, havePalette = false, haveTransparency = false;
  bool inImageData = false, afterImageData = false;
  std::size_t pos = sizeof kSignature;
  for (;;) {
    // Running out exactly between chunks is damage for a whole file, but in prefix mode it only
    // means more bytes are needed.
    if (pos == size) return prefix ? needMore : Damaged("the file ends before its IEND chunk");
    if (size - pos < 8) return prefix ? needMore : Damaged("the file ends inside a chunk's header");
    const uint32_t length = BigEndian32(bytes + pos);
    const uint8_t* type = bytes + pos + 4;
    if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3]))
      return Damaged("a chunk has an invalid name");
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (length > kMaxChunkLength) return Damaged("its " + name + " chunk claims " + std::to_string(length) + " bytes");
    // At least 8 bytes remain here; the data plus its 4-byte checksum must also fit. The 64-bit
    // sum keeps length + 4 from wrapping.
    if (size - pos - 8 < uint64_t{length} + 4)
      return prefix ? needMore : Damaged("the file ends inside its " + name + " chunk");
    const uint8_t* data = type + 4;
    // 4 bytes of length, 4 of name, the data, then 4 of checksum.
    const std::size_t chunkBytes = std::size_t{length} + 12;
    // An uppercase first letter (bit 0x20 clear) marks the chunk critical.
    const bool critical = (type[0] & 0x20) == 0;
    // Checksums of the chunks that count; skipped ones (profiles, text,
    // animation frames) are not worth the time.
    const bool checksumRight = (critical || name == "tRNS") &&
                               Crc32::Of(type, std::size_t{length} + 4) == BigEndian32(data + length);
    if (critical && !checksumRight) return Damaged("the checksum of its " + name + " chunk is wrong");
    if (!haveHeader && name != "IHDR") return Damaged("it does not begin with its header (IHDR)");
    // The first chunk that is not IDAT ends the run; a later IDAT is refused as split. IEND
    // directly after IDAT passes through here too, which is what lets it pass its own check.
    if (inImageData && name != "IDAT") {
      inImageData = false;
      afterImageData = true;
    }

    if (name == "IHDR") {
      if (haveHeader) return Damaged("it has two headers (IHDR)");
      if (length != 13) return Damaged("its header (IHDR) has the wrong length");
      const PngResult header = ReadHeader(data, limits, layout);
      if (!header.ok()) return header;
      haveHeader = true;
      AddInput(layout, pos, chunkBytes);
      // Header reaches stop here, so ReadPngSize sees the header and limit checks but nothing
      // after them.
      if (reach != ScanReach::kWholeFile) return {};
    } else if (name == "PLTE") {
      // A PLTE in a non-palette image is skipped entirely and not handed to the decoder.
      if (layout->colourType == kPngPalette) {
        // One after the image data is either a second palette or the
        // palette of image data already refused for having none.
        if (havePalette) return Damaged("it has two palettes (PLTE)");
        if (length == 0 || length % 3 != 0 || length > 256 * 3)
          return Damaged("its palette (PLTE) has " + std::to_string(length) + " bytes, not 1 to 256 colours");
        paletteEntries = length / 3;
        for (uint32_t i = 0; i < paletteEntries; ++i) std::memcpy(&layout->palette[i * 4], data + i * 3, 3);
        havePalette = true;
        AddInput(layout, pos, chunkBytes);
      }
    } else if (name == "tRNS") {
      // A tRNS that does not fit leaves haveTransparency false, so a later fitting one before the
      // image data can still be used.
      if (checksumRight && !haveTransparency && !inImageData && !afterImageData &&
          (layout->colourType != kPngPalette || havePalette))
        haveTransparency = ReadTransparency(data, length, paletteEntries, layout);
    } else if (name == "IDAT") {
      if (afterImageData) return Damaged("its image data (IDAT) is split by other chunks");
      if (layout->colourType == kPngPalette && !havePalette)
        return Damaged("it has no palette (PLTE) before its image data");
      inImageData = true;
      AddInput(layout, pos, chunkBytes);
    } else if (name == "IEND") {
      // Only set once a chunk (this IEND included) has followed an IDAT run, so a file without
      // IDAT is refused here.
      if (!afterImageData) return Damaged("it has no image data (IDAT)");
      AddInput(layout, pos, chunkBytes);
      return {};
    } else if (critical) {
      return Refused(PngStatus::kUnsupported,
                     "the PNG needs a kind of chunk this program does not know (" + name + ")");
    }
    pos += chunkBytes;
  }
}

void ExpandPngRow(const PngLayout& layout, const uint8_t* samples, uint32_t count, uint8_t* rgba, uint32_t step) {
  // A step above 1 spaces the pixels apart in the output, e.g. to place the pixels of one
  // interlace pass.
  const std::size_t advance = std::size_t{step} * 4;
  const uint32_t depth = layout.bitDepth;
  auto put = [&rgba, advance](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    rgba[0] = r;
    rgba[1] = g;
    rgba[2] = b;
    rgba[3] = a;
    rgba += advance;
  };
  // Sample i of a row packed below 8 bits, most significant bits first.
  auto packed = [samples, depth](uint32_t i) -> uint32_t {
    const std::size_t bit = std::size_t{i} * depth;
    // Example at 2 bits, i = 5: bit 10, so byte 1, shift 8 - 2 - 2 = 4, mask 3.
    const uint32_t shift = 8 - depth - static_cast<uint32_t>(bit % 8);
    return (samples[bit / 8] >> shift) & ((1u << depth) - 1);
  };

  switch (layout.colourType) {
    case kPngPalette:
      for (uint32_t i = 0; i < count; ++i) {
        // Any index below 256 lands inside the 256-entry table, so indices past the PLTE entries
        // read as opaque black.
        const uint8_t* colour = &layout.palette[(depth == 8 ? samples[i] : packed(i)) * 4];
        put(colour[0], colour[1], colour[2], colour[3]);
      }
      break;
    case kPngGrey:
      if (depth == 16) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint16_t v = BigEndian16(samples + 2 * i);
          const uint8_t g = Narrow16(v);
          // The key is compared with the full 16-bit sample, before narrowing.
          put(g, g, g, layout.hasKey && v == layout.key[0] ? 0 : 255);
        }
      } else {
        // Widening by bit replication: 1 bit x 255, 2 bits x 85, 4 bits x 17.
        const uint32_t scale = 255 / ((1u << depth) - 1);
        for (uint32_t i = 0; i < count; ++i) {
          // The key is compared with the raw sample at the file's depth, not the widened grey; at
          // 8 bits the scale is 1.
          const uint32_t v = depth == 8 ? samples[i] : packed(i);
          const uint8_t g = static_cast<uint8_t>(v * scale);
          put(g, g, g, layout.hasKey && v == layout.key[0] ? 0 : 255);
        }
      }
      break;
    case kPngRgb:
      for (uint32_t i = 0; i < count; ++i) {
        uint16_t v[3];
        uint8_t c[3];
        for (int k = 0; k < 3; ++k) {
          v[k] = depth == 16 ? BigEndian16(samples + 6 * i + 2 * k) : samples[3 * i + k];
          c[k] = depth == 16 ? Narrow16(v[k]) : static_cast<uint8_t>(v[k]);
        }
        // As with grey, the key is matched against the unnarrowed samples.
        const bool keyed = layout.hasKey && v[0] == layout.key[0] && v[1] == layout.key[1] && v[2] == layout.key[2];
        put(c[0], c[1], c[2], keyed ? 0 : 255);
      }
      break;
    case kPngGreyAlpha:
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t g = depth == 16 ? Narrow16(BigEndian16(samples + 4 * i)) : samples[2 * i];
        const uint8_t a = depth == 16 ? Narrow16(BigEndian16(samples + 4 * i + 2)) : samples[2 * i + 1];
        put(g, g, g, a);
      }
      break;
    case kPngRgba:
      for (uint32_t i = 0; i < count; ++i) {
        if (depth == 16) {
          const uint8_t* p = samples + 8 * i;
          put(Narrow16(BigEndian16(p)), Narrow16(BigEndian16(p + 2)), Narrow16(BigEndian16(p + 4)),
              Narrow16(BigEndian16(p + 6)));
        } else {
          const uint8_t* p = samples + 4 * i;
          put(p[0], p[1], p[2], p[3]);
        }
      }
      break;
    // Unknown colour types write nothing; ValidDepth in the scan refuses them.
    default:
      break;
  }
}

PngResult ReadPngSize(const uint8_t* head, std::size_t size, uint64_t fileSize, const PngLimits& limits,
                      PngSize* out) {
  PngLayout layout;
  // When the head already holds the whole file, bytes running out mean damage rather than
  // kNeedMore.
  PngResult result =
      ScanPng(head, size, limits, &layout, size >= fileSize ? ScanReach::kHeaderOfFile : ScanReach::kHeaderOfPrefix);
  if (result.ok()) *out = PngSize{layout.width, layout.height};
  return result;
}

// Uses the largest unit that does not exceed the count, with no decimal for exact multiples:
// 3145728 gives "3 MiB", 1610612736 gives "1.5 GiB", and anything under 1024 stays in bytes,
// singular for 1.
std::string PngBytesText(uint64_t bytes) {
  static const struct {
    uint64_t size;
    const char* name;
  } kUnits[] = {{uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}};
  for (const auto& unit : kUnits) {
    if (bytes < unit.size) continue;
    if (bytes % unit.size == 0) return std::to_string(bytes / unit.size) + " " + unit.name;
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(unit.size), unit.name);
    return text;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace tamsorel
