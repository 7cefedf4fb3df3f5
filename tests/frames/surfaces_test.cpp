// Odd files through every portable surface: the frame reader (the WIC
// decoder, the image plug-ins and the tools read through it, by name and
// nameless), Details and the thumbnail.  One verdict, the same readable
// frames and the same pixels everywhere; the thumbnail differs only where
// first_frame.h says it does.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "frame_encoder.h"
#include "image/frame_reader.h"
#include "image/rgba.h"
#include "platform/portable_platform.h"
#include "sprite/first_frame.h"
#include "sprite/sprite_details.h"

namespace tamsorel {
namespace {

using test::EncodeFrames;
using test::FrameSpec;
using test::frame_encoder_detail::Patch32;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

const FrameSpec kA{3, 2, {0xF800, 0, 0x07E0, 0x001F, 0xFFFF, 0x1234}};
const FrameSpec kB{2, 2, {0x8410, 0x0001, 0, 0xFFFF}};
const FrameSpec kIndexed{2, 2, {1, 0, 200, 255}};

// The file under the name given, as each surface sees it.
struct Seen {
  Status verdict = Status::kNotSprite;
  SpriteKind kind = SpriteKind::kSpr;
  std::vector<uint32_t> readable;
  std::vector<std::vector<uint8_t>> rgba;  // each readable frame, RGBA
};

Seen ThroughTheReader(const std::vector<uint8_t>& bytes, NameSays name) {
  Seen seen;
  Verdict verdict;
  std::unique_ptr<FrameReader> reader =
      FrameReader::Open(std::make_unique<MemorySource>(bytes.data(), bytes.size()), name, {}, &verdict);
  seen.verdict = verdict.status;
  if (!reader) return seen;
  seen.kind = reader->Kind();
  seen.readable = reader->ReadableIndices();
  for (uint32_t i : seen.readable) {
    const FrameInfo& f = reader->Frame(i);
    std::vector<uint8_t> rgba(std::size_t{f.width} * f.height * 4);
    EXPECT_EQ(reader->ReadFrame(i, Channels::kRgba, rgba.data(), std::size_t{f.width} * 4), Status::kOk);
    seen.rgba.push_back(rgba);
  }
  return seen;
}

// The thumbnail's pixels as RGBA; empty when it makes none.
std::vector<uint8_t> Thumbnail(const std::vector<uint8_t>& bytes, const char16_t* name) {
  MemoryDecodePlatform platform;
  platform.AddFile(name, bytes);
  std::array<uint8_t, kHeaderBufferSize> header{};
  BitmapHandle bitmap = nullptr;
  FirstFrame first;
  if (DecodeFirstFrame(platform, name, header.data(), &bitmap, &first) != S_OK) return {};
  FrameRgbaRows rows(ViewOf(first));
  std::vector<uint8_t> rgba = ReadAllRows(rows);
  platform.DeleteBitmap(bitmap);
  return rgba;
}

TEST(Surfaces, OddFilesGetOneVerdictTheSameFramesAndTheSamePixels) {
  // Frame 1 empty, frame 2 a sound 2 x 2 frame, named x.s16.
  const std::vector<uint8_t> emptyFirst = Bytes({0x01, 0, 0, 0, 0x02, 0, 0x16, 0, 0, 0, 0, 0, 0, 0, 0x16, 0, 0, 0,
                                                 0x02, 0, 0x02, 0, 0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8});
  std::vector<uint8_t> insideHeader = EncodeFrames(SpriteKind::kS16, 1, {kA, kB}).bytes;
  Patch32(insideHeader, 6, 4);
  test::EncodedSprite c16 = EncodeFrames(SpriteKind::kC16, 1, {kA, kB});
  std::vector<uint8_t> insideLineTable = c16.bytes;
  Patch32(insideLineTable, c16.entryAt[0], static_cast<uint32_t>(c16.tableAt[0]));
  std::vector<uint8_t> unknownFlags = EncodeFrames(SpriteKind::kS16, 1, {kA, kB}).bytes;
  unknownFlags[0] |= 0x10;
  const std::vector<uint8_t> spr = EncodeFrames(SpriteKind::kSpr, 0, {kIndexed, kIndexed}).bytes;
  const std::vector<uint8_t> s16 = EncodeFrames(SpriteKind::kS16, 1, {kA, kB}).bytes;
  const std::vector<uint8_t> cutInFrame2(s16.begin(), s16.end() - 3);
  const std::vector<uint8_t> c16CutInFrame2(c16.bytes.begin(), c16.bytes.end() - 3);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char16_t* name;
    Status verdict;
    std::vector<uint32_t> readable;
    bool thumbnail;  // whether the thumbnail shows frame 1
    // Nameless, the bytes sniffed: read as the name reads them, or as the
    // SPR they may be (16-bit bytes that do not look like it).
    bool namelessSame;
  } const cases[] = {
      {"empty frame 1", emptyFirst, u"x.s16", Status::kOk, {1}, false, true},
      {"frame 1 inside the header", insideHeader, u"x.s16", Status::kOk, {1}, true, false},
      {"C16 frame 1 inside its line table", insideLineTable, u"x.c16", Status::kOk, {1}, true, false},
      {"unknown flag bits", unknownFlags, u"x.s16", Status::kOk, {0, 1}, true, false},
      {"an SPR named .s16", spr, u"x.s16", Status::kNotSprite, {}, false, false},
      {"SPR under its name", spr, u"x.spr", Status::kOk, {0, 1}, true, true},
      {"S16 cut in frame 2", cutInFrame2, u"x.s16", Status::kOk, {0, 1}, true, true},
      {"C16 cut in frame 2", c16CutInFrame2, u"x.c16", Status::kOk, {0, 1}, true, true},
      {"S16 under a name without an extension", s16, u"sprite", Status::kOk, {0, 1}, true, true},
      {"SPR under a name without an extension", spr, u"sprite", Status::kNotSprite, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NameSays name = KindOfName(std::u16string_view(c.name));
    const Verdict judged = Judge(c.bytes.data(), c.bytes.size(), c.bytes.size(), name);
    ASSERT_EQ(judged.status, c.verdict);

    // The reader (WIC, plug-ins, tools).
    const Seen named = ThroughTheReader(c.bytes, name);
    ASSERT_EQ(named.verdict, c.verdict);
    EXPECT_EQ(named.readable, c.readable);

    // Details: the same verdict and kind, counts from the same directory.
    MemorySource source(c.bytes.data(), c.bytes.size());
    SpriteDetails details;
    Verdict detailsVerdict;
    const bool hasDetails = ReadSpriteDetails(source, name, &details, &detailsVerdict);
    EXPECT_EQ(hasDetails, c.verdict == Status::kOk);
    if (hasDetails) {
      EXPECT_EQ(details.kind, named.kind);
    }

    // The thumbnail: frame 1's pixels, the reader's where it reads frame 1.
    const std::vector<uint8_t> thumbnail = Thumbnail(c.bytes, c.name);
    EXPECT_EQ(!thumbnail.empty(), c.thumbnail);
    if (!thumbnail.empty() && !named.readable.empty() && named.readable[0] == 0) {
      EXPECT_EQ(thumbnail, named.rgba[0]);
    }

    // Nameless: sniffed by the same rules, and then read the same way.
    const Seen nameless = ThroughTheReader(c.bytes, NameSays::kNothing);
    if (c.namelessSame) {
      ASSERT_EQ(nameless.verdict, c.verdict);
      EXPECT_EQ(nameless.kind, named.kind);
      EXPECT_EQ(nameless.readable, named.readable);
      EXPECT_EQ(nameless.rgba, named.rgba);
    } else if (nameless.verdict == Status::kOk) {
      EXPECT_EQ(nameless.kind, SpriteKind::kSpr);
    }
  }
}

TEST(Surfaces, TheEmptyFirstFrameFileShowsItsSecondFrame) {
  const std::vector<uint8_t> bytes = Bytes({0x01, 0, 0, 0, 0x02, 0, 0x16, 0, 0, 0, 0, 0, 0, 0, 0x16, 0, 0, 0,
                                            0x02, 0, 0x02, 0, 0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8, 0x00, 0xF8});
  const Seen seen = ThroughTheReader(bytes, NameSays::kSprite16);
  ASSERT_EQ(seen.rgba.size(), 1u);
  EXPECT_EQ(seen.kind, SpriteKind::kS16);
  const std::vector<uint8_t> red = {255, 0, 0, 255};
  for (std::size_t p = 0; p < 4; ++p)
    EXPECT_EQ(std::vector<uint8_t>(seen.rgba[0].begin() + 4 * p, seen.rgba[0].begin() + 4 * p + 4), red) << p;
}

}  // namespace
}  // namespace tamsorel
