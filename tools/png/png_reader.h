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

#include "image/rgba_frame.h"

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

// How reading a PNG ended.  Callers decide by the status; the words beside
// it are for people and are never compared.
enum class PngStatus {
  kOk,
  kNotPng,        // the bytes are no PNG file
  kDamaged,       // a PNG whose structure or image data is broken
  kTooLarge,      // over the limits the caller set (or what memory can address)
  kUnsupported,   // a PNG this program does not read (an unknown critical chunk)
  kOutOfMemory,   // memory for the image or the decoder could not be had
  kDecoderFailed, // the system's decoder is missing or failed for its own reasons
  kNeedMore,      // ReadPngSize: the bytes given end before the header does
};

struct PngResult {
  PngStatus status = PngStatus::kOk;
  std::string words;  // "" when ok; otherwise the reason for a user
  bool ok() const { return status == PngStatus::kOk; }
};

// Reads a whole PNG file held in memory as 8-bit RGBA with straight alpha:
// the first image (the default image of an animated PNG; its other frames
// are ignored).  On failure the words are those a user reads ("not a PNG
// file", "the PNG is damaged: <detail>", "the image is 70000 × 10 pixels,
// larger than 65535 a side", "the image would take 2.0 GiB as RGBA, over
// the 1 GiB limit", ...).  `*out` is only changed on success.  On Windows
// the calling thread may have COM or not, in either apartment kind: the
// reader starts COM for itself when it needs to and gives it back before
// returning.
PngResult DecodePng(const uint8_t* bytes, std::size_t size, RgbaFrame* out, const PngLimits& limits = {});

// DecodePng's words alone: "" on success.
inline std::string ReadPng(const uint8_t* bytes, std::size_t size, RgbaFrame* out, const PngLimits& limits = {}) {
  return DecodePng(bytes, size, out, limits).words;
}

// The first bytes of a PNG file that hold its signature and its header
// (IHDR), which give the image's size.
constexpr std::size_t kPngHeadBytes = 8 + 8 + 13 + 4;

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The image's size from the first bytes of a PNG file whose length is
// `fileSize`: `head` holds kPngHeadBytes of them, or the whole file when it
// is shorter.  The signature and the header (IHDR) are checked as DecodePng
// checks them, limits included, with DecodePng's result for a file it
// refuses there; nothing is decompressed.  kNeedMore when the head ends
// before the first chunk does (a file DecodePng refuses for what follows:
// its result says why).  A file that passes may still be refused by
// DecodePng for what comes after the header.
PngResult ReadPngSize(const uint8_t* head, std::size_t size, uint64_t fileSize, const PngLimits& limits,
                      PngSize* out);

}  // namespace tamsorel
