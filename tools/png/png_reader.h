// PNG decoding of a whole file held in memory to 8-bit RGBA: with libpng on
// Linux (libpng_reader.cpp), with the platform's WIC decoder on Windows
// (wic_png_reader.cpp).  Both give the same RGBA for the same file, by
// construction rather than by trusting two decoders to agree:
//   - the file's structure is checked by one portable scan (png_layout.h)
//     before either decoder runs: signature, chunk lengths and checksums,
//     the header, the palette, the size limits;
//   - each decoder gets only the chunks that make the image (IHDR, PLTE,
//     IDAT, IEND), so gamma, chromaticities, sRGB intent, ICC profiles,
//     APNG frames and the like cannot change what it gives: they are all
//     ignored, on both platforms;
//   - each decoder only decompresses, unfilters and (WIC) de-interlaces; it
//     hands over samples as the file stores them, and one portable function
//     (ExpandPngRow in png_layout.h) turns them into RGBA: palette and its
//     transparency, the colour key of grey and RGB images, widening of 1-,
//     2- and 4-bit grey by bit replication, and narrowing of 16-bit
//     samples with Narrow16 below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "write/sprite_writer.h"

namespace tamsorel {

// What an image may cost before it is refused.  Both are checked against
// the file's header before any pixel memory is taken.
struct PngLimits {
  uint32_t maxSide = 65535;                    // widest and tallest image
  uint64_t maxRgbaBytes = uint64_t{1} << 30;   // width x height x 4
};

// A 16-bit sample as the nearest 8-bit one (v / 257, rounded), the same on
// every platform.
inline uint8_t Narrow16(uint16_t v) {
  return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
}

// Reads a whole PNG file held in memory as 8-bit RGBA with straight alpha:
// the first image (the default image of an animated PNG; its other frames
// are ignored).  "" on success, else the reason in words for a user ("not
// a PNG file", "the PNG is damaged: <detail>", "the image is 70000 × 10
// pixels, larger than 65535 a side", "the image would take 2.0 GiB as
// RGBA, over the 1 GiB limit", ...).  `*out` is only changed on success.
// On Windows the calling thread may have COM or not, in either apartment
// kind: the reader starts COM for itself when it needs to and gives it
// back before returning.
std::string ReadPng(const uint8_t* bytes, std::size_t size, RgbaFrame* out, const PngLimits& limits = {});

}  // namespace tamsorel
