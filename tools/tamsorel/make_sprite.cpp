// tamsorel create -o OUT [--format rgb565|rgb555] FRAME.png...
// tamsorel create -o OUT [--format ...] --sheet SHEET.png --cell WxH [--count N]
// tamsorel convert [--format rgb565|rgb555] IN OUT
//
// Making sprites: from PNG frames or a sheet of cells, or from another
// sprite.  Both write OUT whole or not at all; any problem (an input that
// cannot be read, a frame that cannot be stored, a damaged frame in IN)
// leaves OUT as it was and exits 1.
//
// Memory goes frame by frame and row by row: the sizes of all frames come
// first (PNG headers, IN's directory), so that every frame that cannot be
// stored is refused before a pixel is decoded and the directory is written
// first; then each frame is read (a PNG's RGBA, or IN's frame as stored),
// turned into stored pixels a row at a time and written.  OUT is streamed
// into a temporary file beside it that replaces it when whole, on Linux and
// on Windows alike (WriteSpriteFile, the system's side).  A sheet is read
// whole, as one image, within its own limit.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "image/frame_reader.h"
#include "image/rgba.h"
#include "image/rgba_frame.h"
#include "png/png_reader.h"
#include "sprite/palette.h"
#include "sprite/sprite_format.h"
#include "sprite/verdict.h"
#include "tamsorel/cli_common.h"
#include "tamsorel/tool_platform.h"
#include "tool_rules/message_line.h"
#include "write/sprite_writer.h"

namespace tamsorel::cli {

namespace {

// A PNG file is read whole before it is decoded.
constexpr uint64_t kMaxPngFileBytes = uint64_t{1} << 30;
// Frames are bounded by what a frame may hold; a sheet only by its memory.
constexpr PngLimits kFrameLimits{65535, uint64_t{1} << 30};
constexpr PngLimits kSheetLimits{1u << 20, uint64_t{1} << 30};
// What a sprite can address: all frames' stored pixels together.
constexpr uint64_t kMaxStoredBytes = uint64_t{1} << 32;
constexpr std::size_t kMaxFrames = 65535;

struct Target {
  SpriteKind kind = SpriteKind::kSpr;
  PixelFormat format = PixelFormat::kIndexed8;
};

// How a command ends.  Codes decide; the words are what the user reads.
enum class Ending {
  kWritten,
  kInputRefused,   // an input cannot be read, or is no PNG or sprite, or a damaged one
  kFrameRefused,   // a frame cannot be stored in OUT
  kOutputRefused,  // OUT cannot be written
  kOutOfMemory,
};

// The exit status of every ending: the one table.
constexpr struct {
  Ending ending;
  int status;
} kExitStatuses[] = {
    {Ending::kWritten, kExitOk},
    {Ending::kInputRefused, kExitFailed},
    {Ending::kFrameRefused, kExitFailed},
    {Ending::kOutputRefused, kExitFailed},
    {Ending::kOutOfMemory, kExitFailed},
};

int ExitStatus(Ending ending) {
  for (const auto& entry : kExitStatuses)
    if (entry.ending == ending) return entry.status;
  return kExitFailed;
}

struct Outcome {
  Ending ending = Ending::kWritten;
  std::string words;  // failures: why; kWritten: the line for stdout
  bool ok() const { return ending == Ending::kWritten; }
};

Outcome Failed(Ending ending, std::string words) { return {ending, std::move(words)}; }

Ending EndingOf(PngStatus status) {
  return status == PngStatus::kOutOfMemory ? Ending::kOutOfMemory : Ending::kInputRefused;
}

Ending EndingOf(WriteStatus status) {
  switch (status) {
    case WriteStatus::kOk: return Ending::kWritten;
    case WriteStatus::kSinkFailed: return Ending::kOutputRefused;
    case WriteStatus::kOutOfMemory: return Ending::kOutOfMemory;
    default: return Ending::kFrameRefused;
  }
}

// A number from 1 to 65535, digits only.
bool ParseSide(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *value = v;
  return v >= 1 && v <= 65535;
}

std::string KindWords(const Target& target) {
  return std::string(KindName(target.kind)) +
         (target.kind == SpriteKind::kSpr ? "" : target.format == PixelFormat::kRgb565 ? " 5-6-5" : " 5-5-5");
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

uint64_t StoredBytes(uint32_t width, uint32_t height, const Target& target) {
  return uint64_t{width} * height * BytesPerPixel(target.format);
}

// Whether a width x height frame fits `target`; when it does not, why.
bool FrameFits(uint32_t width, uint32_t height, const Target& target, std::string* why) {
  const FrameFit fit = FitOfFrame(width, height, target.kind);
  if (fit == FrameFit::kFits) return true;
  *why = "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels cannot be stored: " + FrameFitText(fit);
  return false;
}

// The whole of an input file, within kMaxPngFileBytes.
Outcome ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::string problem;
  std::unique_ptr<ByteSource> source = OpenInput(path, &problem);
  if (!source) return Failed(Ending::kInputRefused, problem);
  const uint64_t size = source->Size();
  if (size > kMaxPngFileBytes)
    return Failed(Ending::kInputRefused, "the file is larger than " + MiBText(kMaxPngFileBytes));
  try {
    bytes->resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return Failed(Ending::kOutOfMemory, "not enough memory to read it");
  }
  for (uint64_t at = 0; at < size;) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(size - at, 16u << 20));
    uint32_t got = 0;
    if (!source->ReadAt(at, bytes->data() + at, want, &got) || got != want)
      return Failed(Ending::kInputRefused, "the file could not be read to its end");
    at += got;
  }
  return {};
}

// The size of the image in the PNG file `path`, from its header alone: no
// pixel is decoded, so an image over the limits costs nothing.
Outcome ReadPngFileSize(const std::string& path, const PngLimits& limits, PngSize* size) {
  std::string problem;
  std::unique_ptr<ByteSource> source = OpenInput(path, &problem);
  if (!source) return Failed(Ending::kInputRefused, problem);
  const uint64_t fileSize = source->Size();
  if (fileSize > kMaxPngFileBytes)
    return Failed(Ending::kInputRefused, "the file is larger than " + MiBText(kMaxPngFileBytes));
  uint8_t head[kPngHeadBytes];
  const auto want = static_cast<uint32_t>(std::min<uint64_t>(fileSize, sizeof head));
  uint32_t got = 0;
  if (!source->ReadAt(0, head, want, &got) || got != want)
    return Failed(Ending::kInputRefused, "the file could not be read to its end");
  PngResult result = ReadPngSize(head, want, fileSize, limits, size);
  if (result.status == PngStatus::kNeedMore) {
    // The first chunk reaches past the head: the whole file says why it
    // cannot be read.
    source.reset();
    std::vector<uint8_t> bytes;
    const Outcome read = ReadWholeFile(path, &bytes);
    if (!read.ok()) return read;
    result = ReadPngSize(bytes.data(), bytes.size(), bytes.size(), limits, size);
  }
  if (!result.ok()) return Failed(EndingOf(result.status), result.words);
  return {};
}

// The image in the PNG file `path`, which its header said is `expected`.
Outcome ReadPngFile(const std::string& path, const PngLimits& limits, const PngSize& expected, RgbaFrame* image) {
  std::vector<uint8_t> bytes;
  const Outcome read = ReadWholeFile(path, &bytes);
  if (!read.ok()) return read;
  const PngResult result = DecodePng(bytes.data(), bytes.size(), image, limits);
  if (!result.ok()) return Failed(EndingOf(result.status), result.words);
  if (image->width != expected.width || image->height != expected.height)
    return Failed(Ending::kInputRefused, "the file changed while it was read");
  return {};
}

// "" when `out` may be made from `inputs`: none of them, and writable.
std::string SpriteOutputProblem(const std::string& out, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    std::string problem = OutputProblem(out, input);
    if (!problem.empty()) return problem;
  }
  return {};
}

using Producer = std::function<Outcome(SpriteSink& sink)>;

// OUT made from what `produce` writes into a sink, complete or not at all,
// never over `input`: streamed into a temporary file beside OUT that
// replaces it when `produce` succeeds (WriteSpriteFile, the system's file
// rules).  A write that failed comes back in the file rules' words; any
// other failure in the producer's.
Outcome WriteOutput(const std::string& out, const std::string& input, const Producer& produce) {
  Outcome made = Failed(Ending::kOutputRefused, "");
  std::string problem;
  try {
    problem = WriteSpriteFile(out, input, [&](SpriteSink& sink) {
      made = produce(sink);
      return made.ok();
    });
  } catch (const std::bad_alloc&) {
    return Failed(Ending::kOutOfMemory, "not enough memory to write " + out);
  }
  if (!problem.empty() && (made.ok() || made.ending == Ending::kOutputRefused))
    return Failed(Ending::kOutputRefused, problem);
  return made;
}

// A failure of the writer, as the line gives it.
Outcome WriterFailed(const WriteResult& result, const std::string& out) {
  if (result.status == WriteStatus::kSinkFailed) return Failed(Ending::kOutputRefused, result.words);
  return Failed(EndingOf(result.status), out + ": not written: " + result.words);
}

// The line for stdout once OUT is written.
std::string WrittenLine(const std::string& out, std::size_t frames, const Target& target, uint64_t bytes,
                        uint64_t nudged, const std::string& note) {
  std::string line = out + ": " + Count(frames, "frame", "frames") + ", " + KindWords(target) + ", " +
                     Count(bytes, "byte", "bytes") + note;
  if (nudged > 0)
    line += "; " + Count(nudged, "opaque pixel", "opaque pixels") +
            " too dark to tell from transparent got the nearest colour that is not";
  return line;
}

// Prints how the command ended and gives its exit status.
int Conclude(const Outcome& outcome, Reporter& reporter) {
  if (!outcome.ok()) {
    reporter.Problem(outcome.words);
  } else {
    reporter.Clear();
    std::printf("%s\n", OneLine(outcome.words).c_str());
    std::fflush(stdout);
  }
  return ExitStatus(outcome.ending);
}

// `height` rows of `width` RGBA pixels from `rgba` on, `stride` bytes
// apart, each quantised into `row` and written as the next row of the
// writer's current frame.
bool WriteRgbaRows(const uint8_t* rgba, std::size_t stride, uint32_t width, uint32_t height, const Target& target,
                   SpriteWriter& writer, std::vector<uint8_t>& row, uint64_t* nudged) {
  row.resize(std::size_t{width} * BytesPerPixel(target.format));
  for (uint32_t y = 0; y < height; ++y) {
    *nudged += QuantiseRow(rgba + y * stride, width, target.format, row.data());
    if (!writer.AddRow(row.data()).ok()) return false;
  }
  return true;
}

// create from PNG frames: every header first, then each file decoded and
// written in turn.
Outcome CreateFromFrames(const std::vector<std::string>& files, const std::string& out, const Target& target,
                         Reporter& reporter) {
  const auto refused = [&](std::size_t i, const Outcome& why) {
    return Failed(why.ending, files[i] + ": " + why.words + "; " + out + " not written");
  };
  std::vector<PngSize> sizes;
  std::vector<FrameSize> frames;
  uint64_t stored = 0;
  try {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i == kMaxFrames) return refused(i, Failed(Ending::kFrameRefused, "a sprite holds at most 65535 frames"));
      PngSize size;
      const Outcome header = ReadPngFileSize(files[i], kFrameLimits, &size);
      if (!header.ok()) return refused(i, header);
      std::string why;
      if (!FrameFits(size.width, size.height, target, &why)) return refused(i, Failed(Ending::kFrameRefused, why));
      stored += StoredBytes(size.width, size.height, target);
      if (stored > kMaxStoredBytes)
        return refused(i, Failed(Ending::kFrameRefused,
                                 "the frames hold more pixels than a sprite file can address (4 GiB)"));
      sizes.push_back(size);
      frames.push_back({size.width, size.height});
    }
  } catch (const std::bad_alloc&) {
    return Failed(Ending::kOutOfMemory, out + ": not written: not enough memory for the frames' sizes");
  }

  uint64_t nudged = 0, bytes = 0;
  const Outcome made = WriteOutput(out, files.front(), [&](SpriteSink& sink) -> Outcome {
    SpriteWriter writer(target.kind, target.format, &sink);
    if (!writer.Begin(frames).ok()) return WriterFailed(writer.result(), out);
    std::vector<uint8_t> row;
    for (std::size_t i = 0; i < files.size(); ++i) {
      reporter.Progress("reading", i + 1, files.size(), files[i]);
      try {
        RgbaFrame image;
        const Outcome read = ReadPngFile(files[i], kFrameLimits, sizes[i], &image);
        if (!read.ok()) return refused(i, read);
        if (!WriteRgbaRows(image.rgba.data(), std::size_t{image.width} * 4, image.width, image.height, target,
                           writer, row, &nudged))
          return WriterFailed(writer.result(), out);
      } catch (const std::bad_alloc&) {
        return refused(i, Failed(Ending::kOutOfMemory, "not enough memory for the frame"));
      }
    }
    if (!writer.Finish().ok()) return WriterFailed(writer.result(), out);
    bytes = writer.Size();
    return {};
  });
  if (!made.ok()) return made;
  return {Ending::kWritten, WrittenLine(out, files.size(), target, bytes, nudged, "")};
}

// create from a sheet: cut into cells of `cellWidth` x `cellHeight`, row by
// row, left to right: `count` of them when given (0: up to the last cell
// that is not wholly transparent).
Outcome CreateFromSheet(const std::string& sheet, uint32_t cellWidth, uint32_t cellHeight, uint32_t count,
                        const std::string& out, const Target& target, Reporter& reporter) {
  const auto refused = [&](Outcome why) {
    return Failed(why.ending, sheet + ": " + why.words + "; " + out + " not written");
  };
  reporter.Progress("reading", 1, 1, sheet);
  // What the header tells is checked before the image is decoded.
  PngSize size;
  const Outcome header = ReadPngFileSize(sheet, kSheetLimits, &size);
  if (!header.ok()) return refused(header);
  if (size.width % cellWidth != 0 || size.height % cellHeight != 0)
    return refused(Failed(Ending::kFrameRefused, "its " + std::to_string(size.width) + " x " +
                                                     std::to_string(size.height) + " pixels are not whole cells of " +
                                                     std::to_string(cellWidth) + " x " + std::to_string(cellHeight)));
  const uint32_t columns = size.width / cellWidth, rows = size.height / cellHeight;
  const uint64_t cells = uint64_t{columns} * rows;
  if (count > cells)
    return refused(Failed(Ending::kFrameRefused,
                          "it holds " + Count(cells, "cell", "cells") + ", not " + std::to_string(count)));
  std::string why;
  if (!FrameFits(cellWidth, cellHeight, target, &why)) return refused(Failed(Ending::kFrameRefused, "cell 1: " + why));

  RgbaFrame image;
  try {
    const Outcome read = ReadPngFile(sheet, kSheetLimits, size, &image);
    if (!read.ok()) return refused(read);
  } catch (const std::bad_alloc&) {
    return refused(Failed(Ending::kOutOfMemory, "not enough memory for the sheet"));
  }
  const std::size_t stride = std::size_t{image.width} * 4;
  const auto cellAt = [&](uint64_t cell) {
    const uint32_t x0 = static_cast<uint32_t>(cell % columns) * cellWidth;
    const uint32_t y0 = static_cast<uint32_t>(cell / columns) * cellHeight;
    return image.rgba.data() + std::size_t{y0} * stride + std::size_t{x0} * 4;
  };
  const auto opaque = [&](uint64_t cell) {
    const uint8_t* top = cellAt(cell);
    for (uint32_t y = 0; y < cellHeight; ++y)
      for (uint32_t x = 0; x < cellWidth; ++x)
        if (top[y * stride + 4 * x + 3] >= 128) return true;
    return false;
  };
  uint64_t take = count;
  if (count == 0) {
    take = cells;
    while (take > 0 && !opaque(take - 1)) --take;
    if (take == 0)
      return refused(Failed(Ending::kFrameRefused,
                            "every cell is wholly transparent (--count N keeps cells as they are)"));
  }
  if (take > kMaxFrames)
    return refused(Failed(Ending::kFrameRefused, "it holds " + std::to_string(take) +
                                                     " cells, more than the 65535 frames a sprite holds"));

  uint64_t nudged = 0, bytes = 0;
  const Outcome made = WriteOutput(out, sheet, [&](SpriteSink& sink) -> Outcome {
    try {
      SpriteWriter writer(target.kind, target.format, &sink);
      if (!writer.Begin(std::vector<FrameSize>(static_cast<std::size_t>(take), FrameSize{cellWidth, cellHeight})).ok())
        return WriterFailed(writer.result(), out);
      std::vector<uint8_t> row;
      for (uint64_t c = 0; c < take; ++c)
        if (!WriteRgbaRows(cellAt(c), stride, cellWidth, cellHeight, target, writer, row, &nudged))
          return WriterFailed(writer.result(), out);
      if (!writer.Finish().ok()) return WriterFailed(writer.result(), out);
      bytes = writer.Size();
      return {};
    } catch (const std::bad_alloc&) {
      return Failed(Ending::kOutOfMemory, out + ": not written: not enough memory for the sprite");
    }
  });
  if (!made.ok()) return made;
  return {Ending::kWritten, WrittenLine(out, static_cast<std::size_t>(take), target, bytes, nudged, "")};
}

}  // namespace

int Create(const std::vector<std::string>& args) {
  std::string out, sheet;
  Target target;
  bool options = true, formatGiven = false;
  uint32_t cellWidth = 0, cellHeight = 0, count = 0;
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "-o") {
      if (!hasValue || args[i + 1].empty()) return UsageError("-o needs the sprite file OUT");
      out = args[++i];
    } else if (options && arg == "--format") {
      if (!hasValue || !ParsePixelFormat(args[i + 1], &target.format))
        return UsageError("--format needs rgb565 or rgb555");
      formatGiven = true;
      ++i;
    } else if (options && arg == "--sheet") {
      if (!hasValue) return UsageError("--sheet needs a SHEET.png");
      sheet = args[++i];
    } else if (options && arg == "--cell") {
      const std::string text = hasValue ? args[i + 1] : std::string();
      const std::size_t x = text.find('x');
      if (x == std::string::npos || !ParseSide(text.substr(0, x), &cellWidth) ||
          !ParseSide(text.substr(x + 1), &cellHeight))
        return UsageError("--cell needs WxH, each from 1 to 65535, such as 32x48");
      ++i;
    } else if (options && arg == "--count") {
      if (!hasValue || !ParseSide(args[i + 1], &count)) return UsageError("--count needs a number N from 1 to 65535");
      ++i;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg + " for create (a file name that starts with - goes after --)");
    } else {
      frames.push_back(arg);
    }
  }
  if (out.empty()) return UsageError("create needs -o OUT, the sprite to write");
  if (!KindOfExtension(out, &target.kind)) return UsageError("OUT must end in .spr, .s16 or .c16: " + out);
  if (target.kind == SpriteKind::kSpr) {
    if (formatGiven) return UsageError("--format goes with an .s16 or .c16 OUT (.spr holds palette indices)");
    target.format = PixelFormat::kIndexed8;
  } else if (!formatGiven) {
    target.format = PixelFormat::kRgb565;
  }
  if (sheet.empty()) {
    if (cellWidth != 0 || count != 0) return UsageError("--cell and --count go with --sheet");
    if (frames.empty()) return UsageError("create needs FRAME.png files or --sheet");
  } else {
    if (!frames.empty()) return UsageError("create takes FRAME.png files or --sheet, not both");
    if (cellWidth == 0) return UsageError("--sheet needs --cell WxH");
  }
  const std::vector<std::string> inputs = sheet.empty() ? frames : std::vector<std::string>{sheet};
  Reporter reporter(true);
  const std::string outProblem = SpriteOutputProblem(out, inputs);
  if (!outProblem.empty()) return Conclude(Failed(Ending::kOutputRefused, "tamsorel: " + outProblem), reporter);
  const Outcome outcome = sheet.empty() ? CreateFromFrames(frames, out, target, reporter)
                                        : CreateFromSheet(sheet, cellWidth, cellHeight, count, out, target, reporter);
  return Conclude(outcome, reporter);
}

namespace {

// Pixels whose RGBA differs between two rows of `width` pixels.
uint64_t ChangedPixels(const uint8_t* a, const uint8_t* b, uint32_t width) {
  uint64_t changed = 0;
  for (std::size_t i = 0; i < std::size_t{width} * 4; i += 4)
    if (!std::equal(a + i, a + i + 4, b + i)) ++changed;
  return changed;
}

// Every frame of `reader` through RGBA and the pixel rules, a row at a
// time, so that what convert writes is what create would write for the
// same colours (and export then create gives it back): where the format
// stays, the colours stay too, and only values a writer would not choose (a
// 5-5-5 value with its top bit set, an SPR index whose colour an earlier
// entry has) change.
Outcome ConvertFrames(FrameReader& reader, const std::string& in, const std::string& out, const Target& target,
                      Reporter& reporter) {
  const uint32_t frameCount = reader.ClaimedFrames();
  const auto failed = [&](Ending ending, const std::string& why) {
    return Failed(ending, in + ": " + why + "; " + out + " not written");
  };
  const auto frameText = [](uint32_t i) { return "frame " + std::to_string(uint64_t{i} + 1); };
  // Every frame must be there to be converted, and fit OUT.
  std::vector<FrameSize> frames;
  uint64_t stored = 0;
  try {
    for (uint32_t i = 0; i < frameCount; ++i) {
      const FrameInfo& f = reader.Frame(i);
      if (!f.hasEntry)
        return failed(Ending::kInputRefused, frameText(i) + "'s directory entry lies past the end of the file");
      if (reader.Check(i) != Status::kOk)
        return failed(Ending::kInputRefused, frameText(i) + " is damaged: " + f.damaged);
      std::string why;
      if (!FrameFits(f.width, f.height, target, &why)) return failed(Ending::kFrameRefused, frameText(i) + ": " + why);
      stored += StoredBytes(f.width, f.height, target);
      if (stored > kMaxStoredBytes)
        return failed(Ending::kFrameRefused,
                      frameText(i) + ": the frames hold more pixels than a sprite file can address (4 GiB)");
      frames.push_back({f.width, f.height});
    }
  } catch (const std::bad_alloc&) {
    return failed(Ending::kOutOfMemory, "not enough memory for the frames' sizes");
  }

  uint64_t changed = 0, nudged = 0, bytes = 0;
  const Outcome made = WriteOutput(out, in, [&](SpriteSink& sink) -> Outcome {
    SpriteWriter writer(target.kind, target.format, &sink);
    if (!writer.Begin(frames).ok()) return WriterFailed(writer.result(), out);
    // One row as it was shown, as stored for OUT, and as OUT shows it.
    std::vector<uint8_t> before, row, after;
    for (uint32_t i = 0; i < frameCount; ++i) {
      reporter.Progress("converting frame", i + 1, frameCount, in);
      try {
        Status status = Status::kOk;
        std::string why;
        const StoredFrame* frame = reader.Stored(i, &status, &why);
        if (frame == nullptr) {
          if (status == Status::kOutOfMemory)
            return failed(Ending::kOutOfMemory, "not enough memory for " + frameText(i));
          return failed(Ending::kInputRefused, frameText(i) + " is damaged: " + why);
        }
        if (!frame->irregular.empty())
          reporter.Problem(in + ": warning: " + frameText(i) + " is irregular: " + frame->irregular +
                           " (converted as it is shown)");
        const uint32_t width = frame->width;
        before.resize(std::size_t{width} * 4);
        after.resize(std::size_t{width} * 4);
        row.resize(std::size_t{width} * BytesPerPixel(target.format));
        FrameRgbaRows shown(ViewOf(*frame));
        const FrameView rowView{width,
                                1,
                                target.format,
                                row.data(),
                                static_cast<std::ptrdiff_t>(row.size()),
                                target.format == PixelFormat::kIndexed8 ? kBuiltInPalette : nullptr};
        FrameRgbaRows written(rowView);
        for (uint32_t y = 0; y < frame->height; ++y) {
          shown.ReadRow(y, before.data());
          nudged += QuantiseRow(before.data(), width, target.format, row.data());
          if (!writer.AddRow(row.data()).ok()) return WriterFailed(writer.result(), out);
          written.ReadRow(0, after.data());
          changed += ChangedPixels(before.data(), after.data(), width);
        }
      } catch (const std::bad_alloc&) {
        return failed(Ending::kOutOfMemory, "not enough memory for " + frameText(i));
      }
    }
    if (!writer.Finish().ok()) return WriterFailed(writer.result(), out);
    bytes = writer.Size();
    return {};
  });
  if (!made.ok()) return made;
  std::string note = "; from " + KindWords(Target{reader.Kind(), reader.Format()});
  if (reader.Format() != target.format || changed > 0)
    note += ", " + Count(changed, "pixel", "pixels") + " changed colour";
  return {Ending::kWritten, WrittenLine(out, frameCount, target, bytes, nudged, note)};
}

}  // namespace

int Convert(const std::vector<std::string>& args) {
  Target target;
  bool options = true, formatGiven = false;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--format") {
      if (i + 1 >= args.size() || !ParsePixelFormat(args[i + 1], &target.format))
        return UsageError("--format needs rgb565 or rgb555");
      formatGiven = true;
      ++i;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg + " for convert (a file name that starts with - goes after --)");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) return UsageError("convert needs IN and OUT");
  const std::string& in = files[0];
  const std::string& out = files[1];
  if (!KindOfExtension(out, &target.kind)) return UsageError("OUT must end in .spr, .s16 or .c16: " + out);
  if (target.kind == SpriteKind::kSpr && formatGiven)
    return UsageError("--format goes with an .s16 or .c16 OUT (.spr holds palette indices)");

  Reporter reporter(true);
  std::string problem = SpriteOutputProblem(out, {in});
  if (!problem.empty()) return Conclude(Failed(Ending::kOutputRefused, "tamsorel: " + problem), reporter);
  const std::unique_ptr<FrameReader> reader = OpenSprite(in, &problem);
  if (!reader) return Conclude(Failed(Ending::kInputRefused, in + ": " + problem), reporter);
  if (target.kind == SpriteKind::kSpr) {
    target.format = PixelFormat::kIndexed8;
  } else if (!formatGiven) {
    target.format = reader->Format() == PixelFormat::kIndexed8 ? PixelFormat::kRgb565 : reader->Format();
  }
  return Conclude(ConvertFrames(*reader, in, out, target, reporter), reporter);
}

}  // namespace tamsorel::cli
