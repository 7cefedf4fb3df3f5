// The probe: what the first bytes of a file tell, and when they are too few
// to tell.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sprite/sprite_probe.h"
#include "sprite_encoder.h"

namespace tamsorel {
namespace {

using Result = SpriteProbe::Result;

// Widens each int literal to a byte by truncating cast, so header fields can be written as plain
// little-endian byte lists such as 0xFF, 0xFF for a count of 65535.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Cut cases reuse a full array but pass a smaller size, so one table checks how many bytes the
// probe asks for: 5 bytes of a 16-bit header ask for 6, 13 bytes ask for 14 (6 header plus an
// 8-byte entry), and an SPR with 2 of 10 bytes asks for 10.
TEST(Probe, AnswersFromTheHeaderAndFirstEntryOrSaysHowManyBytesItNeeds) {
  // 16-bit header (flags, count) and one entry: offset 0x20, 3 x 2.
  const std::vector<uint8_t> c16565 = Bytes({3, 0, 0, 0, 7, 0, 0x20, 0, 0, 0, 3, 0, 2, 0});
  // Flags 0 with count 1 are expected to give S16 with 5-5-5 pixels, where flags 3 above give C16
  // with 5-6-5.
  const std::vector<uint8_t> s16555 = Bytes({0, 0, 0, 0, 1, 0, 0x20, 0, 0, 0, 3, 0, 2, 0});
  // SPR has a 2-byte count (0xFFFF, so 65535 claimed frames) and then the entry at byte 2: offset
  // 0x0A, width 5, height 4.
  const std::vector<uint8_t> spr = Bytes({0xFF, 0xFF, 0x0A, 0, 0, 0, 5, 0, 4, 0});
  // Rows that are not kSprite fill only the leading fields; the rest are value-initialised and
  // only read when the result calls for them.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::size_t size;  // of the bytes given
    // whole means the bytes given are the entire file, so a short input is final: 6 header bytes
    // make a sprite without an entry, and 5 make no sprite at all.
    bool spr, whole;
    Result result;
    std::size_t needed;
    SpriteKind kind;
    PixelFormat format;
    uint32_t claimed;
    bool entry;
  } cases[] = {
      {"C16 5-6-5", c16565, 14, false, false, Result::kSprite, 0, SpriteKind::kC16, PixelFormat::kRgb565, 7, true},
      {"S16 5-5-5", s16555, 14, false, false, Result::kSprite, 0, SpriteKind::kS16, PixelFormat::kRgb555, 1, true},
      {"SPR", spr, 10, true, false, Result::kSprite, 0, SpriteKind::kSpr, PixelFormat::kIndexed8, 65535, true},
      {"16-bit header cut", c16565, 5, false, false, Result::kNeedMore, 6},
      {"16-bit entry cut", c16565, 13, false, false, Result::kNeedMore, 14},
      {"SPR entry cut", spr, 2, true, false, Result::kNeedMore, 10},
      {"nothing yet", spr, 0, true, false, Result::kNeedMore, 2},
      {"whole file without entry", c16565, 6, false, true, Result::kSprite, 0, SpriteKind::kC16,
       PixelFormat::kRgb565, 7, false},
      {"whole file too short", c16565, 5, false, true, Result::kNotSprite},
      {"no frames, known early", Bytes({2, 0, 0, 0, 0, 0}), 6, false, false, Result::kNotSprite},
      {"SPR no frames", Bytes({0, 0}), 2, true, true, Result::kNotSprite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SpriteProbe p = ProbeSprite(c.bytes.data(), c.size, c.spr, c.whole);
    // ASSERT stops the case here, because the fields checked below only hold for the expected
    // result.
    ASSERT_EQ(p.result, c.result);
    if (c.result == Result::kNeedMore) EXPECT_EQ(p.bytesNeeded, c.needed);
    // Every rejection must carry a non-empty problem text.
    if (c.result == Result::kNotSprite) EXPECT_STRNE(p.problem, "");
    if (c.result != Result::kSprite) continue;
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.claimedFrames, c.claimed);
    // The header is the 2-byte count for SPR and the 4-byte flags plus 2-byte count for 16-bit
    // files.
    EXPECT_EQ(p.headerBytes, c.spr ? 2u : 6u);
    // ASSERT because firstEntry means nothing unless hasFirstEntry is set.
    ASSERT_EQ(p.hasFirstEntry, c.entry);
    if (c.entry) {
      EXPECT_EQ(p.firstEntry.offset, c.spr ? 0x0Au : 0x20u);
      EXPECT_EQ(p.firstEntry.width, c.spr ? 5u : 3u);
      EXPECT_EQ(p.firstEntry.height, c.spr ? 4u : 2u);
    }
  }
}

// Each prefix gets its own vector, so any read beyond its size falls outside that vector's
// storage.
TEST(Probe, NeverReadsPastTheBytesGiven) {
  // Every prefix of a file, given in memory that ends exactly there.
  const std::vector<uint8_t> file = Bytes({3, 0, 0, 0, 1, 0, 0x20, 0, 0, 0, 3, 0, 2, 0});
  // Runs from the empty prefix to the full 14 bytes, the inclusive bound covering the complete
  // file.
  for (std::size_t size = 0; size <= file.size(); ++size) {
    const std::vector<uint8_t> prefix(file.begin(), file.begin() + size);
    for (bool whole : {false, true}) {
      const SpriteProbe p = ProbeSprite(prefix.data(), prefix.size(), false, whole);
      // Only a prefix that is not the whole file and is shorter than kProbeBytes asks for more; a
      // whole prefix of any length gets a final answer.
      EXPECT_EQ(p.result == Result::kNeedMore, !whole && size < kProbeBytes) << size;
    }
  }
}

// What hosts that choose a reader by content accept under a sprite's name.
TEST(Probe, LooksLikeSpriteOnlyForPlausibleFirstFrames) {
  using test::EncodeC16;
  using test::EncodeS16;
  using test::EncodeSpr;
  using test::PatchLe16;
  using test::PatchLe32;
  const test::Bytes s16 = EncodeS16(1, 3, 2, {1, 2, 3, 4, 5, 6});
  const test::Bytes c16 = EncodeC16(3, 3, 2, {1, 2, 3, 4, 5, 6});
  const test::Bytes spr = EncodeSpr(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 2);
  // Each variant copies a valid encoding and patches one field, so each failing case differs from
  // a passing file in one respect.
  test::Bytes flags4 = s16, noWidth = s16, noFrames = s16, insideHeader = s16, insideLineTable = c16,
              pastEnd = s16, sprTooManyEntries = spr, sprPixelsPastEnd = spr;
  PatchLe32(flags4, test::kS16FlagsAt, 4);
  PatchLe16(noWidth, test::kS16EntryAt + 4, 0);
  PatchLe16(noFrames, test::kS16FrameCountAt, 0);
  // An offset of 4 points into the header, where no pixels can lie.
  PatchLe32(insideHeader, test::kS16EntryAt, 4);
  PatchLe32(insideLineTable, test::kS16EntryAt, test::kS16LineOffsetsAt);  // the table's 4 bytes follow the entry
  // An offset equal to the file size leaves no bytes for pixels; this is refused only when the
  // length is known.
  PatchLe32(pastEnd, test::kS16EntryAt, static_cast<uint32_t>(s16.size()));
  // A count of 200 makes the SPR directory longer than the file.
  PatchLe16(sprTooManyEntries, 0, 200);
  // Pixels starting 4 bytes before the end cannot hold frame 1's pixels.
  PatchLe32(sprPixelsPastEnd, test::kSprEntryAt, static_cast<uint32_t>(spr.size() - 4));
  // A PNG signature and start of a header chunk must be refused under either name.
  const test::Bytes png = Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0});
  constexpr uint64_t kUnknown = kUnknownFileSize;
  struct Case {
    const char* what;
    test::Bytes bytes;
    bool spr;
    bool sizeKnown;
    bool expected;
  } const cases[] = {
      {"S16", s16, false, true, true},
      {"S16, length unknown", s16, false, false, true},
      {"C16", c16, false, true, true},
      {"flags beyond those a writer sets", flags4, false, true, false},
      {"frame 1 without width", noWidth, false, true, false},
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
  // Passing kUnknown for the length lets a 16-bit file pass where its offset is at the end, while
  // an SPR of unknown length is refused.
  for (const Case& c : cases)
    EXPECT_EQ(LooksLikeSprite(c.bytes.data(), c.bytes.size(), c.sizeKnown ? c.bytes.size() : kUnknown, c.spr),
              c.expected)
        << c.what;
}

}  // namespace
}  // namespace tamsorel
