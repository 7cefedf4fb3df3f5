// The one frame reader: whole frames and rectangles as BGRA and RGBA with
// straight alpha, and every refusal, on files made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_encoder.h"
#include "expected_bgra.h"
#include "image/frame_reader.h"

namespace tamsorel {
namespace {

using test::EncodeFrames;
using test::ExpectedBgra;
using test::FrameSpec;

// Opens the bytes with the SPR name hint when `spr` is set, else the 16-bit hint, and with default
// options. A failed open is recorded as a test failure carrying the verdict's reason, but the null
// result is still returned, so callers stop with ASSERT_TRUE.
std::unique_ptr<FrameReader> OpenBytes(const std::vector<uint8_t>& bytes, bool spr) {
  Verdict verdict;
  auto frames = FrameReader::Open(std::make_unique<MemorySource>(bytes.data(), bytes.size()),
                                  spr ? NameSays::kSpr : NameSays::kSprite16, {}, &verdict);
  EXPECT_TRUE(frames) << verdict.reason;
  return frames;
}

// `size` is passed apart from `buffer`, so a test can claim a buffer shorter than the memory it
// really points at. Channel order defaults to BGRA.
Status Copy(FrameReader& frames, uint32_t index, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t stride,
            std::size_t size, uint8_t* buffer, Channels channels = Channels::kBgra) {
  return frames.Read(index, PixelRect{x, y, w, h}, PixelTarget{buffer, stride, size, channels});
}

// kSmall is 3 wide and 2 high. kWide keeps every value below 256, so it also fits SPR's one-byte
// pixels.
const FrameSpec kSmall{3, 2, {0xF800, 0, 0x07E0, 0x001F, 0xFFFF, 0x1234}};
const FrameSpec kWide{5, 1, {1, 2, 3, 0, 250}};

TEST(FrameReader, WholeFramesAndRectanglesAreStraightBgraOrRgba) {
  const FrameSpec tall{2, 3, {0x001F, 0, 0, 0x07E0, 0xF800, 0xFFFF}};
  struct Case {
    SpriteKind kind;
    std::vector<FrameSpec> frames;
  } const cases[] = {
      {SpriteKind::kS16, {kSmall, tall}},
      {SpriteKind::kC16, {kSmall, tall}},
      {SpriteKind::kSpr, {kWide, FrameSpec{1, 2, {0, 7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KindName(c.kind));
    const std::vector<uint8_t> bytes = EncodeFrames(c.kind, 1, c.frames).bytes;
    std::unique_ptr<FrameReader> frames = OpenBytes(bytes, c.kind == SpriteKind::kSpr);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->HeldFrames(), c.frames.size());
    for (uint32_t i = 0; i < frames->HeldFrames(); ++i) {
      const FrameSpec& spec = c.frames[i];
      ASSERT_EQ(frames->Frame(i).width, spec.width);
      ASSERT_EQ(frames->Frame(i).height, spec.height);
      // Every rectangle of the frame, into a buffer with two bytes of
      // padding a row that must stay untouched.
      for (uint32_t y = 0; y < spec.height; ++y)
        for (uint32_t x = 0; x < spec.width; ++x)
          for (uint32_t h = 1; y + h <= spec.height; ++h)
            for (uint32_t w = 1; x + w <= spec.width; ++w) {
              // Each row gets two spare bytes, and the 0xCD fill marks bytes the reader must not
              // touch. For example, w = 3 gives stride 14, with bytes 12 and 13 of each row as
              // padding.
              const uint32_t stride = w * 4 + 2;
              std::vector<uint8_t> buffer(stride * h, 0xCD), rgba(stride * h, 0xCD);
              // The same rectangle is read twice, so the RGBA copy can be checked against the BGRA
              // one with red and blue swapped.
              ASSERT_EQ(Copy(*frames, i, x, y, w, h, stride, buffer.size(), buffer.data()), Status::kOk);
              ASSERT_EQ(Copy(*frames, i, x, y, w, h, stride, rgba.size(), rgba.data(), Channels::kRgba), Status::kOk);
              for (uint32_t row = 0; row < h; ++row) {
                for (uint32_t column = 0; column < w; ++column) {
                  // spec.pixels is row-major. In kSmall (width 3), the pixel at x = 1, y = 1 is
                  // index 1 * 3 + 1 = 4, which is 0xFFFF.
                  const uint16_t value = spec.pixels[(y + row) * spec.width + x + column];
                  const uint8_t* got = &buffer[row * stride + column * 4];
                  const std::vector<uint8_t> bgra = ExpectedBgra(c.kind, value);
                  ASSERT_EQ(std::vector<uint8_t>(got, got + 4), bgra)
                      << "frame " << i << " pixel " << x + column << "," << y + row;
                  const uint8_t* red = &rgba[row * stride + column * 4];
                  // RGBA is BGRA's bytes 2, 1 and 0, with alpha kept last.
                  ASSERT_EQ(std::vector<uint8_t>(red, red + 4), (std::vector<uint8_t>{bgra[2], bgra[1], bgra[0], bgra[3]}));
                }
                // Checks the two bytes just past the w * 4 written bytes of each row.
                EXPECT_EQ(buffer[row * stride + w * 4], 0xCD) << "padding written";
                EXPECT_EQ(buffer[row * stride + w * 4 + 1], 0xCD) << "padding written";
              }
            }
    }
  }
}

// A whole frame decoded in the caller's memory (no frame kept) gives the
// pixels a kept frame gives, for every kind and both channel orders, with a
// tight stride and a padded one, regular and cut-off frames alike.
TEST(FrameReader, WholeFramesDecodedInPlaceMatchKeptFrames) {
  // An odd width with 15 values, mixing channel values, small numbers, zero, and 0x8000 with only
  // the top bit set.
  const FrameSpec odd{5, 3, {0xF800, 0, 0x07E0, 0x001F, 0xFFFF, 1, 2, 3, 0, 5, 6, 7, 8, 9, 0x8000}};
  const FrameSpec one{1, 1, {0x1234}};
  for (const SpriteKind kind : {SpriteKind::kSpr, SpriteKind::kS16, SpriteKind::kC16}) {
    SCOPED_TRACE(KindName(kind));
    FrameSpec wide = odd;
    // SPR holds one byte per pixel, so the values are cut to their low byte to stay encodable for
    // that kind.
    if (kind == SpriteKind::kSpr)
      for (uint16_t& v : wide.pixels) v &= 0xFF;
    std::vector<uint8_t> bytes = EncodeFrames(kind, 1, {wide, one, wide}).bytes;
    // Only the last encoded frame loses bytes. The loop still expects all three indices to read
    // with kOk.
    bytes.resize(bytes.size() - 3);  // frame 3 cut off by the end of the file
    std::unique_ptr<FrameReader> kept = OpenBytes(bytes, kind == SpriteKind::kSpr);
    // A separate reader on the same bytes, so ReadFrame's results do not depend on any earlier
    // rectangle reads made through `kept`.
    std::unique_ptr<FrameReader> inPlace = OpenBytes(bytes, kind == SpriteKind::kSpr);
    ASSERT_TRUE(kept && inPlace);
    for (uint32_t i = 0; i < 3; ++i) {
      const FrameInfo& f = kept->Frame(i);
      for (const Channels channels : {Channels::kRgba, Channels::kBgra}) {
        for (const std::size_t pad : {std::size_t{0}, std::size_t{6}}) {
          // With width 5, the stride is 20 when tight and 26 when padded.
          const std::size_t stride = std::size_t{f.width} * 4 + pad;
          std::vector<uint8_t> expected(stride * f.height, 0xCD), got(stride * f.height, 0xCD);
          ASSERT_EQ(Copy(*kept, i, 0, 0, f.width, f.height, static_cast<uint32_t>(stride), expected.size(),
                         expected.data(), channels),
                    Status::kOk);
          // ReadFrame gets a stride but no buffer size. Both buffers here hold stride * height
          // bytes.
          ASSERT_EQ(inPlace->ReadFrame(i, channels, got.data(), stride), Status::kOk);
          for (uint32_t y = 0; y < f.height; ++y) {
            EXPECT_TRUE(std::equal(got.begin() + stride * y, got.begin() + stride * y + f.width * 4,
                                   expected.begin() + stride * y))
                << "frame " << i + 1 << " row " << y << " pad " << pad;
            // With pad 0 this loop runs no times. Otherwise every byte from width * 4 up to the
            // stride must still be 0xCD.
            for (std::size_t b = f.width * 4; b < stride; ++b)
              EXPECT_EQ(got[stride * y + b], 0xCD) << "frame " << i + 1 << " row " << y << ": padding written";
          }
        }
      }
    }
  }
}

TEST(FrameReader, RefusalsWriteNothing) {
  test::EncodedSprite encoded = EncodeFrames(SpriteKind::kS16, 1, {kSmall, kSmall});
  // Frame 2's pixels start beyond the end of the file: damaged.
  test::frame_encoder_detail::Patch32(encoded.bytes, encoded.entryAt[1], 0x7FFFFFF0);
  std::unique_ptr<FrameReader> frames = OpenBytes(encoded.bytes, false);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->HeldFrames(), 2u);
  EXPECT_EQ(frames->Check(0), Status::kOk);
  EXPECT_EQ(frames->Check(1), Status::kDamaged);
  // Only index 0 is listed, because Check(1) reports damage.
  EXPECT_EQ(frames->ReadableIndices(), std::vector<uint32_t>{0});
  // Frame 0 is kSmall, 3 by 2, so a row takes 12 bytes. A stride-13 read of two rows needs 13 + 12
  // = 25 bytes, so 24 is refused. Starting at x = 1 with w = 3 reaches column 4, past the right
  // edge. A stride of 11 is less than one row.
  struct Case {
    const char* what;
    uint32_t index, x, y, w, h, stride, size;
    Status expected;
  } const cases[] = {
      {"a rectangle past the right edge", 0, 1, 0, 3, 1, 12, 64, Status::kBadRequest},
      {"a rectangle past the bottom", 0, 0, 1, 1, 2, 12, 64, Status::kBadRequest},
      {"a stride shorter than a row", 0, 0, 0, 3, 2, 11, 64, Status::kBadRequest},
      {"a buffer one byte short", 0, 0, 0, 3, 2, 13, 13 + 12 - 1, Status::kBufferTooSmall},
      {"a damaged frame", 1, 0, 0, 1, 1, 4, 64, Status::kDamaged},
      {"no such frame", 2, 0, 0, 1, 1, 4, 64, Status::kNoFrame},
  };
  for (const Case& c : cases) {
    // A fresh 64-byte buffer for each case. It must stay all 0xCD even when the claimed size is
    // smaller than 64.
    std::vector<uint8_t> buffer(64, 0xCD);
    EXPECT_EQ(Copy(*frames, c.index, c.x, c.y, c.w, c.h, c.stride, c.size, buffer.data()), c.expected) << c.what;
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xCD)) << c.what << ": nothing written";
  }
  // Exactly 25 bytes succeed, showing that padding is needed only between rows.
  std::vector<uint8_t> exact(13 + 12);
  EXPECT_EQ(Copy(*frames, 0, 0, 0, 3, 2, 13, exact.size(), exact.data()), Status::kOk)
      << "the last row needs no padding";
}

}  // namespace
}  // namespace tamsorel
