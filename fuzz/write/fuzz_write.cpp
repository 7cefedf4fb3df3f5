// libFuzzer target for writing sprites.  Input: a selector byte, then data.
//   bit 7 clear: the data is RGBA frames (a width byte, a height byte, then
//     the pixels, repeated); they are quantised for the kind and format the
//     selector names, written, and read back: the pixels read are the
//     quantised ones, and writing them again gives the same bytes.
//   bit 7 set: the data is a file of the kind the selector names; every
//     frame that reads back regular is written again and read back the same.
// Bit 3 of the selector chooses whether the first write gives the writer
// whole frames or rows one at a time (the second write does the other):
// both give the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_require.h"
#include "sprite/byte_source.h"
#include "sprite/sprite.h"
#include "write/sprite_writer.h"

namespace {

using tamsorel::PixelFormat;
using tamsorel::SpriteKind;
using tamsorel::StoredFrame;
using tamsorel::fuzz::Require;

constexpr std::size_t kPixelBudget = 1 << 16;

std::vector<StoredFrame> ReadAll(const std::vector<uint8_t>& bytes, bool spr, bool regularOnly) {
  tamsorel::MemorySource source(bytes.data(), bytes.size());
  std::string problem;
  std::vector<StoredFrame> frames;
  std::unique_ptr<tamsorel::Sprite> sprite = tamsorel::Sprite::Open(
      source, spr ? tamsorel::NameSays::kSpr : tamsorel::NameSays::kSprite16, &problem);
  if (!sprite) return frames;
  std::size_t budget = kPixelBudget;
  for (uint32_t i = 0; i < sprite->HeldFrames() && i < 64; ++i) {
    const tamsorel::FrameInfo& info = sprite->Frame(i);
    const std::size_t pixels = std::size_t{info.width} * info.height;
    if (pixels == 0 || pixels > budget || !tamsorel::Readable(info)) continue;
    budget -= pixels;
    StoredFrame stored;
    if (!sprite->DecodeFrame(i, &stored).empty()) continue;
    if (regularOnly && !stored.irregular.empty()) continue;
    stored.irregular.clear();
    frames.push_back(std::move(stored));
  }
  return frames;
}

bool SameFrames(const std::vector<StoredFrame>& a, const std::vector<StoredFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].width != b[i].width || a[i].height != b[i].height || a[i].pixels != b[i].pixels) return false;
  return true;
}

// `frames` through the writer: whole frames, or row by row.
bool Write(const std::vector<StoredFrame>& frames, SpriteKind kind, PixelFormat format, bool rows,
           std::vector<uint8_t>* out) {
  tamsorel::WriteResult result;
  if (!rows) return tamsorel::WriteSprite(frames, kind, format, out, &result);
  out->clear();
  tamsorel::MemorySink sink(out);
  tamsorel::SpriteWriter writer(kind, format, &sink);
  std::vector<tamsorel::FrameSize> sizes;
  for (const StoredFrame& f : frames) sizes.push_back({f.width, f.height});
  writer.Begin(sizes);
  for (const StoredFrame& f : frames)
    for (uint32_t y = 0; y < f.height && writer.result().ok(); ++y) writer.AddRow(&f.pixels[y * f.RowBytes()]);
  if (!writer.Finish().ok()) return false;
  Require(writer.Size() == out->size(), "the writer's size is the file's");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const SpriteKind kind = (selector & 3) == 0 ? SpriteKind::kSpr : (selector & 3) == 1 ? SpriteKind::kS16
                                                                                      : SpriteKind::kC16;
  const PixelFormat format =
      kind == SpriteKind::kSpr ? PixelFormat::kIndexed8 : (selector & 4) ? PixelFormat::kRgb565 : PixelFormat::kRgb555;
  const bool spr = kind == SpriteKind::kSpr;
  const bool rows = (selector & 8) != 0;
  std::vector<StoredFrame> frames;
  std::vector<uint8_t> bytes;

  if (selector & 0x80) {
    frames = ReadAll(std::vector<uint8_t>(data + 1, data + size), spr, true);
    if (frames.empty()) return 0;
    // Values are written as they are: any 16-bit value fits either format.
    if (!Write(frames, kind, format, rows, &bytes)) return 0;
  } else {
    std::size_t at = 1, budget = kPixelBudget;
    uint64_t nudged = 0;
    while (at + 2 <= size && frames.size() < 16) {
      const uint32_t width = data[at] % 17 + 1, height = data[at + 1] % 17 + 1;
      at += 2;
      const std::size_t pixels = std::size_t{width} * height;
      if (pixels > budget) break;
      budget -= pixels;
      tamsorel::RgbaFrame rgba{width, height, std::vector<uint8_t>(pixels * 4, 0)};
      for (std::size_t b = 0; b < rgba.rgba.size() && at < size; ++b) rgba.rgba[b] = data[at++];
      frames.push_back(tamsorel::QuantiseFrame(rgba, format, &nudged));
    }
    if (frames.empty()) return 0;
    Require(Write(frames, kind, format, rows, &bytes), "quantised frames refused");
  }
  const std::vector<StoredFrame> back = ReadAll(bytes, spr, false);
  Require(SameFrames(back, frames), "frames written do not read back the same");
  std::vector<uint8_t> again;
  Require(Write(back, kind, format, !rows, &again), "frames read back refused");
  Require(again == bytes, "the same frames gave other bytes");
  return 0;
}
