// libFuzzer target for the thumbnail provider's path through the stream
// seam.  Input: a selector byte (bits 0-1: the name says SPR, 16-bit or
// nothing; bits 2-4: cx from 1 to 1024; bits 5-7: where a read fails, if
// anywhere), then the stream's bytes.  Checks: a picture only with status
// kOk, of the size FitWithin gives for frame 1 and never larger than cx or
// frame 1; every byte of it written (none of the canvas's fill left); a
// failed read never gives a picture; no read of more than the stream's
// bytes once, frame 1's bytes and the read buffer's read-ahead (one fill
// a line at most) delivered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_require.h"
#include "sprite/read_buffer.h"
#include "thumbnail_provider/fitted_thumbnail.h"

namespace {

using tamsorel::Status;
using tamsorel::fuzz::Require;

// A frame 1 of at most this many pixels is made; larger ones are refused by
// the limit below, so every input stays quick.
constexpr uint64_t kFramePixelBytes = uint64_t{256} << 10;

class Source final : public tamsorel::ByteSource {
 public:
  Source(const uint8_t* bytes, std::size_t size, uint64_t failAt, bool* failed, uint64_t* delivered)
      : bytes_(bytes), size_(size), failAt_(failAt), failed_(failed), delivered_(delivered) {}
  bool ReadAt(uint64_t offset, uint8_t* target, uint32_t count, uint32_t* obtained) override {
    uint64_t end = std::min<uint64_t>(offset + count, size_);
    const bool fails = offset + count > failAt_;
    if (fails) end = std::min<uint64_t>(end, failAt_);
    const uint32_t n = end > offset ? static_cast<uint32_t>(end - offset) : 0;
    if (n > 0) std::memcpy(target, bytes_ + offset, n);
    *obtained = n;
    *delivered_ += n;
    if (fails) *failed_ = true;
    return !fails;
  }
  uint64_t Size() const override { return size_; }

 private:
  const uint8_t* bytes_;
  std::size_t size_;
  uint64_t failAt_;
  bool* failed_;
  uint64_t* delivered_;
};

// Memory filled with `fill`: a byte the picture leaves unwritten keeps it.
class Canvas final : public tamsorel::ThumbnailCanvas {
 public:
  explicit Canvas(uint8_t fill) : fill_(fill) {}
  uint8_t* Allocate(uint32_t width, uint32_t height, std::size_t stride) override {
    Require(allocations++ == 0, "the canvas is asked twice");
    Require(stride == std::size_t{width} * 4, "a stride other than the width's");
    this->width = width;
    this->height = height;
    pixels.assign(stride * height, fill_);
    return pixels.data();
  }
  int allocations = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;

 private:
  uint8_t fill_;
};

tamsorel::FittedThumbnail Run(const uint8_t* file, std::size_t size, tamsorel::NameSays name, uint32_t cx,
                              uint64_t failAt, Canvas* canvas, bool* failed, uint64_t* delivered) {
  tamsorel::SpriteLimits limits;
  limits.framePixelBytes = kFramePixelBytes;
  return tamsorel::MakeFittedThumbnail(std::make_unique<Source>(file, size, failAt, failed, delivered), name, cx,
                                       limits, *canvas);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t* file = data + 1;
  const std::size_t fileSize = size - 1;
  const tamsorel::NameSays name = (selector & 3) == 0   ? tamsorel::NameSays::kSpr
                                  : (selector & 3) == 1 ? tamsorel::NameSays::kSprite16
                                                        : tamsorel::NameSays::kNothing;
  static const uint32_t kSizes[] = {1, 16, 32, 96, 256, 3, 1024, 7};
  const uint32_t cx = kSizes[(selector >> 2) & 7];
  const uint32_t failStep = selector >> 5;
  const uint64_t failAt = failStep == 0 ? UINT64_MAX : fileSize * failStep / 8;

  // Twice, with canvases filled differently: the pictures must agree, so
  // no byte of the canvas is left as it was.
  Canvas first(0x00), second(0xFF);
  bool failedFirst = false, failedSecond = false;
  uint64_t delivered = 0, ignored = 0;
  const tamsorel::FittedThumbnail made =
      Run(file, fileSize, name, cx, failAt, &first, &failedFirst, &delivered);
  const tamsorel::FittedThumbnail again =
      Run(file, fileSize, name, cx, failAt, &second, &failedSecond, &ignored);
  Require(made.status == again.status, "the same input gives another status");
  if (made.status != Status::kOk) {
    Require(!made.why.empty(), "a refusal without a reason");
    return 0;
  }
  Require(!failedFirst, "a picture from a stream whose read failed");
  Require(first.allocations == 1, "a picture without its canvas");
  const tamsorel::Extent fitted = tamsorel::FitWithin(made.frameWidth, made.frameHeight, cx);
  Require(first.width == fitted.width && first.height == fitted.height, "not the size FitWithin gives");
  Require(first.width <= cx && first.height <= cx, "larger than cx");
  Require(first.width <= made.frameWidth && first.height <= made.frameHeight, "enlarged");
  Require(first.width >= 1 && first.height >= 1, "a side of 0 pixels");
  Require(first.pixels == second.pixels, "a byte of the picture left unwritten");
  // Bytes delivered: the stream once, plus frame 1's pixels read again
  // through the buffer's read-ahead: a fill after a seek starts at 1 KiB
  // and doubles, and every C16 line may seek (lines may point anywhere), so
  // at most one such fill a line on top.  Reads past the end cost nothing
  // and are not counted.
  Require(delivered <= 3 * uint64_t{fileSize} + 4096 + uint64_t{made.frameHeight} * tamsorel::ReadBuffer::kSeekFill,
          "more read than the stream's bytes allow");
  return 0;
}
