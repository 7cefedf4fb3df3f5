// libFuzzer target for reading PNG images.  Any bytes: either a refusal in
// words, leaving the output untouched, or an image within the limits whose
// RGBA holds exactly width x height pixels.  The limits are small so that
// a header claiming a large image is refused before memory is taken.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_require.h"
#include "png/png_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using tamsorel::fuzz::Require;
  constexpr tamsorel::PngLimits kLimits{1024, uint64_t{4} << 20};
  tamsorel::RgbaFrame frame{7, 9, {1, 2, 3}};
  const std::string problem = tamsorel::ReadPng(data, size, &frame, kLimits);
  if (!problem.empty()) {
    Require(frame.width == 7 && frame.height == 9 && frame.rgba.size() == 3, "a refusal leaves the output as it was");
    return 0;
  }
  Require(frame.width >= 1 && frame.height >= 1 && frame.width <= kLimits.maxSide && frame.height <= kLimits.maxSide,
          "the image's sides are within the limits");
  Require(frame.rgba.size() == std::size_t{frame.width} * frame.height * 4, "four bytes a pixel");
  Require(frame.rgba.size() <= kLimits.maxRgbaBytes, "the RGBA is within the limit");
  return 0;
}
