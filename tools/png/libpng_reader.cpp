// PNG decoding with libpng: the chunks the scan chose are fed from memory,
// libpng decompresses and unfilters them with no transformation asked for,
// and each row of stored samples (each pass's reduced row of an interlaced
// image) goes through the shared expansion straight into its place in the
// RGBA frame.  Memory: the frame and one row.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "png/png_layout.h"
#include "png/png_reader.h"

namespace tamsorel {

namespace {

// State the libpng callbacks reach: where the next bytes come from, and
// what went wrong.  The callbacks run inside libpng's C frames, which its
// error path leaves by longjmp: they only copy into fixed storage and set
// flags, and never allocate.
struct PngInput {
  const uint8_t* file = nullptr;
  const PngLayout* layout = nullptr;
  std::size_t range = 0;   // index into layout->decoderInput
  std::size_t offset = 0;  // bytes of that range already given
  bool failed = false;               // libpng reported an error
  bool allocationFailed = false;     // an allocation libpng asked for failed
  char message[160] = {};            // libpng's first error message, cut to fit
};

void ReadBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  const auto& ranges = in->layout->decoderInput;
  while (length > 0) {
    // The input ends with IEND, which libpng does not read past; the scan
    // vouches for everything before it.
    if (in->range == ranges.size()) png_error(png, "the file ends early");
    const PngByteRange& range = ranges[in->range];
    const std::size_t count = std::min<std::size_t>(length, range.length - in->offset);
    std::memcpy(data, in->file + range.offset + in->offset, count);
    data += count;
    length -= count;
    in->offset += count;
    if (in->offset == range.length) {
      ++in->range;
      in->offset = 0;
    }
  }
}

// libpng reports errors by calling this and then jumping back to the
// setjmp in Decode; its first message is kept for the caller.
void OnError(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  if (!in->failed) {
    in->failed = true;
    const char* text = message ? message : "unknown error";
    std::size_t n = 0;
    for (; n + 1 < sizeof in->message && text[n] != '\0'; ++n) in->message[n] = text[n];
    in->message[n] = '\0';
  }
  png_longjmp(png, 1);
}

// libpng's allocations (its rows, zlib's state) go through these, so that
// running out of memory is known as such, whatever libpng's message says.
png_voidp Allocate(png_structp png, png_alloc_size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) static_cast<PngInput*>(png_get_mem_ptr(png))->allocationFailed = true;
  return block;
}

void Release(png_structp, png_voidp block) { std::free(block); }

// Warnings are about what the scan already decided (or what does not
// change the pixels): nothing to tell the user.
void OnWarning(png_structp, png_const_charp) {}

// Owns the libpng read and info structures.
class PngReadStruct {
 public:
  explicit PngReadStruct(PngInput* input)
      : png_(png_create_read_struct_2(PNG_LIBPNG_VER_STRING, input, OnError, OnWarning, input, Allocate, Release)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~PngReadStruct() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngReadStruct(const PngReadStruct&) = delete;
  PngReadStruct& operator=(const PngReadStruct&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

// Every libpng call that can fail.  Nothing with a destructor lives in this
// frame after setjmp, so the jump back from OnError skips no clean-up; the
// row buffer, the frame and the libpng structures belong to the caller.
bool Decode(png_structp png, png_infop info, const PngLayout& layout, const PngLimits& limits, uint8_t* row,
            uint8_t* rgba) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, png_get_io_ptr(png), ReadBytes);
  png_set_user_limits(png, limits.maxSide, limits.maxSide);
  // Only IHDR, PLTE, IDAT and IEND reach libpng (every other chunk stays
  // out of its input), so no chunk can make it allocate more than a
  // palette, and there is no cache of ancillary chunks to bound.  libpng
  // takes the larger of this limit and its own estimate for an IDAT chunk:
  // at the most a chunk can be, it reads every IDAT chunk the scan
  // accepted, as the WIC decoder does.
  png_set_chunk_malloc_max(png, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(png, 1);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != layout.width || png_get_image_height(png, info) != layout.height ||
      png_get_bit_depth(png, info) != layout.bitDepth || png_get_color_type(png, info) != layout.colourType)
    png_error(png, "libpng reads another header");

  // Without interlace handling libpng gives an interlaced image's passes
  // one after another as reduced images, leaving out empty passes.
  const int passes = layout.interlaced ? 7 : 1;
  const std::size_t stride = std::size_t{layout.width} * 4;
  for (int pass = 0; pass < passes; ++pass) {
    uint32_t columns = layout.width, rows = layout.height, x0 = 0, y0 = 0, xShift = 0, yShift = 0;
    if (layout.interlaced) {
      columns = PNG_PASS_COLS(layout.width, pass);
      rows = PNG_PASS_ROWS(layout.height, pass);
      x0 = PNG_PASS_START_COL(pass);
      y0 = PNG_PASS_START_ROW(pass);
      xShift = PNG_PASS_COL_SHIFT(pass);
      yShift = PNG_PASS_ROW_SHIFT(pass);
    }
    if (columns == 0 || rows == 0) continue;
    for (uint32_t r = 0; r < rows; ++r) {
      png_read_row(png, row, nullptr);
      const std::size_t y = y0 + (std::size_t{r} << yShift);
      ExpandPngRow(layout, row, columns, rgba + y * stride + std::size_t{x0} * 4, 1u << xShift);
    }
  }
  return true;
}

}  // namespace

PngResult DecodePng(const uint8_t* bytes, std::size_t size, RgbaFrame* out, const PngLimits& limits) {
  try {
    PngLayout layout;
    PngResult scan = ScanPng(bytes, size, limits, &layout);
    if (!scan.ok()) return scan;

    const uint64_t rgbaBytes = uint64_t{layout.width} * layout.height * 4;
    RgbaFrame frame;
    std::vector<uint8_t> row;
    try {
      frame.rgba.resize(static_cast<std::size_t>(rgbaBytes));
      row.resize(layout.RowBytes(layout.width));
    } catch (const std::bad_alloc&) {
      return {PngStatus::kOutOfMemory, "out of memory for the image (" + PngBytesText(rgbaBytes) + " as RGBA)"};
    }
    frame.width = layout.width;
    frame.height = layout.height;

    PngInput input;
    input.file = bytes;
    input.layout = &layout;
    PngReadStruct reader(&input);
    if (!reader.png() || !reader.info()) return {PngStatus::kOutOfMemory, "out of memory for the PNG decoder"};
    // The read pointer set here is the one Decode's png_set_read_fn keeps.
    png_set_read_fn(reader.png(), &input, ReadBytes);
    if (!Decode(reader.png(), reader.info(), layout, limits, row.data(), frame.rgba.data())) {
      if (input.allocationFailed) return {PngStatus::kOutOfMemory, "out of memory for the PNG decoder"};
      // libpng's words, in the sentence's case ("Not enough image data").
      std::string detail = input.message;
      if (detail.size() > 1 && detail[0] >= 'A' && detail[0] <= 'Z' && detail[1] >= 'a' && detail[1] <= 'z')
        detail[0] = static_cast<char>(detail[0] - 'A' + 'a');
      return {PngStatus::kDamaged, "the PNG is damaged: " + detail};
    }
    *out = std::move(frame);
    return {};
  } catch (const std::bad_alloc&) {
    return {PngStatus::kOutOfMemory, "out of memory for the PNG"};
  }
}

}  // namespace tamsorel
