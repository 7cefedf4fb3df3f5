// Frame 1 fitted into the thumbnail cache's square, portable: sizes and
// shapes for every cx the shell asks, pixels at a frame's own size against
// its stored values, shrunk pixels against the scaler, straight alpha, the
// bytes read, refusals and hostile files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_fixtures.h"

namespace tamsorel {
namespace {

using test::EncodeFrames;
using test::FrameSpec;
using test::MemoryCanvas;
using test::PatternFrame;
using test::ReadTally;
using test::TallySource;

FittedThumbnail Fit(const std::vector<uint8_t>& bytes, NameSays name, uint32_t cx, MemoryCanvas* canvas,
                    ReadTally* tally, uint64_t failAt = UINT64_MAX, const SpriteLimits& limits = {}) {
  return MakeFittedThumbnail(std::make_unique<TallySource>(bytes, tally, failAt), name, cx, limits, *canvas);
}

NameSays NameOf(SpriteKind kind) { return kind == SpriteKind::kSpr ? NameSays::kSpr : NameSays::kSprite16; }

TEST(FittedThumbnail, OwnSizeWhenItFitsShrunkKeepingItsShapeOtherwise) {
  struct Shape {
    uint16_t width, height;
  } const shapes[] = {{40, 20}, {7, 300}, {96, 96}};
  const uint32_t sizes[] = {16, 32, 96, 256, 1024};
  for (SpriteKind kind : {SpriteKind::kSpr, SpriteKind::kS16, SpriteKind::kC16}) {
    for (const Shape& shape : shapes) {
      const bool indexed = kind == SpriteKind::kSpr;
      const FrameSpec first = PatternFrame(shape.width, shape.height, 3, indexed);
      // Later frames larger than the first: none of their bytes is read.
      const test::EncodedSprite sprite =
          EncodeFrames(kind, 1, {first, PatternFrame(120, 90, 5, indexed), PatternFrame(64, 64, 9, indexed)});
      for (const NameSays name : {NameOf(kind), NameSays::kNothing}) {
        for (uint32_t cx : sizes) {
          SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(shape.width) + "x" +
                       std::to_string(shape.height) + " cx " + std::to_string(cx) +
                       (name == NameSays::kNothing ? " nameless" : " named"));
          MemoryCanvas canvas;
          ReadTally tally;
          const FittedThumbnail made = Fit(sprite.bytes, name, cx, &canvas, &tally);
          ASSERT_EQ(made.status, Status::kOk) << made.why;
          ASSERT_EQ(canvas.allocations, 1);
          const bool fits = shape.width <= cx && shape.height <= cx;
          const uint32_t longer = std::max(canvas.width, canvas.height);
          if (fits) {
            EXPECT_EQ(canvas.width, shape.width);
            EXPECT_EQ(canvas.height, shape.height);
            EXPECT_EQ(canvas.pixels, test::OwnSizeBgra(kind, first));
          } else {
            // The longer side is cx; the shorter keeps the ratio, rounded,
            // at least 1 pixel.
            EXPECT_EQ(longer, cx);
            const double ratio = static_cast<double>(shape.width) / shape.height;
            const uint32_t shorter = std::min(canvas.width, canvas.height);
            const double exact = shape.width >= shape.height ? cx / ratio : cx * ratio;
            EXPECT_LE(std::abs(static_cast<double>(shorter) - std::max(1.0, exact)), 0.5 + 1e-9);
            EXPECT_EQ(canvas.pixels,
                      test::ScaledBgra(sprite.bytes, NameOf(kind), Extent{canvas.width, canvas.height}));
          }
          EXPECT_EQ(made.scaled, !fits);
          // The directory once and frame 1's bytes, with the read buffer's
          // read-ahead (a fill after a seek starts at 1 KiB and doubles):
          // never the whole file, whose later frames are larger.
          const uint64_t firstBytes = sprite.dataAt[1] - sprite.dataAt[0];
          EXPECT_LE(tally.requested, sprite.dataAt[0] + 2 * firstBytes + 1024);
          EXPECT_LT(tally.requested, sprite.bytes.size());
        }
      }
    }
  }
}

TEST(FittedThumbnail, AlphaIsStraightAndTransparentPixelsAreZero) {
  // One opaque white pixel beside a transparent one, shrunk to a single
  // pixel: half covered, its colour stays white (premultiplied it would be
  // grey).
  const FrameSpec pair{2, 1, {0xFFFF, 0}};
  const auto bytes = EncodeFrames(SpriteKind::kS16, 1, {pair}).bytes;
  MemoryCanvas canvas;
  ReadTally tally;
  ASSERT_EQ(Fit(bytes, NameSays::kSprite16, 1, &canvas, &tally).status, Status::kOk);
  ASSERT_EQ(canvas.pixels.size(), 4u);
  EXPECT_EQ(canvas.pixels[0], 255);
  EXPECT_EQ(canvas.pixels[1], 255);
  EXPECT_EQ(canvas.pixels[2], 255);
  EXPECT_NEAR(canvas.pixels[3], 128, 1);
  // At its own size the transparent pixel is all zeros.
  ASSERT_EQ(Fit(bytes, NameSays::kSprite16, 2, &canvas, &tally).status, Status::kOk);
  EXPECT_EQ(canvas.pixels, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 0}));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(FittedThumbnail, RefusesWhatHasNoFrameOneWithoutAPicture) {
  const FrameSpec small{4, 3, std::vector<uint16_t>(12, 0x1234)};
  test::EncodedSprite pastEnd = EncodeFrames(SpriteKind::kS16, 1, {small, small});
  test::frame_encoder_detail::Patch32(pastEnd.bytes, pastEnd.entryAt[0], 1u << 30);
  test::EncodedSprite insideDirectory = EncodeFrames(SpriteKind::kS16, 1, {small, small});
  test::frame_encoder_detail::Patch32(insideDirectory.bytes, insideDirectory.entryAt[0], 2);
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0,    0,   0,   16,  0,    0,    0,    16,   8, 2, 0, 0,  0,   0x90, 0x91, 0x68};
  const std::vector<uint8_t> noPixels = EncodeFrames(SpriteKind::kC16, 1, {FrameSpec{0, 5, {}}, small}).bytes;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NameSays says;
    uint32_t cx;
    Status expected;
  } const cases[] = {
      {"frame 1 past the end", pastEnd.bytes, NameSays::kSprite16, 96, Status::kDamaged},
      {"frame 1 inside the directory", insideDirectory.bytes, NameSays::kSprite16, 96, Status::kDamaged},
      {"frame 1 without pixels", noPixels, NameSays::kSprite16, 96, Status::kDamaged},
      {"text", Bytes("Just some words, not a sprite at all.\n"), NameSays::kSprite16, 96, Status::kNotSprite},
      {"text, nameless", Bytes("Just some words, not a sprite at all.\n"), NameSays::kNothing, 96, Status::kNotSprite},
      {"a PNG named .s16", png, NameSays::kSprite16, 96, Status::kNotSprite},
      {"empty", {}, NameSays::kSprite16, 96, Status::kNotSprite},
      {"empty, nameless", {}, NameSays::kNothing, 96, Status::kNotSprite},
      {"cx 0", EncodeFrames(SpriteKind::kS16, 1, {small}).bytes, NameSays::kSprite16, 0, Status::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCanvas canvas;
    ReadTally tally;
    const FittedThumbnail made = Fit(c.bytes, c.says, c.cx, &canvas, &tally);
    // A file that is no sprite may be refused as one of several things
    // (text can look like a 16-bit header whose frame 1 is nowhere); what
    // matters is that there is no picture and a reason.
    if (c.expected == Status::kNotSprite)
      EXPECT_NE(made.status, Status::kOk);
    else
      EXPECT_EQ(made.status, c.expected) << StatusName(made.status) << ": " << made.why;
    EXPECT_FALSE(made.why.empty());
    EXPECT_EQ(canvas.allocations, 0);
  }
}

TEST(FittedThumbnail, AStreamFailingHalfWayGivesReadFailed) {
  const test::EncodedSprite sprite =
      EncodeFrames(SpriteKind::kC16, 1, {PatternFrame(50, 40, 1, false), PatternFrame(8, 8, 2, false)});
  // Failing in the header, in the directory and in frame 1's pixels (after
  // the picture's memory was taken: it is the canvas's to give back).
  for (uint64_t failAt : {uint64_t{3}, uint64_t{sprite.entryAt[1] + 2}, uint64_t{sprite.dataAt[0] + 20}}) {
    for (uint32_t cx : {16u, 256u}) {
      SCOPED_TRACE("fails at " + std::to_string(failAt) + ", cx " + std::to_string(cx));
      MemoryCanvas canvas;
      ReadTally tally;
      const FittedThumbnail made = Fit(sprite.bytes, NameSays::kSprite16, cx, &canvas, &tally, failAt);
      EXPECT_EQ(made.status, Status::kReadFailed) << made.why;
    }
  }
}

TEST(FittedThumbnail, HostileFilesEndWithinTheCoresBounds) {
  const FrameSpec tiny{2, 2, {1, 2, 3, 4}};
  // 65535 entries sharing one frame's pixels.
  const std::vector<uint8_t> shared = test::SharedFrameS16(65535, tiny);
  // A header claiming 65535 frames over a file that holds two.
  std::vector<uint8_t> claims = EncodeFrames(SpriteKind::kS16, 1, {tiny, tiny}).bytes;
  claims[4] = 0xFF, claims[5] = 0xFF;
  // Frame 1 claiming 65535 x 65535 pixels, in each kind.
  auto huge = [&](SpriteKind kind) {
    test::EncodedSprite s = EncodeFrames(kind, 1, {tiny});
    const std::size_t sizeAt = s.entryAt[0] + 4;
    for (int i = 0; i < 4; ++i) s.bytes[sizeAt + i] = 0xFF;
    return s.bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NameSays says;
    Status expected;
  } const cases[] = {
      {"65535 shared entries", shared, NameSays::kSprite16, Status::kOk},
      // Its pixels are read as further entries, so frame 1 starts inside
      // the directory.
      {"65535 claimed, 2 held", claims, NameSays::kSprite16, Status::kDamaged},
      {"65535 x 65535 SPR", huge(SpriteKind::kSpr), NameSays::kSpr, Status::kTooLarge},
      {"65535 x 65535 S16", huge(SpriteKind::kS16), NameSays::kSprite16, Status::kTooLarge},
      // Its line table alone would pass the end of the file.
      {"65535 x 65535 C16", huge(SpriteKind::kC16), NameSays::kSprite16, Status::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCanvas canvas;
    ReadTally tally;
    const FittedThumbnail made = Fit(c.bytes, c.says, 256, &canvas, &tally);
    if (c.expected == Status::kOk) {
      EXPECT_EQ(made.status, Status::kOk) << made.why;
      EXPECT_EQ(canvas.pixels, test::OwnSizeBgra(SpriteKind::kS16, tiny));
    } else {
      EXPECT_EQ(made.status, c.expected) << StatusName(made.status) << ": " << made.why;
      EXPECT_EQ(canvas.allocations, 0);
    }
    // The directory once, frame 1's pixels and one fill of read-ahead.
    EXPECT_LE(tally.requested, c.bytes.size() + 2048);
  }
}

}  // namespace
}  // namespace tamsorel
