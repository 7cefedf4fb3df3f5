// libFuzzer target for reading PNG images.  Any bytes: either a refusal
// (a status with words, leaving the output untouched), or an image within
// the limits whose RGBA holds exactly width x height pixels.  The limits are
// small so that a header claiming a large image is refused before memory is
// taken.  The header check alone, given the first bytes or the whole file,
// agrees with the full read: it refuses what the full read refuses at the
// header, with the same status and words, and gives the size it reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_require.h"
#include "png/png_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using tamsorel::fuzz::Require;
  using tamsorel::PngStatus;
  constexpr tamsorel::PngLimits kLimits{1024, uint64_t{4} << 20};
  tamsorel::RgbaFrame frame{7, 9, {1, 2, 3}};
  const tamsorel::PngResult result = tamsorel::DecodePng(data, size, &frame, kLimits);

  tamsorel::PngSize fromHead{1, 1}, fromWhole{1, 1};
  const std::size_t head = std::min(size, tamsorel::kPngHeadBytes);
  const tamsorel::PngResult headResult = tamsorel::ReadPngSize(data, head, size, kLimits, &fromHead);
  const tamsorel::PngResult wholeResult = tamsorel::ReadPngSize(data, size, size, kLimits, &fromWhole);
  Require(wholeResult.status != PngStatus::kNeedMore, "the whole file always answers");
  Require(headResult.status == PngStatus::kNeedMore ||
              (headResult.status == wholeResult.status && headResult.words == wholeResult.words),
          "the head answers as the whole file does, or not at all");
  if (!wholeResult.ok()) {
    Require(result.status == wholeResult.status && result.words == wholeResult.words,
            "a header refused alone is refused the same by the full read");
  } else {
    Require(fromWhole.width >= 1 && fromWhole.height >= 1 && fromWhole.width <= kLimits.maxSide &&
                fromWhole.height <= kLimits.maxSide,
            "the header's size is within the limits");
    if (headResult.ok()) Require(fromHead.width == fromWhole.width && fromHead.height == fromWhole.height, "one size");
  }

  if (!result.ok()) {
    Require(result.status != PngStatus::kNeedMore && !result.words.empty(), "a refusal has a status and words");
    Require(frame.width == 7 && frame.height == 9 && frame.rgba.size() == 3, "a refusal leaves the output as it was");
    return 0;
  }
  Require(result.words.empty(), "success has no words");
  Require(wholeResult.ok() && frame.width == fromWhole.width && frame.height == fromWhole.height,
          "the image has the header's size");
  Require(frame.width >= 1 && frame.height >= 1 && frame.width <= kLimits.maxSide && frame.height <= kLimits.maxSide,
          "the image's sides are within the limits");
  Require(frame.rgba.size() == std::size_t{frame.width} * frame.height * 4, "four bytes a pixel");
  Require(frame.rgba.size() <= kLimits.maxRgbaBytes, "the RGBA is within the limit");
  return 0;
}
