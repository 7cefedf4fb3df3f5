// Writing sprites: the inverse of the reading rules every surface uses, and
// the layout files in the wild hold.  Portable.
//
// Pixel rules (RGBA with straight alpha in, stored pixels out):
//   - alpha below half (0..127) is transparent: index 0 (SPR), value 0
//     (S16, and a transparent run in C16);
//   - SPR: the nearest entry of the built-in palette among indices 1..255 by
//     squared RGB distance, the lowest index on a tie;
//   - 16-bit: each channel the 5- or 6-bit value whose widened value (bit
//     replication, as reading widens) is nearest, the lower on a tie; an
//     opaque pixel that would come out 0 (transparent) is stored as the
//     nearest non-zero value instead, and counted as nudged.
// A colour that reading gives for some stored value is written back as that
// value, so stored -> RGBA -> stored is exact (for SPR up to palette entries
// of equal colour, where the lowest index is written).
//
// Layout: SPR and S16 with consecutive 8-byte entries, then each frame's
// pixels in order; C16 with each frame's entry followed by its line
// offsets, lines in order, colour and transparent runs of at most 32767
// pixels, each line ending with its end tag.  The same frames give the same
// bytes.
//
// SpriteWriter writes that layout frame by frame and row by row into a
// sink, holding up to 1 MiB of bytes not yet handed on, one encoded line and
// one frame's line offsets.  The sizes of all frames are given first, so the
// directory is written before any pixel: SPR and S16 with their offsets;
// C16's, which depend on the lengths of the lines before them, are written
// into it as each frame ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/rgba_frame.h"
#include "sprite/sprite.h"
#include "sprite/sprite_format.h"

namespace tamsorel {

// The pixel rules above, one pixel at a time.
uint8_t NearestPaletteIndex(uint8_t red, uint8_t green, uint8_t blue);
// `format` is kRgb565 or kRgb555; `*nudged` is set when an opaque pixel had
// to leave 0.
uint16_t Quantise16(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha, PixelFormat format, bool* nudged);

// One row of `width` RGBA pixels as stored pixels of `format`: one palette
// index each (kIndexed8) or two bytes each, little-endian (kRgb565,
// kRgb555), width * BytesPerPixel(format) bytes at `stored`.  Returns the
// opaque pixels nudged off 0 (none for palette indices).
uint64_t QuantiseRow(const uint8_t* rgba, uint32_t width, PixelFormat format, uint8_t* stored);

// A whole frame by QuantiseRow (tests, benchmarks and fuzzing; the tool
// goes row by row); adds the pixels nudged off 0 to `*nudged`.
StoredFrame QuantiseFrame(const RgbaFrame& frame, PixelFormat format, uint64_t* nudged);

// Whether a width x height frame can be stored in `kind`.
enum class FrameFit {
  kFits,
  kNoPixels,        // a side of 0
  kSideOver65535,   // a side the directory cannot hold
  kOverPixelLimit,  // more pixel memory than the core reads (kMaxPixelBytes)
};
FrameFit FitOfFrame(uint32_t width, uint32_t height, SpriteKind kind);
// "it has no pixels", "it is larger than 65535 pixels a side", "it is over
// the pixel limit of 256 MiB"; "" for kFits.
std::string FrameFitText(FrameFit fit);

// How writing ended.  Callers decide by `status`; `words` are for people.
enum class WriteStatus {
  kOk,
  kNoFrames,        // none to write
  kTooManyFrames,   // more than 65535
  kFormatMismatch,  // SPR with a 16-bit format, or a 16-bit kind without one
  kFrameDoesNotFit, // a frame's size (FitOfFrame), `frame` says which
  kPast4GiB,        // offsets past what 32 bits address
  kBadRows,         // rows that do not match the sizes given
  kSinkFailed,      // the sink did not take the bytes
  kOutOfMemory,
};
struct WriteResult {
  WriteStatus status = WriteStatus::kOk;
  uint32_t frame = 0;  // the frame (from 0) a frame's status is about
  std::string words;   // "frame 2: it has no pixels", "the file would pass 4 GiB", ...
  bool ok() const { return status == WriteStatus::kOk; }
};

// Where the bytes of a sprite go: appended in order, and written again over
// bytes already appended (the C16 directory, once its offsets are known).
// False when the bytes cannot be kept; a sink may throw std::bad_alloc.
class SpriteSink {
 public:
  virtual ~SpriteSink() = default;
  virtual bool Append(const uint8_t* bytes, std::size_t count) = 0;
  virtual bool Overwrite(uint64_t offset, const uint8_t* bytes, std::size_t count) = 0;
  // Before any byte reaches the sink, when the file's size follows from the
  // frames' sizes (SPR, S16): it will be `bytes` long.
  virtual void WillHold(uint64_t bytes) { (void)bytes; }
};

// The bytes in a vector the caller owns, which takes the file's size at
// once when it is known (no growing copies of a large file).
class MemorySink final : public SpriteSink {
 public:
  explicit MemorySink(std::vector<uint8_t>* bytes) : bytes_(bytes) {}
  bool Append(const uint8_t* bytes, std::size_t count) override;
  bool Overwrite(uint64_t offset, const uint8_t* bytes, std::size_t count) override;
  void WillHold(uint64_t bytes) override;

 private:
  std::vector<uint8_t>* bytes_;
};

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// One sprite written into a sink: Begin with every frame's size, then each
// frame's rows in order (AddRow, or AddFrame for a whole frame), then
// Finish.  The first failure sticks: every later call returns it, and what
// the sink holds is then no sprite.  Nothing here throws.
class SpriteWriter {
 public:
  // `format`: kIndexed8 for SPR, kRgb565 or kRgb555 for S16 and C16.
  SpriteWriter(SpriteKind kind, PixelFormat format, SpriteSink* sink);
  SpriteWriter(const SpriteWriter&) = delete;
  SpriteWriter& operator=(const SpriteWriter&) = delete;

  // Checks the frames (none, more than 65535, a frame that cannot be
  // stored, more than 4 GiB of pixels) and writes the header and the
  // directory.
  const WriteResult& Begin(const std::vector<FrameSize>& frames);
  // The next row of the current frame as stored (QuantiseRow's layout):
  // width * BytesPerPixel(format) bytes.  16-bit values are written as they
  // are.
  const WriteResult& AddRow(const uint8_t* stored);
  // Every row of the current frame, which must have its size and a format
  // of the kind's width (palette indices for SPR, 16-bit values otherwise).
  const WriteResult& AddFrame(const StoredFrame& frame);
  // After the last row of the last frame: everything is in the sink.
  const WriteResult& Finish();

  const WriteResult& result() const { return result_; }
  // The bytes written so far (the file's size after Finish).
  uint64_t Size() const { return position_; }

 private:
  const WriteResult& Fail(WriteStatus status, std::string words, uint32_t frame = 0);
  const WriteResult& OutOfMemory();
  const WriteResult& Start(const std::vector<FrameSize>& frames);
  bool Put(const uint8_t* bytes, std::size_t count);
  bool Flush();
  bool PutLine(const uint8_t* stored, uint32_t width);
  bool EndFrame();

  const SpriteKind kind_;
  const PixelFormat format_;
  SpriteSink* const sink_;
  WriteResult result_;
  bool begun_ = false;
  std::vector<FrameSize> frames_;
  uint32_t frame_ = 0;  // the frame whose rows come next
  uint32_t row_ = 0;    // its next row
  uint64_t position_ = 0;
  uint64_t entryAt_ = 0;               // C16: where the current frame's entry is
  std::vector<uint8_t> pending_;       // bytes not yet handed to the sink
  std::vector<uint8_t> line_;          // C16: one encoded line
  std::vector<uint8_t> entry_;         // C16: the current frame's entry and line offsets, as the directory holds them
};

// `frames` written whole into `*out` by a SpriteWriter: true, or false with
// `*result` saying why (and `*out` empty).
bool WriteSprite(const std::vector<StoredFrame>& frames, SpriteKind kind, PixelFormat format,
                 std::vector<uint8_t>* out, WriteResult* result);

}  // namespace tamsorel
