// The verdict: what a file's name and first bytes tell, when they are too
// few to tell, and what hosts that choose a reader by content accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sprite/verdict.h"
#include "sprite_encoder.h"

namespace tamsorel {
namespace {

constexpr NameSays kSprName = NameSays::kSpr;
constexpr NameSays k16Name = NameSays::kSprite16;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(Verdict, AnswersFromTheHeaderAndFirstEntryOrSaysHowManyBytesItNeeds) {
  // 16-bit header (flags, count) and one entry: offset 0x20, 3 x 2.
  const std::vector<uint8_t> c16565 = Bytes({3, 0, 0, 0, 7, 0, 0x20, 0, 0, 0, 3, 0, 2, 0});
  const std::vector<uint8_t> s16555 = Bytes({0, 0, 0, 0, 1, 0, 0x20, 0, 0, 0, 3, 0, 2, 0});
  const std::vector<uint8_t> spr = Bytes({0xFF, 0xFF, 0x0A, 0, 0, 0, 5, 0, 4, 0});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::size_t size;  // of the bytes given
    NameSays name;
    bool whole;
    Status result;
    std::size_t needed;
    SpriteKind kind;
    PixelFormat format;
    uint32_t claimed;
    bool entry;
  } cases[] = {
      {"C16 5-6-5", c16565, 14, k16Name, false, Status::kOk, 0, SpriteKind::kC16, PixelFormat::kRgb565, 7, true},
      {"S16 5-5-5", s16555, 14, k16Name, false, Status::kOk, 0, SpriteKind::kS16, PixelFormat::kRgb555, 1, true},
      {"SPR", spr, 10, kSprName, false, Status::kOk, 0, SpriteKind::kSpr, PixelFormat::kIndexed8, 65535, true},
      {"16-bit header cut", c16565, 5, k16Name, false, Status::kNeedMore, 6},
      {"16-bit entry cut", c16565, 13, k16Name, false, Status::kNeedMore, 14},
      {"SPR entry cut", spr, 2, kSprName, false, Status::kNeedMore, 10},
      {"nothing yet", spr, 0, kSprName, false, Status::kNeedMore, 2},
      {"whole file without entry", c16565, 6, k16Name, true, Status::kOk, 0, SpriteKind::kC16,
       PixelFormat::kRgb565, 7, false},
      {"whole file too short", c16565, 5, k16Name, true, Status::kNotSprite},
      {"no frames, known early", Bytes({2, 0, 0, 0, 0, 0}), 6, k16Name, false, Status::kNotSprite},
      {"SPR no frames", Bytes({0, 0}), 2, kSprName, true, Status::kNotSprite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict p = Judge(c.bytes.data(), c.size, c.whole ? c.size : kUnknownFileSize, c.name);
    ASSERT_EQ(p.status, c.result);
    if (c.result == Status::kNeedMore) EXPECT_EQ(p.bytesNeeded, c.needed);
    if (c.result == Status::kNotSprite) EXPECT_NE(p.reason, "");
    if (c.result != Status::kOk) continue;
    const bool spr = c.name == kSprName;
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.claimedFrames, c.claimed);
    EXPECT_EQ(p.headerBytes, spr ? 2u : 6u);
    ASSERT_EQ(p.hasFirstEntry, c.entry);
    if (c.entry) {
      EXPECT_EQ(p.firstEntry.offset, spr ? 0x0Au : 0x20u);
      EXPECT_EQ(p.firstEntry.width, spr ? 5u : 3u);
      EXPECT_EQ(p.firstEntry.height, spr ? 4u : 2u);
    }
  }
}

TEST(Verdict, NeverReadsPastTheBytesGiven) {
  // Every prefix of a file, given in memory that ends exactly there.
  const std::vector<uint8_t> file = Bytes({3, 0, 0, 0, 1, 0, 0x20, 0, 0, 0, 3, 0, 2, 0});
  for (std::size_t size = 0; size <= file.size(); ++size) {
    const std::vector<uint8_t> prefix(file.begin(), file.begin() + size);
    for (bool whole : {false, true}) {
      const Verdict p = Judge(prefix.data(), prefix.size(), whole ? size : kUnknownFileSize, k16Name);
      EXPECT_EQ(p.status == Status::kNeedMore, !whole && size < kJudgeBytes) << size;
    }
  }
}

// What hosts that choose a reader by content accept under a sprite's name,
// and what nameless bytes are sniffed as.
TEST(Verdict, PlausibleOnlyForFirstFramesThatCanBeLocated) {
  using test::EncodeC16;
  using test::EncodeS16;
  using test::EncodeSpr;
  using test::PatchLe16;
  using test::PatchLe32;
  const test::Bytes s16 = EncodeS16(1, 3, 2, {1, 2, 3, 4, 5, 6});
  const test::Bytes c16 = EncodeC16(3, 3, 2, {1, 2, 3, 4, 5, 6});
  const test::Bytes spr = EncodeSpr(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 2);
  test::Bytes flags4 = s16, noWidth = s16, noFrames = s16, insideHeader = s16, insideLineTable = c16,
              pastEnd = s16, sprTooManyEntries = spr, sprPixelsPastEnd = spr;
  PatchLe32(flags4, test::kS16FlagsAt, 4);
  PatchLe16(noWidth, test::kS16EntryAt + 4, 0);
  PatchLe16(noFrames, test::kS16FrameCountAt, 0);
  PatchLe32(insideHeader, test::kS16EntryAt, 4);
  PatchLe32(insideLineTable, test::kS16EntryAt, test::kS16LineOffsetsAt);  // the table's 4 bytes follow the entry
  PatchLe32(pastEnd, test::kS16EntryAt, static_cast<uint32_t>(s16.size()));
  PatchLe16(sprTooManyEntries, 0, 200);
  PatchLe32(sprPixelsPastEnd, test::kSprEntryAt, static_cast<uint32_t>(spr.size() - 4));
  const test::Bytes png = Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0});
  constexpr uint64_t kUnknown = kUnknownFileSize;
  struct Case {
    const char* what;
    test::Bytes bytes;
    bool spr;
    bool sizeKnown;
    bool expected;  // plausible under its name, and sniffed as its kind
  } const cases[] = {
      {"S16", s16, false, true, true},
      {"S16, length unknown", s16, false, false, true},
      {"C16", c16, false, true, true},
      {"flags beyond those a writer sets", flags4, false, true, false},
      // Frames after it may hold the picture; a 16-bit header says enough.
      {"frame 1 without width", noWidth, false, true, true},
      {"no frames", noFrames, false, true, false},
      {"frame 1's pixels inside the header", insideHeader, false, true, false},
      {"C16 frame 1's pixels inside its line table", insideLineTable, false, true, false},
      {"frame 1's pixels at the end of the file", pastEnd, false, true, false},
      {"... when the length is unknown", pastEnd, false, false, true},
      {"cut inside frame 1's entry", test::Bytes(s16.begin(), s16.begin() + 12), false, true, false},
      {"PNG under a 16-bit name", png, false, true, false},
      {"SPR", spr, true, true, true},
      {"SPR, length unknown", spr, true, false, false},
      {"SPR whose directory does not fit", sprTooManyEntries, true, true, false},
      {"SPR whose frame 1 runs past the end", sprPixelsPastEnd, true, true, false},
      {"PNG under an SPR name", png, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size = c.sizeKnown ? c.bytes.size() : kUnknown;
    const Verdict named = Judge(c.bytes.data(), c.bytes.size(), size, c.spr ? kSprName : k16Name);
    EXPECT_EQ(named.status == Status::kOk && named.plausible, c.expected);
    // Nameless: 16-bit where the bytes look like it, otherwise SPR.
    const Verdict sniffed = Judge(c.bytes.data(), c.bytes.size(), size, NameSays::kNothing);
    EXPECT_TRUE(sniffed.sniffed);
    if (c.expected) {
      ASSERT_EQ(sniffed.status, Status::kOk);
      EXPECT_TRUE(sniffed.plausible);
      EXPECT_EQ(sniffed.kind == SpriteKind::kSpr, c.spr);
    } else if (sniffed.status == Status::kOk && sniffed.plausible) {
      // Bytes that are not this kind may still look like the other.
      EXPECT_NE(sniffed.kind == SpriteKind::kSpr, c.spr);
    } else if (sniffed.status == Status::kOk) {
      EXPECT_EQ(sniffed.kind, SpriteKind::kSpr);
    }
  }
}

// A name decides the kind: the last three characters "spr" in any ASCII
// case name SPR, every other name a 16-bit file; no name, no answer.
TEST(Verdict, NameDecidesSprIgnoringAsciiCase) {
  struct Case {
    const char16_t* path;
    NameSays says;
  } cases[] = {
      {u"pic.spr", kSprName}, {u"PIC.SPR", kSprName},  {u"a.Spr", kSprName},     {u"spr", kSprName},
      {u"nodotspr", kSprName}, {u"pic.s16", k16Name},  {u"pic.c16", k16Name},    {u"pr", k16Name},
      {u"", NameSays::kNothing}, {u"pic.sprx", k16Name}, {u"pic.sp", k16Name}, {u"pic.\u0131pr", k16Name},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOfName(std::u16string_view(c.path)), c.says) << std::u16string(c.path).size();
  SpriteKind kind;
  EXPECT_TRUE(KindOfExtension("a/B.C16", &kind));
  EXPECT_EQ(kind, SpriteKind::kC16);
  EXPECT_FALSE(KindOfExtension("nodotspr", &kind));
  EXPECT_FALSE(KindOfExtension("x.png", &kind));
}

}  // namespace
}  // namespace tamsorel
