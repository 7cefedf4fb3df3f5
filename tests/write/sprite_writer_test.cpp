// Writing sprites: the pixel rules (palette nearest and ties, the half-alpha
// threshold, opaque black, 5-6-5 and 5-5-5 rounding), the layout (runs split
// at 32767, one-pixel and odd-width frames, frames of different sizes, the
// same bytes as the tests' own encoder however the rows reach the sink),
// the refusals as statuses, and round trips through the reading core.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "frame_encoder.h"
#include "image/rgba.h"
#include "sprite/byte_source.h"
#include "sprite/palette.h"
#include "sprite/sprite.h"
#include "write/sprite_writer.h"

namespace tamsorel {
namespace {

// A frame as stored from its values: palette indices (kIndexed8) or 16-bit
// values.
StoredFrame Frame(uint32_t width, uint32_t height, PixelFormat format, const std::vector<uint16_t>& values) {
  StoredFrame f;
  f.width = width;
  f.height = height;
  f.format = format;
  for (uint16_t v : values) {
    f.pixels.push_back(static_cast<uint8_t>(v));
    if (format != PixelFormat::kIndexed8) f.pixels.push_back(static_cast<uint8_t>(v >> 8));
  }
  return f;
}

std::vector<uint16_t> Values(const StoredFrame& f) {
  std::vector<uint16_t> values;
  for (std::size_t p = 0; p < std::size_t{f.width} * f.height; ++p)
    values.push_back(f.format == PixelFormat::kIndexed8 ? f.pixels[p] : LoadLe16(&f.pixels[2 * p]));
  return values;
}

// The frames the reading core decodes from `bytes`.
std::vector<StoredFrame> ReadBack(const std::vector<uint8_t>& bytes, bool spr) {
  MemorySource source(bytes.data(), bytes.size());
  std::string problem;
  std::unique_ptr<Sprite> sprite = Sprite::Open(source, spr ? NameSays::kSpr : NameSays::kSprite16, &problem);
  EXPECT_TRUE(sprite) << problem;
  std::vector<StoredFrame> frames;
  if (!sprite) return frames;
  for (uint32_t i = 0; i < sprite->HeldFrames(); ++i) {
    StoredFrame stored;
    EXPECT_EQ(sprite->DecodeFrame(i, &stored), "") << "frame " << i + 1;
    EXPECT_EQ(stored.irregular, "") << "frame " << i + 1;
    frames.push_back(stored);
  }
  return frames;
}

std::vector<uint8_t> Write(const std::vector<StoredFrame>& frames, SpriteKind kind, PixelFormat format) {
  std::vector<uint8_t> bytes;
  WriteResult result;
  EXPECT_TRUE(WriteSprite(frames, kind, format, &bytes, &result)) << result.words;
  return bytes;
}

// The same frames laid out by the tests' own encoder.
std::vector<uint8_t> Expected(const std::vector<StoredFrame>& frames, SpriteKind kind, PixelFormat format) {
  std::vector<test::FrameSpec> specs;
  for (const StoredFrame& f : frames)
    specs.push_back({static_cast<uint16_t>(f.width), static_cast<uint16_t>(f.height), Values(f)});
  return test::EncodeFrames(kind, format == PixelFormat::kRgb565 ? 1u : 0u, specs).bytes;
}

TEST(SpriteWriter, PaletteColoursGoBackToTheirLowestIndex) {
  for (uint32_t i = 1; i < 256; ++i) {
    const uint8_t* entry = &kBuiltInPalette[i * 4];
    uint32_t lowest = i;
    for (uint32_t j = 1; j < i; ++j)
      if (std::equal(entry, entry + 3, &kBuiltInPalette[j * 4])) {
        lowest = j;
        break;
      }
    EXPECT_EQ(NearestPaletteIndex(entry[2], entry[1], entry[0]), lowest) << "index " << i;
  }
  // Black is never index 0, which is transparent.
  EXPECT_NE(NearestPaletteIndex(0, 0, 0), 0);
}

// The palette search skips entries by the cell of the colour cube a colour
// lies in; what it finds must be what measuring every entry finds, ties
// included (the lowest index).  Colours on a grid through every cell, on
// both sides of the cells' edges.
TEST(SpriteWriter, PaletteSearchFindsWhatMeasuringEveryEntryFinds) {
  const auto everyEntry = [](int red, int green, int blue) {
    uint32_t best = 1, bestDistance = UINT32_MAX;
    for (uint32_t i = 1; i < 256; ++i) {
      const uint8_t* e = &kBuiltInPalette[i * 4];
      const uint32_t d = (e[2] - red) * (e[2] - red) + (e[1] - green) * (e[1] - green) + (e[0] - blue) * (e[0] - blue);
      if (d < bestDistance) best = i, bestDistance = d;
    }
    return best;
  };
  std::vector<int> levels;
  for (int v = 0; v < 256; v += 16) levels.insert(levels.end(), {v, v + 5, v + 10, v + 15});
  int mismatches = 0;
  for (int r : levels)
    for (int g : levels)
      for (int b : levels)
        if (NearestPaletteIndex(r, g, b) != everyEntry(r, g, b) && ++mismatches <= 5)
          ADD_FAILURE() << "colour " << r << "," << g << "," << b;
  EXPECT_EQ(mismatches, 0);
}

TEST(SpriteWriter, HalfAlphaThresholdAndOpaqueBlack) {
  struct Case {
    const char* what;
    uint8_t r, g, b, a;
    PixelFormat format;
    uint16_t value;
    bool nudged;
  } const cases[] = {
      {"alpha 127 is transparent", 255, 255, 255, 127, PixelFormat::kRgb565, 0, false},
      {"alpha 128 is opaque", 255, 255, 255, 128, PixelFormat::kRgb565, 0xFFFF, false},
      {"5-5-5 white", 255, 255, 255, 255, PixelFormat::kRgb555, 0x7FFF, false},
      {"opaque black, 5-6-5: green 1 is nearest", 0, 0, 0, 255, PixelFormat::kRgb565, 0x0020, true},
      {"opaque black, 5-5-5: a tie, the lowest value", 0, 0, 0, 255, PixelFormat::kRgb555, 0x0001, true},
      {"near-black red, 5-5-5", 4, 0, 0, 255, PixelFormat::kRgb555, 0x0400, true},
      {"transparent black", 0, 0, 0, 0, PixelFormat::kRgb555, 0, false},
  };
  // Each pixel alone, and all of them as one row: the row gives the same
  // values and counts the nudged pixels.
  std::vector<uint8_t> rgba565, rgba555;
  uint64_t nudged565 = 0, nudged555 = 0;
  std::vector<uint16_t> want565, want555;
  for (const Case& c : cases) {
    bool nudged = !c.nudged;
    EXPECT_EQ(Quantise16(c.r, c.g, c.b, c.a, c.format, &nudged), c.value) << c.what;
    EXPECT_EQ(nudged, c.nudged) << c.what;
    const bool is565 = c.format == PixelFormat::kRgb565;
    (is565 ? rgba565 : rgba555).insert((is565 ? rgba565 : rgba555).end(), {c.r, c.g, c.b, c.a});
    (is565 ? want565 : want555).push_back(c.value);
    (is565 ? nudged565 : nudged555) += c.nudged;
  }
  for (PixelFormat format : {PixelFormat::kRgb565, PixelFormat::kRgb555}) {
    const bool is565 = format == PixelFormat::kRgb565;
    const std::vector<uint8_t>& rgba = is565 ? rgba565 : rgba555;
    const auto width = static_cast<uint32_t>(rgba.size() / 4);
    std::vector<uint8_t> stored(2 * width);
    EXPECT_EQ(QuantiseRow(rgba.data(), width, format, stored.data()), is565 ? nudged565 : nudged555);
    EXPECT_EQ(Values(StoredFrame{width, 1, format, stored, ""}), is565 ? want565 : want555)
        << FormatName(format);
  }
  const RgbaFrame frame{2, 1, {10, 20, 30, 127, 10, 20, 30, 128}};
  uint64_t nudged = 0;
  const StoredFrame spr = QuantiseFrame(frame, PixelFormat::kIndexed8, &nudged);
  ASSERT_EQ(spr.pixels.size(), 2u) << "one byte a pixel";
  EXPECT_EQ(spr.pixels[0], 0);
  EXPECT_EQ(spr.pixels[1], NearestPaletteIndex(10, 20, 30));
  EXPECT_EQ(nudged, 0u);
}

// Every stored value, widened as reading widens it, is written back as
// itself: 5-6-5 and 5-5-5 rounding is the exact inverse.
TEST(SpriteWriter, EveryStoredValueRoundTripsThroughRgba) {
  for (PixelFormat format : {PixelFormat::kRgb565, PixelFormat::kRgb555}) {
    const uint32_t top = format == PixelFormat::kRgb565 ? 0x10000 : 0x8000;
    for (uint32_t v = 1; v < top; ++v) {
      uint8_t r, g, b;
      const bool wideGreen = format == PixelFormat::kRgb565;
      r = Widen5(v >> (wideGreen ? 11 : 10));
      g = wideGreen ? Widen6(v >> 5) : Widen5(v >> 5);
      b = Widen5(v);
      bool nudged = false;
      ASSERT_EQ(Quantise16(r, g, b, 255, format, &nudged), v) << FormatName(format) << " " << v;
      ASSERT_FALSE(nudged);
    }
  }
}

struct KindCase {
  SpriteKind kind;
  PixelFormat format;
};
const KindCase kKinds[] = {
    {SpriteKind::kSpr, PixelFormat::kIndexed8}, {SpriteKind::kS16, PixelFormat::kRgb565},
    {SpriteKind::kS16, PixelFormat::kRgb555},   {SpriteKind::kC16, PixelFormat::kRgb565},
    {SpriteKind::kC16, PixelFormat::kRgb555},
};

TEST(SpriteWriter, FramesOfEveryShapeReadBackExactlyAndLayOutAsTheEncoderDoes) {
  std::vector<uint16_t> third;
  for (uint32_t i = 0; i < 15; ++i) third.push_back(static_cast<uint16_t>(i % 4 == 0 ? 0 : 40 + i));
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " " + FormatName(c.format));
    const std::vector<StoredFrame> frames = {
        Frame(1, 1, c.format, {7}),
        Frame(3, 2, c.format, {1, 0, 2, 0, 0, 3}),
        Frame(5, 3, c.format, third),
        Frame(2, 4, c.format, {9, 9, 9, 9, 0, 0, 9, 0}),
    };
    const std::vector<uint8_t> bytes = Write(frames, c.kind, c.format);
    EXPECT_EQ(bytes, Expected(frames, c.kind, c.format));
    const std::vector<StoredFrame> back = ReadBack(bytes, c.kind == SpriteKind::kSpr);
    ASSERT_EQ(back.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(back[i].width, frames[i].width);
      EXPECT_EQ(back[i].height, frames[i].height);
      EXPECT_EQ(back[i].pixels, frames[i].pixels) << "frame " << i + 1;
    }
    EXPECT_EQ(Write(back, c.kind, c.format), bytes) << "the same frames give the same bytes";
  }
}

// A sink that keeps what it is given, counts the calls, and fails once it
// would hold more than `limit` bytes.
class CountingSink final : public SpriteSink {
 public:
  explicit CountingSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool Append(const uint8_t* bytes, std::size_t count) override {
    if (bytes_.size() + count > limit_) return false;
    ++appends;
    largest = std::max(largest, count);
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return true;
  }
  bool Overwrite(uint64_t offset, const uint8_t* bytes, std::size_t count) override {
    if (offset + count > bytes_.size()) return false;
    ++overwrites;
    std::copy(bytes, bytes + count, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::size_t appends = 0, overwrites = 0, largest = 0;

 private:
  std::size_t limit_;
  std::vector<uint8_t> bytes_;
};

// Frames larger than what the writer gathers before handing bytes on: the
// directory is written before the pixels, C16's offsets go back into it
// once the lines before them are written, and the bytes are those of the
// whole-file encoder, row by row as frame by frame.
TEST(SpriteWriter, RowsStreamIntoTheSinkAndTheDirectoryIsFilledInAfterwards) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " " + FormatName(c.format));
    std::vector<StoredFrame> frames;
    for (uint32_t n = 0; n < 3; ++n) {
      const uint32_t width = 700 + 13 * n, height = 900 - 200 * n;
      std::vector<uint16_t> values(std::size_t{width} * height);
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint16_t>((i * 2654435761u >> 9) % 7 == 0 ? 0 : 1 + (i * 40503u + n) % 250);
      frames.push_back(Frame(width, height, c.format, values));
    }
    CountingSink sink;
    SpriteWriter writer(c.kind, c.format, &sink);
    std::vector<FrameSize> sizes;
    for (const StoredFrame& f : frames) sizes.push_back({f.width, f.height});
    ASSERT_TRUE(writer.Begin(sizes).ok()) << writer.result().words;
    for (const StoredFrame& f : frames)
      for (uint32_t y = 0; y < f.height; ++y) ASSERT_TRUE(writer.AddRow(&f.pixels[y * f.RowBytes()]).ok());
    ASSERT_TRUE(writer.Finish().ok()) << writer.result().words;
    EXPECT_EQ(sink.bytes(), Expected(frames, c.kind, c.format));
    EXPECT_EQ(writer.Size(), sink.bytes().size());
    EXPECT_GT(sink.appends, 1u) << "handed on as it goes";
    EXPECT_LE(sink.largest, std::size_t{1} << 20) << "in pieces of bounded size";
    EXPECT_EQ(sink.overwrites, c.kind == SpriteKind::kC16 ? frames.size() : 0u)
        << "each C16 entry written back once, after the directory went to the sink";
  }
}

// SPR and S16 files in memory take their size at once, not by growing
// copies: a file larger than the writer gathers before handing bytes on.
TEST(SpriteWriter, MemoryForAWholeFileIsTakenOnce) {
  for (const KindCase& c : {kKinds[0], kKinds[1]}) {
    const StoredFrame frame = Frame(1500, 1000, c.format, std::vector<uint16_t>(1500 * 1000, 9));
    std::vector<uint8_t> bytes;
    WriteResult result;
    ASSERT_TRUE(WriteSprite({frame}, c.kind, c.format, &bytes, &result)) << result.words;
    EXPECT_EQ(bytes.capacity(), bytes.size()) << KindName(c.kind);
  }
}

TEST(SpriteWriter, C16RunsAreSplitAt32767Pixels) {
  // Row 1: 32768 colour pixels, then 32767 transparent ones; row 2 the other
  // way round.
  const uint32_t width = 65535;
  std::vector<uint16_t> values(2 * std::size_t{width}, 0);
  for (uint32_t x = 0; x < 32768; ++x) values[x] = 0x1234;
  for (uint32_t x = 32768; x < width; ++x) values[width + x] = 0x4321;
  const StoredFrame frame = Frame(width, 2, PixelFormat::kRgb565, values);
  const std::vector<uint8_t> bytes = Write({frame}, SpriteKind::kC16, PixelFormat::kRgb565);
  const auto tag = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8; };
  // Row 1 follows the directory (header, entry, one line offset).
  std::size_t at = 6 + 8 + 4;
  EXPECT_EQ(tag(at), (32767 << 1) | 1);
  at += 2 + 2 * 32767;
  EXPECT_EQ(tag(at), (1 << 1) | 1) << "the 32768th colour pixel in a run of its own";
  at += 2 + 2;
  EXPECT_EQ(tag(at), 32767 << 1);
  at += 2;
  EXPECT_EQ(tag(at), 0) << "the end tag";
  at += 2;
  EXPECT_EQ(tag(at), 32767 << 1) << "row 2: transparent runs split the same way";
  EXPECT_EQ(tag(at + 2), 1 << 1);
  const std::vector<StoredFrame> back = ReadBack(bytes, false);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].pixels, frame.pixels);
}

TEST(SpriteWriter, RefusalsAreStatusesAndLeaveNothing) {
  const StoredFrame pixel = Frame(1, 1, PixelFormat::kRgb565, {1});
  const StoredFrame index = Frame(1, 1, PixelFormat::kIndexed8, {1});
  struct Case {
    const char* what;
    std::vector<StoredFrame> frames;
    SpriteKind kind;
    PixelFormat format;
    WriteStatus status;
  } const cases[] = {
      {"no frames", {}, SpriteKind::kS16, PixelFormat::kRgb565, WriteStatus::kNoFrames},
      {"more than 65535 frames", std::vector<StoredFrame>(65536, index), SpriteKind::kSpr, PixelFormat::kIndexed8,
       WriteStatus::kTooManyFrames},
      {"a frame without pixels", {Frame(0, 3, PixelFormat::kRgb565, {})}, SpriteKind::kS16, PixelFormat::kRgb565,
       WriteStatus::kFrameDoesNotFit},
      {"a frame 65536 wide", {Frame(65536, 1, PixelFormat::kRgb565, {})}, SpriteKind::kS16, PixelFormat::kRgb565,
       WriteStatus::kFrameDoesNotFit},
      {"a frame over the pixel limit", {Frame(65535, 4097, PixelFormat::kRgb555, {})}, SpriteKind::kC16,
       PixelFormat::kRgb555, WriteStatus::kFrameDoesNotFit},
      {"a 16-bit kind without a 16-bit format", {pixel}, SpriteKind::kS16, PixelFormat::kIndexed8,
       WriteStatus::kFormatMismatch},
      {"SPR with a 16-bit format", {index}, SpriteKind::kSpr, PixelFormat::kRgb565, WriteStatus::kFormatMismatch},
      {"fewer pixels than the size", {Frame(2, 2, PixelFormat::kRgb565, {1, 2, 3})}, SpriteKind::kS16,
       PixelFormat::kRgb565, WriteStatus::kBadRows},
      {"16-bit pixels for SPR", {pixel}, SpriteKind::kSpr, PixelFormat::kIndexed8, WriteStatus::kBadRows},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = {1, 2, 3};
    WriteResult result;
    EXPECT_FALSE(WriteSprite(c.frames, c.kind, c.format, &bytes, &result)) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.words;
    EXPECT_FALSE(result.words.empty()) << c.what;
    EXPECT_TRUE(bytes.empty()) << c.what;
  }
}

// Rows that do not match the sizes given, and a sink that stops taking
// bytes: each is a status, and it sticks.
TEST(SpriteWriter, MisuseAndAFailingSinkStick) {
  const std::vector<FrameSize> sizes = {{2, 2}, {1, 1}};
  const uint8_t row[4] = {1, 0, 2, 0};
  {
    CountingSink sink;
    SpriteWriter writer(SpriteKind::kS16, PixelFormat::kRgb565, &sink);
    EXPECT_EQ(writer.AddRow(row).status, WriteStatus::kBadRows) << "a row before the sizes";
  }
  {
    CountingSink sink;
    SpriteWriter writer(SpriteKind::kS16, PixelFormat::kRgb565, &sink);
    ASSERT_TRUE(writer.Begin(sizes).ok());
    ASSERT_TRUE(writer.AddRow(row).ok());
    const WriteResult& early = writer.Finish();
    EXPECT_EQ(early.status, WriteStatus::kBadRows);
    EXPECT_EQ(early.frame, 0u);
    EXPECT_EQ(writer.AddRow(row).status, WriteStatus::kBadRows) << "sticks";
  }
  {
    CountingSink sink;
    SpriteWriter writer(SpriteKind::kC16, PixelFormat::kRgb565, &sink);
    ASSERT_TRUE(writer.Begin(sizes).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.AddRow(row).ok());
    EXPECT_EQ(writer.AddRow(row).status, WriteStatus::kBadRows) << "a row past the last frame";
  }
  for (const KindCase& c : kKinds) {
    // The file is larger than the sink takes: the failure shows at the
    // latest when the writer finishes, and sticks.
    CountingSink sink(100);
    SpriteWriter writer(c.kind, c.format, &sink);
    const std::vector<uint8_t> wide(2 * 300, 7);
    writer.Begin({{300, 2}});
    writer.AddRow(wide.data());
    writer.AddRow(wide.data());
    EXPECT_EQ(writer.Finish().status, WriteStatus::kSinkFailed) << KindName(c.kind);
    EXPECT_EQ(writer.Finish().status, WriteStatus::kSinkFailed) << KindName(c.kind);
  }
}

}  // namespace
}  // namespace tamsorel
