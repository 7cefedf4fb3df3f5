// The portable half of reading a PNG, shared by the libpng and the WIC
// reader: the scan of the file's chunks that decides what is read (and
// refuses what is not) before either decoder runs, and the one expansion of
// a row of stored samples to RGBA.
//
// The scan's rules:
//   - the 8-byte signature, then chunks, the first of them IHDR, up to
//     IEND; bytes after IEND are ignored;
//   - every chunk lies wholly inside the file, is at most 2^31 - 1 bytes
//     long and has a name of four ASCII letters; every critical chunk's
//     checksum is right, and so is that of a transparency chunk (tRNS)
//     used (a damaged one is ignored, as other ancillary chunks are);
//   - a valid header (sizes 1 .. 2^31 - 1, a colour type and bit depth PNG
//     has, compression, filter and interlace methods it has), then the size
//     limits, checked as soon as the header is read;
//   - a palette image has one palette (PLTE, 1 .. 256 entries) before its
//     image data; other images' palettes are suggestions and ignored;
//   - the image data (IDAT) is one run of consecutive chunks;
//   - a critical chunk other than IHDR, PLTE, IDAT and IEND is refused;
//   - the first tRNS before the image data that fits the image is used: up
//     to one alpha per palette entry (after PLTE), or one key sample per
//     channel of a grey or RGB image within its bit depth; any other is
//     ignored, as are all other ancillary chunks.
// Indices past the palette's entries are opaque black.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png/png_reader.h"

namespace tamsorel {

// PNG colour types.
enum PngColourType : uint8_t {
  kPngGrey = 0,
  kPngRgb = 2,
  kPngPalette = 3,
  kPngGreyAlpha = 4,
  kPngRgba = 6,
};

// A run of bytes of the file.
struct PngByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// What the scan found.
struct PngLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  bool interlaced = false;
  // Palette images: the colour (red, green, blue, alpha) of every possible
  // index, alpha from tRNS.
  std::array<uint8_t, 256 * 4> palette{};
  // Grey and RGB images: samples equal to the key (grey, or red, green and
  // blue) are transparent, all others opaque.
  bool hasKey = false;
  std::array<uint16_t, 3> key{};
  // What a decoder reads, in order: the signature and IHDR, PLTE (palette
  // images only), the IDAT chunks and IEND, as runs of the file's bytes.
  std::vector<PngByteRange> decoderInput;
  uint64_t decoderInputBytes = 0;

  // Samples per pixel: 1 (grey, palette), 2 (grey and alpha), 3, 4.
  uint32_t Channels() const;
  // Bytes a row of `pixels` pixels takes as the file stores it.
  std::size_t RowBytes(uint32_t pixels) const;
};

// How far the scan reads.
enum class ScanReach {
  kWholeFile,       // every chunk up to IEND
  kHeaderOfFile,    // the whole file is given; the scan stops after its header
  kHeaderOfPrefix,  // the file's first bytes are given; the scan stops after
                    // the header, with kNeedMore where the bytes end first
};

// Scans the PNG file `bytes` (`size` of them) by the rules above.  Ok with
// `*layout` filled in (up to the header only, for the header reaches), or
// why the file cannot be read, with the words DecodePng gives.
PngResult ScanPng(const uint8_t* bytes, std::size_t size, const PngLimits& limits, PngLayout* layout,
                  ScanReach reach = ScanReach::kWholeFile);

// Expands `count` pixels of one row of samples as the file stores them
// (packed most significant bits first below 8 bits, 16-bit samples
// big-endian, channels in the file's order) to RGBA with straight alpha,
// writing pixel i at rgba + i * step * 4.
void ExpandPngRow(const PngLayout& layout, const uint8_t* samples, uint32_t count, uint8_t* rgba, uint32_t step);

// "1.5 GiB", "3 MiB", "100 bytes": a number of bytes in words.
std::string PngBytesText(uint64_t bytes);

}  // namespace tamsorel
