// What the thumbnail provider's tests share on every lane: a byte source
// that tallies what is asked of it and can fail half way, a canvas in plain
// memory, and the picture the provider must give, worked out from the
// frame's stored values (own size) or through the scaler (shrunk).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "expected_bgra.h"
#include "frame_encoder.h"
#include "image/frame_reader.h"
#include "image/rgba.h"
#include "sprite/byte_source.h"
#include "thumbnail_provider/fitted_thumbnail.h"

namespace tamsorel::test {

struct ReadTally {
  uint64_t requested = 0;  // bytes asked for
  uint64_t farthest = 0;   // the end of the farthest read
  uint64_t reads = 0;
};

// Bytes in memory; every read is tallied, and reads that would pass
// `failAt` fail (with the bytes before it delivered).
class TallySource final : public ByteSource {
 public:
  TallySource(const std::vector<uint8_t>& bytes, ReadTally* tally, uint64_t failAt = UINT64_MAX)
      : bytes_(bytes), tally_(tally), failAt_(failAt) {}
  bool ReadAt(uint64_t offset, uint8_t* target, uint32_t count, uint32_t* obtained) override {
    ++tally_->reads;
    tally_->requested += count;
    tally_->farthest = std::max<uint64_t>(tally_->farthest, offset + count);
    uint64_t end = std::min<uint64_t>(offset + count, bytes_.size());
    const bool fails = offset + count > failAt_;
    if (fails) end = std::min<uint64_t>(end, failAt_);
    const uint32_t n = end > offset ? static_cast<uint32_t>(end - offset) : 0;
    if (n > 0) std::memcpy(target, bytes_.data() + offset, n);
    *obtained = n;
    return !fails;
  }
  uint64_t Size() const override { return bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
  ReadTally* tally_;
  uint64_t failAt_;
};

class MemoryCanvas final : public ThumbnailCanvas {
 public:
  uint8_t* Allocate(uint32_t width, uint32_t height, std::size_t stride) override {
    ++allocations;
    this->width = width;
    this->height = height;
    pixels.assign(stride * height, 0xA5);  // a value the provider never leaves behind
    return pixels.data();
  }
  int allocations = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Frame 1 of `spec` as BGRA at its own size, pixel by pixel.
inline std::vector<uint8_t> OwnSizeBgra(SpriteKind kind, const FrameSpec& spec) {
  std::vector<uint8_t> out;
  for (uint16_t value : spec.pixels) {
    const std::vector<uint8_t> bgra = ExpectedBgra(kind, value);
    out.insert(out.end(), bgra.begin(), bgra.end());
  }
  return out;
}

// Frame 1 of the sprite in `bytes` shrunk to `size` by the scaler, as BGRA.
inline std::vector<uint8_t> ScaledBgra(const std::vector<uint8_t>& bytes, NameSays name, Extent size) {
  Verdict verdict;
  auto reader = FrameReader::Open(std::make_unique<MemorySource>(bytes.data(), bytes.size()), name, {}, &verdict);
  if (!reader) return {};
  Status status = Status::kOk;
  const StoredFrame* stored = reader->Stored(0, &status);
  if (stored == nullptr) return {};
  FrameRgbaRows rows(ViewOf(*stored));
  ScaledRows scaled(rows, size);
  std::vector<uint8_t> out = ReadAllRows(scaled);
  for (std::size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return out;
}

}  // namespace tamsorel::test
