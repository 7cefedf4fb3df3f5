// Reading PNG files to RGBA, the same test for both readers (libpng
// natively, WIC under Wine): every colour type and bit depth, packed rows
// crossing bytes, palettes and their transparency, colour keys compared at
// full depth, 16-bit narrowing, interlacing, the chunks that must not change
// the pixels (gamma, colour profiles, APNG frames), what is tolerated and
// what is refused and with which words, the limits, a round trip through
// the project's PNG writer, and (Windows) COM left as it was found.
//
// Every file is made here: chunks with their checksums, image data in
// stored (uncompressed) deflate blocks, so that a test can say exactly
// which samples the file holds and break exactly one thing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#endif

#include "image/rgba.h"
#include "png/png_reader.h"
#include "png/png_writer.h"

namespace tamsorel {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// ---- Making PNG files -------------------------------------------------------

uint32_t Crc32(const uint8_t* bytes, std::size_t count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void Put32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void Put16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

struct Chunk {
  std::string type;
  Bytes data;
  bool wrongChecksum = false;
};
using Chunks = std::vector<Chunk>;

Bytes Assemble(const Chunks& chunks) {
  Bytes out = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
  for (const Chunk& chunk : chunks) {
    Put32(&out, static_cast<uint32_t>(chunk.data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), chunk.type.begin(), chunk.type.end());
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    Put32(&out, Crc32(out.data() + start, out.size() - start) ^ (chunk.wrongChecksum ? 1u : 0u));
  }
  return out;
}

// A zlib stream holding `raw` in stored blocks.
Bytes Zlib(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t count = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + count == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(count));
    out.push_back(static_cast<uint8_t>(count >> 8));
    out.push_back(static_cast<uint8_t>(~count));
    out.push_back(static_cast<uint8_t>(~count >> 8));
    out.insert(out.end(), raw.begin() + pos, raw.begin() + pos + count);
    pos += count;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  Put32(&out, b << 16 | a);
  return out;
}

// An image as the file stores it: width x height pixels of `Channels()`
// samples each, row by row, every sample within the bit depth.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 8;
  uint8_t colourType = kGrey;
  std::vector<uint16_t> samples;

  uint32_t Channels() const {
    return colourType == kRgb ? 3 : colourType == kGreyAlpha ? 2 : colourType == kRgba ? 4 : 1;
  }
};

// Packs samples most significant bits first below 8 bits, big-endian at 16.
void PackRow(const std::vector<uint16_t>& samples, uint8_t depth, Bytes* out) {
  uint32_t bits = 0, used = 0;
  for (uint16_t s : samples) {
    if (depth == 16) {
      Put16(out, s);
    } else if (depth == 8) {
      out->push_back(static_cast<uint8_t>(s));
    } else {
      bits = bits << depth | s;
      used += depth;
      if (used == 8) out->push_back(static_cast<uint8_t>(bits)), bits = 0, used = 0;
    }
  }
  if (used > 0) out->push_back(static_cast<uint8_t>(bits << (8 - used)));
}

// The image's rows, each with filter byte `filter`; interlaced images pass
// by pass (Adam7), leaving out empty passes.
Bytes RawRows(const Image& image, bool interlaced, uint8_t filter = 0) {
  static const uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  Bytes raw;
  const uint32_t channels = image.Channels();
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const uint32_t x0 = interlaced ? kX0[pass] : 0, y0 = interlaced ? kY0[pass] : 0;
    const uint32_t dx = interlaced ? kDx[pass] : 1, dy = interlaced ? kDy[pass] : 1;
    if (x0 >= image.width) continue;
    for (uint32_t y = y0; y < image.height; y += dy) {
      std::vector<uint16_t> row;
      for (uint32_t x = x0; x < image.width; x += dx)
        for (uint32_t c = 0; c < channels; ++c) row.push_back(image.samples[(y * image.width + x) * channels + c]);
      raw.push_back(filter);
      PackRow(row, image.depth, &raw);
    }
  }
  return raw;
}

Bytes Header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, bool interlaced) {
  Bytes data;
  Put32(&data, width);
  Put32(&data, height);
  data.insert(data.end(), {depth, colourType, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  return data;
}

// IHDR, PLTE (if given), tRNS (if given), one IDAT, IEND.
Chunks ChunksOf(const Image& image, bool interlaced = false, const Bytes& palette = {}, const Bytes& trns = {}) {
  Chunks chunks = {{"IHDR", Header(image.width, image.height, image.depth, image.colourType, interlaced)}};
  if (!palette.empty()) chunks.push_back({"PLTE", palette});
  if (!trns.empty()) chunks.push_back({"tRNS", trns});
  chunks.push_back({"IDAT", Zlib(RawRows(image, interlaced))});
  chunks.push_back({"IEND", {}});
  return chunks;
}

std::size_t IndexOf(const Chunks& chunks, const std::string& type) {
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].type == type) return i;
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

// ---- Reading -----------------------------------------------------------------

struct Read {
  std::string problem;
  RgbaFrame frame;
};

Read ReadBytes(const Bytes& bytes, const PngLimits& limits = {}) {
  Read result;
  result.problem = ReadPng(bytes.data(), bytes.size(), &result.frame, limits);
  return result;
}

// The RGBA the reader gives for `bytes`, checked for size and success.
Bytes Pixels(const Bytes& bytes, uint32_t width, uint32_t height) {
  const Read read = ReadBytes(bytes);
  EXPECT_EQ(read.problem, "");
  EXPECT_EQ(read.frame.width, width);
  EXPECT_EQ(read.frame.height, height);
  EXPECT_EQ(read.frame.rgba.size(), std::size_t{width} * height * 4);
  return read.frame.rgba;
}

TEST(PngFixtures, ChecksumsAreThoseOfPng) {
  // IEND's checksum is in every PNG file; the checksum of "123456789" is
  // the check value of this CRC.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

// ---- Colour types and bit depths ---------------------------------------------

struct DecodeCase {
  const char* name;
  uint32_t width, height;
  uint8_t depth, colourType;
  std::vector<uint16_t> samples;
  Bytes palette;
  Bytes trns;
  Bytes rgba;  // worked out by hand
};

const std::vector<DecodeCase>& DecodeCases() {
  static const std::vector<DecodeCase> cases = {
      {"grey 1 bit, ten pixels over two bytes", 10, 1, 1, kGrey, {1, 0, 1, 1, 0, 0, 1, 0, 0, 1}, {}, {},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255,
        0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey 2 bits widened x 85", 5, 1, 2, kGrey, {0, 1, 2, 3, 1}, {}, {},
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255, 85, 85, 85, 255}},
      {"grey 4 bits widened x 17, two rows", 3, 2, 4, kGrey, {0, 1, 7, 15, 8, 14}, {}, {},
       {0, 0, 0, 255, 17, 17, 17, 255, 119, 119, 119, 255,
        255, 255, 255, 255, 136, 136, 136, 255, 238, 238, 238, 255}},
      {"grey 2 bits with a key", 3, 1, 2, kGrey, {0, 2, 3}, {}, {0, 2},
       {0, 0, 0, 255, 170, 170, 170, 0, 255, 255, 255, 255}},
      {"grey 8 bits with a key", 3, 1, 8, kGrey, {7, 8, 255}, {}, {0, 7},
       {7, 7, 7, 0, 8, 8, 8, 255, 255, 255, 255, 255}},
      {"grey 16 bits narrowed, key compared at 16 bits", 6, 1, 16, kGrey,
       {0x0000, 0x0080, 0x0081, 0xFFFF, 0x1234, 0x1235}, {}, {0x12, 0x34},
       {0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 1, 255, 255, 255, 255, 255, 18, 18, 18, 0, 18, 18, 18, 255}},
      {"RGB 8 bits with a key", 2, 1, 8, kRgb, {10, 20, 30, 10, 20, 31}, {}, {0, 10, 0, 20, 0, 30},
       {10, 20, 30, 0, 10, 20, 31, 255}},
      {"RGB 16 bits narrowed, key compared at 16 bits", 3, 1, 16, kRgb,
       {0xFFFF, 0x8000, 0x0101, 1, 2, 3, 1, 2, 4}, {}, {0, 1, 0, 2, 0, 3},
       {255, 128, 1, 255, 0, 0, 0, 0, 0, 0, 0, 255}},
      {"palette 1 bit with alpha, nine pixels", 9, 1, 1, kPalette, {0, 1, 1, 0, 0, 0, 0, 0, 1},
       {255, 0, 0, 0, 0, 255}, {128},
       {255, 0, 0, 128, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 128, 255, 0, 0, 128,
        255, 0, 0, 128, 255, 0, 0, 128, 255, 0, 0, 128, 0, 0, 255, 255}},
      {"palette 2 bits, an index past the palette is opaque black", 4, 1, 2, kPalette, {2, 1, 0, 3},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, {},
       {7, 8, 9, 255, 4, 5, 6, 255, 1, 2, 3, 255, 0, 0, 0, 255}},
      {"palette 4 bits", 3, 1, 4, kPalette, {15, 0, 14},
       {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7,
        8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 200, 100, 50},
       {},
       {200, 100, 50, 255, 0, 0, 0, 255, 14, 14, 14, 255}},
      {"palette 8 bits, alpha for the first entries only", 4, 1, 8, kPalette, {0, 1, 2, 255},
       {10, 11, 12, 20, 21, 22, 30, 31, 32}, {0, 64},
       {10, 11, 12, 0, 20, 21, 22, 64, 30, 31, 32, 255, 0, 0, 0, 255}},
      {"grey and alpha 8 bits", 2, 1, 8, kGreyAlpha, {10, 20, 255, 0}, {}, {},
       {10, 10, 10, 20, 255, 255, 255, 0}},
      {"grey and alpha 16 bits, rounding on either side of a half", 3, 1, 16, kGreyAlpha,
       {0xFFFF, 0x0000, 0x7FFF, 0x8000, 0xFF7F, 0xFF7E}, {}, {},
       {255, 255, 255, 0, 127, 127, 127, 128, 255, 255, 255, 254}},
      {"RGBA 8 bits", 2, 1, 8, kRgba, {1, 2, 3, 4, 250, 251, 252, 0}, {}, {},
       {1, 2, 3, 4, 250, 251, 252, 0}},
      {"RGBA 16 bits", 2, 1, 16, kRgba, {0x0102, 0x0304, 0xFEFF, 0x8080, 0xFFFF, 0x00FF, 0x0100, 0x007F}, {}, {},
       {1, 3, 254, 128, 255, 1, 1, 0}},
  };
  return cases;
}

Image ImageOf(const DecodeCase& c) { return {c.width, c.height, c.depth, c.colourType, c.samples}; }

TEST(PngReader, EveryColourTypeAndDepthPlainAndInterlaced) {
  for (const DecodeCase& c : DecodeCases()) {
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interlaced ? ", interlaced" : ""));
      ASSERT_EQ(c.rgba.size(), std::size_t{c.width} * c.height * 4);
      EXPECT_EQ(Pixels(Assemble(ChunksOf(ImageOf(c), interlaced, c.palette, c.trns)), c.width, c.height), c.rgba);
    }
  }
}

// Larger images whose every pixel differs, so that a pixel of any pass
// landing in the wrong place shows: each pass of the interlacing, partial
// bytes at the ends of reduced rows, and 16-bit values that narrow exactly
// (multiples of 257).
TEST(PngReader, InterlacedPixelsLandWhereTheyBelong) {
  Image grey{11, 13, 4, kGrey, {}};
  Bytes greyRgba;
  for (uint32_t y = 0; y < grey.height; ++y)
    for (uint32_t x = 0; x < grey.width; ++x) {
      const uint16_t v = static_cast<uint16_t>((x + 3 * y) % 16);
      grey.samples.push_back(v);
      greyRgba.insert(greyRgba.end(), {uint8_t(v * 17), uint8_t(v * 17), uint8_t(v * 17), 255});
    }
  Image rgba{9, 10, 16, kRgba, {}};
  Bytes rgbaRgba;
  for (uint32_t y = 0; y < rgba.height; ++y)
    for (uint32_t x = 0; x < rgba.width; ++x) {
      const uint8_t r = uint8_t(x * 10 + y), g = uint8_t(200 - y), b = uint8_t(x * y), a = uint8_t(255 - x);
      for (uint8_t v : {r, g, b, a}) rgba.samples.push_back(static_cast<uint16_t>(v * 257));
      rgbaRgba.insert(rgbaRgba.end(), {r, g, b, a});
    }
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    EXPECT_EQ(Pixels(Assemble(ChunksOf(grey, interlaced)), grey.width, grey.height), greyRgba);
    EXPECT_EQ(Pixels(Assemble(ChunksOf(rgba, interlaced)), rgba.width, rgba.height), rgbaRgba);
  }
}

// ---- What the pixels do not depend on ------------------------------------------

// An opaque RGB image, and the pixels it must give whatever surrounds it.
const Image kSmallRgb{2, 1, 8, kRgb, {100, 150, 200, 1, 2, 3}};
const Bytes kSmallRgbPixels = {100, 150, 200, 255, 1, 2, 3, 255};

// Gamma, chromaticities, rendering intent, an ICC profile, significant
// bits, background, text, and an animated PNG's other frame: the first
// image's stored values come out as they are, on every platform.
TEST(PngReader, ColourChunksAndAnimationFramesChangeNothing) {
  Chunks chunks = ChunksOf(kSmallRgb);
  Bytes gamma, chromaticities, animation, frameControl, otherFrame;
  Put32(&gamma, 20000);  // 1/5: would brighten everything
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) Put32(&chromaticities, v);
  Put32(&animation, 2);  // two frames
  Put32(&animation, 0);
  Put32(&frameControl, 0);  // sequence number, then the frame's size and place
  Put32(&frameControl, 2);
  Put32(&frameControl, 1);
  Put32(&frameControl, 0);
  Put32(&frameControl, 0);
  frameControl.insert(frameControl.end(), {0, 1, 0, 1, 0, 0});
  Bytes secondControl = frameControl;
  secondControl[3] = 1;
  Put32(&otherFrame, 2);
  const Bytes otherPixels = Zlib(RawRows({2, 1, 8, kRgb, {9, 9, 9, 9, 9, 9}}, false));
  otherFrame.insert(otherFrame.end(), otherPixels.begin(), otherPixels.end());
  const Bytes profile = {'x', 0, 0, 0x78, 0x01, 1, 2, 3};  // a name, then a (broken) compressed profile
  const std::size_t data = IndexOf(chunks, "IDAT");
  chunks.insert(chunks.begin() + data, {{"gAMA", gamma},
                                        {"cHRM", chromaticities},
                                        {"sRGB", {0}},
                                        {"iCCP", profile},
                                        {"sBIT", {2, 2, 2}},
                                        {"bKGD", {0, 9, 0, 9, 0, 9}},
                                        {"tEXt", {'a', 0, 'b'}},
                                        {"acTL", animation},
                                        {"fcTL", frameControl}});
  chunks.insert(chunks.end() - 1, {{"fcTL", secondControl}, {"fdAT", otherFrame}});
  EXPECT_EQ(Pixels(Assemble(chunks), 2, 1), kSmallRgbPixels);
}

// Files that bend the rules in ways that leave the image clear: each is read
// with the pixels it would have without the oddity.
TEST(PngReader, ToleratedOdditiesKeepThePixels) {
  struct Case {
    const char* name;
    void (*change)(Chunks*);
  };
  const Case cases[] = {
      {"image data split over chunks, one of them empty",
       [](Chunks* c) {
         const std::size_t i = IndexOf(*c, "IDAT");
         const Bytes all = (*c)[i].data;
         const Bytes first(all.begin(), all.begin() + 3), second(all.begin() + 3, all.end());
         (*c)[i].data = first;
         c->insert(c->begin() + i + 1, {{"IDAT", {}}, {"IDAT", second}});
       }},
      {"an unknown ancillary chunk with a wrong checksum",
       [](Chunks* c) { c->insert(c->begin() + 1, {"zzZz", {1, 2, 3}, true}); }},
      {"a suggested palette in an RGB image, before and after the image data",
       [](Chunks* c) {
         c->insert(c->begin() + 1, {"PLTE", {1, 2, 3}});
         c->insert(c->end() - 1, {"PLTE", {4, 5, 6}});
       }},
      {"a key with a wrong checksum is ignored",
       [](Chunks* c) { c->insert(c->begin() + 1, {"tRNS", {0, 100, 0, 150, 0, 200}, true}); }},
      {"a key of the wrong length is ignored",
       [](Chunks* c) { c->insert(c->begin() + 1, {"tRNS", {0, 100, 0, 150, 0}}); }},
      {"a key after the image data is ignored",
       [](Chunks* c) { c->insert(c->end() - 1, {"tRNS", {0, 100, 0, 150, 0, 200}}); }},
      {"a key outside the bit depth is ignored",
       [](Chunks* c) { c->insert(c->begin() + 1, {"tRNS", {1, 100, 0, 150, 0, 200}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks chunks = ChunksOf(kSmallRgb);
    c.change(&chunks);
    EXPECT_EQ(Pixels(Assemble(chunks), 2, 1), kSmallRgbPixels);
  }

  SCOPED_TRACE("bytes after IEND");
  Bytes bytes = Assemble(ChunksOf(kSmallRgb));
  bytes.insert(bytes.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e', 0, 0, 0});
  EXPECT_EQ(Pixels(bytes, 2, 1), kSmallRgbPixels);
}

TEST(PngReader, TheFirstFittingTransparencyChunkCounts) {
  const Image grey{3, 1, 8, kGrey, {5, 6, 7}};
  Chunks chunks = ChunksOf(grey, false, {}, {0, 5, 0});  // too long: ignored
  chunks.insert(chunks.begin() + 2, {{"tRNS", {0, 6}}, {"tRNS", {0, 7}}});
  EXPECT_EQ(Pixels(Assemble(chunks), 3, 1), (Bytes{5, 5, 5, 255, 6, 6, 6, 0, 7, 7, 7, 255}));

  // A palette's alphas: no more than it has entries, and after it.
  const Image indices{2, 1, 8, kPalette, {0, 1}};
  const Bytes palette = {1, 1, 1, 2, 2, 2};
  EXPECT_EQ(Pixels(Assemble(ChunksOf(indices, false, palette, {9, 9, 9})), 2, 1),
            (Bytes{1, 1, 1, 255, 2, 2, 2, 255}));
  Chunks early = ChunksOf(indices, false, palette);
  early.insert(early.begin() + 1, {"tRNS", {9}});
  EXPECT_EQ(Pixels(Assemble(early), 2, 1), (Bytes{1, 1, 1, 255, 2, 2, 2, 255}));
}

// ---- Refusals -------------------------------------------------------------------

// A good file to break.
Chunks GoodChunks() { return ChunksOf({3, 2, 8, kRgb, std::vector<uint16_t>(18, 7)}); }

Bytes Broken(void (*change)(Chunks*)) {
  Chunks chunks = GoodChunks();
  change(&chunks);
  return Assemble(chunks);
}

TEST(PngReader, RefusesWhatIsNoPngOrDamagedWithItsReason) {
  const Bytes good = Assemble(GoodChunks());
  const std::size_t dataStart = 8 + 25 + 8;  // signature, IHDR, IDAT's length and name
  struct Case {
    const char* name;
    Bytes bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"empty", {}, "not a PNG file (it is empty)"},
      {"another format", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0}, "not a PNG file"},
      {"a signature mangled by a text transfer", {137, 'P', 'N', 'G', '\n', 26, '\n', 0, 0, 0, 0, 0, 0},
       "not a PNG file"},
      {"cut inside the signature", Bytes(good.begin(), good.begin() + 5),
       "the PNG is damaged: the file ends inside its signature"},
      {"cut inside the image data", Bytes(good.begin(), good.begin() + dataStart + 10),
       "the PNG is damaged: the file ends inside its IDAT chunk"},
      {"cut before IEND", Bytes(good.begin(), good.end() - 12),
       "the PNG is damaged: the file ends before its IEND chunk"},
      {"cut inside a chunk's length", Bytes(good.begin(), good.end() - 9),
       "the PNG is damaged: the file ends inside a chunk's header"},
      {"a changed byte of image data",
       [&good] {
         Bytes b = good;
         b[dataStart + 8] ^= 0x10;
         return b;
       }(),
       "the PNG is damaged: the checksum of its IDAT chunk is wrong"},
      {"a header with a wrong checksum", Broken([](Chunks* c) { (*c)[0].wrongChecksum = true; }),
       "the PNG is damaged: the checksum of its IHDR chunk is wrong"},
      {"IEND with a wrong checksum", Broken([](Chunks* c) { c->back().wrongChecksum = true; }),
       "the PNG is damaged: the checksum of its IEND chunk is wrong"},
      {"no header first", Broken([](Chunks* c) { std::swap((*c)[0], (*c)[1]); }),
       "the PNG is damaged: it does not begin with its header (IHDR)"},
      {"a short header", Broken([](Chunks* c) { (*c)[0].data.pop_back(); }),
       "the PNG is damaged: its header (IHDR) has the wrong length"},
      {"no pixels", Broken([](Chunks* c) { (*c)[0].data = Header(0, 2, 8, kRgb, false); }),
       "the PNG is damaged: its header gives the image no pixels"},
      {"a width past 2^31 - 1", Broken([](Chunks* c) { (*c)[0].data = Header(0x80000000u, 2, 8, kRgb, false); }),
       "the PNG is damaged: its header gives a size of 2147483648 × 2"},
      {"RGB of 4 bits", Broken([](Chunks* c) { (*c)[0].data = Header(3, 2, 4, kRgb, false); }),
       "the PNG is damaged: its header gives colour type 2 with 4 bits, which PNG does not have"},
      {"colour type 5", Broken([](Chunks* c) { (*c)[0].data = Header(3, 2, 8, 5, false); }),
       "the PNG is damaged: its header gives colour type 5 with 8 bits, which PNG does not have"},
      {"unknown compression", Broken([](Chunks* c) { (*c)[0].data[10] = 1; }),
       "the PNG is damaged: its header names an unknown compression method"},
      {"unknown filter method", Broken([](Chunks* c) { (*c)[0].data[11] = 64; }),
       "the PNG is damaged: its header names an unknown filter method"},
      {"unknown interlace", Broken([](Chunks* c) { (*c)[0].data[12] = 2; }),
       "the PNG is damaged: its header names an unknown interlace method"},
      {"two headers", Broken([](Chunks* c) { c->insert(c->begin() + 1, (*c)[0]); }),
       "the PNG is damaged: it has two headers (IHDR)"},
      {"a chunk name that is no name", Broken([](Chunks* c) { c->insert(c->begin() + 1, {"a1b2", {}}); }),
       "the PNG is damaged: a chunk has an invalid name"},
      {"an unknown critical chunk", Broken([](Chunks* c) { c->insert(c->begin() + 1, {"ABCD", {}}); }),
       "the PNG needs a kind of chunk this program does not know (ABCD)"},
      {"image data split by another chunk",
       Broken([](Chunks* c) { c->insert(c->end() - 1, {{"tEXt", {'a', 0}}, {"IDAT", {}}}); }),
       "the PNG is damaged: its image data (IDAT) is split by other chunks"},
      {"no image data", Broken([](Chunks* c) { c->erase(c->begin() + 1); }),
       "the PNG is damaged: it has no image data (IDAT)"},
      {"a palette image without a palette",
       Assemble(ChunksOf({2, 1, 8, kPalette, {0, 0}})),
       "the PNG is damaged: it has no palette (PLTE) before its image data"},
      {"a palette only after the image data",
       [] {
         Chunks c = ChunksOf({2, 1, 8, kPalette, {0, 0}});
         c.insert(c.end() - 1, {"PLTE", {1, 2, 3}});
         return Assemble(c);
       }(),
       "the PNG is damaged: it has no palette (PLTE) before its image data"},
      {"two palettes", Assemble([] {
         Chunks c = ChunksOf({2, 1, 8, kPalette, {0, 0}}, false, {1, 2, 3});
         c.insert(c.begin() + 1, {"PLTE", {1, 2, 3}});
         return c;
       }()),
       "the PNG is damaged: it has two palettes (PLTE)"},
      {"a palette of 4 bytes", Assemble(ChunksOf({2, 1, 8, kPalette, {0, 0}}, false, {1, 2, 3, 4})),
       "the PNG is damaged: its palette (PLTE) has 4 bytes, not 1 to 256 colours"},
      {"a chunk claiming 2^31 bytes and more",
       [&good] {
         Bytes b = good;
         b[33] = 0x80;  // IDAT's length, 31 bytes before
         return b;
       }(),
       "the PNG is damaged: its IDAT chunk claims 2147483679 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaFrame frame{1, 1, {1, 2, 3, 4}};
    EXPECT_EQ(ReadPng(c.bytes.data(), c.bytes.size(), &frame), c.problem);
    // A refusal leaves the frame as it was.
    EXPECT_EQ(frame.width, 1u);
    EXPECT_EQ(frame.rgba, (Bytes{1, 2, 3, 4}));
  }
}

// Image data that is broken behind right checksums: only decompressing
// finds it, and the decoder's words follow the reader's own.
TEST(PngReader, RefusesBrokenImageDataFoundWhileDecoding) {
  const Image image{3, 2, 8, kRgb, std::vector<uint16_t>(18, 7)};
  const Bytes rows = RawRows(image, false);
  struct Case {
    const char* name;
    Bytes idat;
  };
  const Bytes whole = Zlib(rows);
  const Case cases[] = {
      {"one row of two", Zlib(Bytes(rows.begin(), rows.begin() + rows.size() / 2))},
      {"the stream cut short", Bytes(whole.begin(), whole.begin() + whole.size() - 8)},
      {"a row filter PNG does not have", Zlib(RawRows(image, false, 5))},
      {"a deflate block of a kind that does not exist", [&whole] {
         Bytes b = whole;
         b[2] = 0x07;  // last block, type 3
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks chunks = ChunksOf(image);
    chunks[IndexOf(chunks, "IDAT")].data = c.idat;
    const Read read = ReadBytes(Assemble(chunks));
    EXPECT_EQ(read.problem.rfind("the PNG is damaged: ", 0), 0u) << read.problem;
    EXPECT_GT(read.problem.size(), std::string("the PNG is damaged: ").size());
  }
}

// ---- Limits ---------------------------------------------------------------------

// A file whose header claims `width` x `height`, with image data for one row
// at most: the header alone must settle the refusal.
Bytes Claiming(uint32_t width, uint32_t height) {
  Chunks chunks = ChunksOf({1, 1, 8, kGrey, {0}});
  chunks[0].data = Header(width, height, 8, kGrey, false);
  return Assemble(chunks);
}

TEST(PngReader, RefusesImagesOverTheLimitsFromTheHeader) {
  EXPECT_EQ(ReadBytes(Claiming(70000, 10)).problem, "the image is 70000 × 10 pixels, larger than 65535 a side");
  EXPECT_EQ(ReadBytes(Claiming(10, 70000)).problem, "the image is 10 × 70000 pixels, larger than 65535 a side");
  EXPECT_EQ(ReadBytes(Claiming(40000, 40000)).problem, "the image would take 6.0 GiB as RGBA, over the 1 GiB limit");
  EXPECT_EQ(ReadBytes(Claiming(65535, 65535)).problem,
            "the image would take 16.0 GiB as RGBA, over the 1 GiB limit");
  EXPECT_EQ(ReadBytes(Claiming(16384, 16385)).problem,
            "the image would take 1073807360 bytes as RGBA, over the 1073741824-byte limit");

  // A caller's own limits, at and past each edge.
  const PngLimits small{4, 64};
  EXPECT_EQ(ReadBytes(Claiming(5, 1), small).problem, "the image is 5 × 1 pixels, larger than 4 a side");
  EXPECT_EQ(ReadBytes(Claiming(4, 5), small).problem, "the image is 4 × 5 pixels, larger than 4 a side");
  EXPECT_EQ(ReadBytes(Claiming(2, 3), PngLimits{4, 20}).problem,
            "the image would take 24 bytes as RGBA, over the 20-byte limit");
  const Image fits{4, 4, 8, kGrey, std::vector<uint16_t>(16, 9)};
  const Read read = ReadBytes(Assemble(ChunksOf(fits)), small);
  EXPECT_EQ(read.problem, "");
  Bytes expected;
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {9, 9, 9, 255});
  EXPECT_EQ(read.frame.rgba, expected);
}

// ---- Through the project's writer ------------------------------------------------

class VectorRows : public RgbaRows {
 public:
  VectorRows(uint32_t width, uint32_t height, const Bytes& rgba) : width_(width), height_(height), rgba_(rgba) {}
  uint32_t Width() const override { return width_; }
  uint32_t Height() const override { return height_; }
  void ReadRow(uint32_t y, uint8_t* rgba) override {
    std::copy_n(rgba_.begin() + std::size_t{y} * width_ * 4, std::size_t{width_} * 4, rgba);
  }

 private:
  uint32_t width_, height_;
  Bytes rgba_;
};

// The platform's own encoder compresses and filters as it likes; the reader
// gives back exactly the RGBA written, transparent pixels' colours too.
TEST(PngReader, ReadsBackWhatTheWriterWrote) {
  const uint32_t width = 37, height = 23;
  Bytes rgba;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      rgba.insert(rgba.end(), {uint8_t(x * 7), uint8_t(y * 11), uint8_t((x ^ y) * 5), uint8_t(x * y % 256)});
  VectorRows rows(width, height, rgba);
  Bytes file;
  ASSERT_EQ(WritePng(rows, [&file](const uint8_t* bytes, std::size_t count) {
              file.insert(file.end(), bytes, bytes + count);
              return true;
            }),
            "");
  EXPECT_EQ(Pixels(file, width, height), rgba);
}

#ifdef _WIN32
// The reader starts COM for itself when the thread has none, and gives it
// back; a thread with COM in either apartment kind keeps it as it was.
TEST(PngReader, LeavesTheThreadsComAsItWas) {
  const Bytes file = Assemble(ChunksOf(kSmallRgb));
  EXPECT_EQ(Pixels(file, 2, 1), kSmallRgbPixels);
  // No COM left behind: starting it now is the first start.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  EXPECT_EQ(hr, S_OK);
  if (SUCCEEDED(hr)) CoUninitialize();

  for (DWORD kind : {DWORD{COINIT_APARTMENTTHREADED}, DWORD{COINIT_MULTITHREADED}}) {
    SCOPED_TRACE(kind == COINIT_APARTMENTTHREADED ? "single-threaded apartment" : "multithreaded");
    ASSERT_EQ(CoInitializeEx(nullptr, kind), S_OK);
    EXPECT_EQ(Pixels(file, 2, 1), kSmallRgbPixels);
    // Still started once, in the same kind.
    EXPECT_EQ(CoInitializeEx(nullptr, kind), S_FALSE);
    CoUninitialize();
    CoUninitialize();
  }
}
#endif

}  // namespace
}  // namespace tamsorel
