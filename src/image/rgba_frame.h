// A whole image as RGBA in memory: what a PNG file decodes to, and what the
// writer's pixel rules take in.  Header only.
#pragma once

#include <cstdint>
#include <vector>

namespace tamsorel {

// width x height pixels, row by row, 4 bytes each (red, green, blue, alpha;
// straight alpha).
struct RgbaFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

}  // namespace tamsorel
