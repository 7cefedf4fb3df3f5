// tamsorel create -o OUT [--format rgb565|rgb555] FRAME.png...
// tamsorel create -o OUT [--format ...] --sheet SHEET.png --cell WxH [--count N]
// tamsorel convert [--format rgb565|rgb555] IN OUT
//
// Making sprites: from PNG frames or a sheet of cells, or from another
// sprite.  Both write OUT whole or not at all; any problem (an input that
// cannot be read, a frame that cannot be stored, a damaged frame in IN)
// leaves OUT as it was and exits 1.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "image/rgba.h"
#include "png/png_reader.h"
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

struct Target {
  SpriteKind kind = SpriteKind::kSpr;
  PixelFormat format = PixelFormat::kIndexed8;
};

// The kind OUT's name asks for.
bool KindOfName(const std::string& path, SpriteKind* kind) {
  if (path.size() < 4 || path[path.size() - 4] != '.') return false;
  std::string ext = path.substr(path.size() - 3);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "spr") *kind = SpriteKind::kSpr;
  else if (ext == "s16") *kind = SpriteKind::kS16;
  else if (ext == "c16") *kind = SpriteKind::kC16;
  else return false;
  return true;
}

bool ParseFormat(const std::string& text, PixelFormat* format) {
  if (text == "rgb565") *format = PixelFormat::kRgb565;
  else if (text == "rgb555") *format = PixelFormat::kRgb555;
  else return false;
  return true;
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

// The whole of an input file, within kMaxPngFileBytes.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* problem) {
  std::unique_ptr<ByteSource> source = OpenInput(path, problem);
  if (!source) return false;
  const uint64_t size = source->Size();
  if (size > kMaxPngFileBytes) return *problem = "the file is larger than " + MiBText(kMaxPngFileBytes), false;
  try {
    bytes->resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return *problem = "not enough memory to read it", false;
  }
  for (uint64_t at = 0; at < size;) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(size - at, 16u << 20));
    uint32_t got = 0;
    if (!source->ReadAt(at, bytes->data() + at, want, &got) || got != want)
      return *problem = "the file could not be read to its end", false;
    at += got;
  }
  return true;
}

bool ReadPngFile(const std::string& path, const PngLimits& limits, RgbaFrame* image, std::string* problem) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes, problem)) return false;
  *problem = ReadPng(bytes.data(), bytes.size(), image, limits);
  return problem->empty();
}

// "" when `out` may be made from `inputs`: none of them, and writable.
std::string SpriteOutputProblem(const std::string& out, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    std::string problem = OutputProblem(out, input);
    if (!problem.empty()) return problem;
  }
  return {};
}

// The stored values of `frame` as the bytes a StoredFrame holds, so that
// the one RGBA conversion can show them.
StoredFrame AsStored(const StoredValues& values, PixelFormat format) {
  StoredFrame frame;
  frame.width = values.width;
  frame.height = values.height;
  frame.format = format;
  const bool wide = format != PixelFormat::kIndexed8;
  frame.pixels.reserve(values.values.size() * (wide ? 2 : 1));
  for (uint16_t v : values.values) {
    frame.pixels.push_back(static_cast<uint8_t>(v));
    if (wide) frame.pixels.push_back(static_cast<uint8_t>(v >> 8));
  }
  return frame;
}

RgbaFrame RgbaOf(const StoredFrame& stored) {
  FrameRgbaRows rows(ViewOf(stored));
  return RgbaFrame{stored.width, stored.height, ReadAllRows(rows)};
}

// Pixels whose RGBA differs between two frames of the same size.
uint64_t ChangedPixels(const RgbaFrame& a, const RgbaFrame& b) {
  uint64_t changed = 0;
  for (std::size_t i = 0; i + 4 <= a.rgba.size(); i += 4)
    if (!std::equal(&a.rgba[i], &a.rgba[i] + 4, &b.rgba[i])) ++changed;
  return changed;
}

// Frames collected for one output, with the bounds on what they may hold
// checked as each arrives (so that memory stays within what a sprite can
// address), then written.
class SpriteMaker {
 public:
  SpriteMaker(const Target& target, Reporter& reporter) : target_(target), reporter_(reporter) {}

  // Takes an RGBA frame; false with the reason when it cannot be stored.
  bool Add(const RgbaFrame& frame, std::string* problem) {
    if (!Check(frame.width, frame.height, problem)) return false;
    try {
      frames_.push_back(Quantise(frame, target_.kind, target_.format, &nudged_));
    } catch (const std::bad_alloc&) {
      return *problem = "not enough memory for the frame", false;
    }
    stored_ += uint64_t{frame.width} * frame.height * (target_.kind == SpriteKind::kSpr ? 1 : 2);
    return true;
  }

  // The frame taken last, as it will be stored.
  const StoredValues& Last() const { return frames_.back(); }

  // Writes OUT; prints what was written on stdout.  False when it failed
  // (the reason already reported).
  bool Write(const std::string& out, const std::vector<std::string>& inputs, const std::string& note) {
    std::vector<uint8_t> bytes;
    std::string problem;
    try {
      if (!WriteSprite(frames_, target_.kind, target_.format, &bytes, &problem)) {
        reporter_.Problem(out + ": not written: " + problem);
        return false;
      }
    } catch (const std::bad_alloc&) {
      reporter_.Problem(out + ": not written: not enough memory for the sprite");
      return false;
    }
    // Checked again just before writing: an input may have become OUT (a
    // link made) while the frames were read.
    problem = SpriteOutputProblem(out, inputs);
    if (problem.empty()) problem = WriteSpriteFile(out, inputs.front(), bytes);
    if (!problem.empty()) {
      reporter_.Problem(problem);
      return false;
    }
    reporter_.Clear();
    std::string line = out + ": " + Count(frames_.size(), "frame", "frames") + ", " + KindWords(target_) + ", " +
                       Count(bytes.size(), "byte", "bytes") + note;
    if (nudged_ > 0)
      line += "; " + Count(nudged_, "opaque pixel", "opaque pixels") +
              " too dark to tell from transparent got the nearest colour that is not";
    std::printf("%s\n", OneLine(line).c_str());
    std::fflush(stdout);
    return true;
  }

 private:
  bool Check(uint32_t width, uint32_t height, std::string* problem) {
    if (frames_.size() >= 65535) return *problem = "a sprite holds at most 65535 frames", false;
    const std::string size = FrameSizeProblem(width, height, target_.kind);
    if (!size.empty())
      return *problem = "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels cannot be stored: " + size,
             false;
    if (stored_ + uint64_t{width} * height * (target_.kind == SpriteKind::kSpr ? 1 : 2) > kMaxStoredBytes)
      return *problem = "the frames hold more pixels than a sprite file can address (4 GiB)", false;
    return true;
  }

  Target target_;
  Reporter& reporter_;
  std::vector<StoredValues> frames_;
  uint64_t stored_ = 0;
  uint64_t nudged_ = 0;
};

// Cuts `sheet` into cells of `cellWidth` x `cellHeight`, row by row, left
// to right: `count` of them when given (0: up to the last cell that is not
// wholly transparent).
bool AddSheetCells(const RgbaFrame& sheet, uint32_t cellWidth, uint32_t cellHeight, uint32_t count,
                   SpriteMaker& maker, std::string* problem) {
  if (sheet.width % cellWidth != 0 || sheet.height % cellHeight != 0)
    return *problem = "its " + std::to_string(sheet.width) + " x " + std::to_string(sheet.height) +
                      " pixels are not whole cells of " + std::to_string(cellWidth) + " x " +
                      std::to_string(cellHeight),
           false;
  const uint32_t columns = sheet.width / cellWidth, rows = sheet.height / cellHeight;
  const uint64_t cells = uint64_t{columns} * rows;
  const auto opaqueAt = [&](uint64_t cell) {
    const uint32_t x0 = static_cast<uint32_t>(cell % columns) * cellWidth;
    const uint32_t y0 = static_cast<uint32_t>(cell / columns) * cellHeight;
    for (uint32_t y = y0; y < y0 + cellHeight; ++y) {
      const uint8_t* row = &sheet.rgba[(std::size_t{y} * sheet.width + x0) * 4];
      for (uint32_t x = 0; x < cellWidth; ++x)
        if (row[4 * x + 3] >= 128) return true;
    }
    return false;
  };
  uint64_t take = count;
  if (count > cells)
    return *problem = "it holds " + Count(cells, "cell", "cells") + ", not " + std::to_string(count), false;
  if (count == 0) {
    take = cells;
    while (take > 0 && !opaqueAt(take - 1)) --take;
    if (take == 0) return *problem = "every cell is wholly transparent (--count N keeps cells as they are)", false;
  }
  if (take > 65535)
    return *problem = "it holds " + std::to_string(take) + " cells, more than the 65535 frames a sprite holds", false;
  RgbaFrame cell{cellWidth, cellHeight, {}};
  try {
    cell.rgba.resize(std::size_t{cellWidth} * cellHeight * 4);
  } catch (const std::bad_alloc&) {
    return *problem = "not enough memory for a cell", false;
  }
  for (uint64_t c = 0; c < take; ++c) {
    const uint32_t x0 = static_cast<uint32_t>(c % columns) * cellWidth;
    const uint32_t y0 = static_cast<uint32_t>(c / columns) * cellHeight;
    for (uint32_t y = 0; y < cellHeight; ++y)
      std::copy_n(&sheet.rgba[(std::size_t{y0 + y} * sheet.width + x0) * 4], std::size_t{cellWidth} * 4,
                  &cell.rgba[std::size_t{y} * cellWidth * 4]);
    if (!maker.Add(cell, problem)) return *problem = "cell " + std::to_string(c + 1) + ": " + *problem, false;
  }
  return true;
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
      if (!hasValue || !ParseFormat(args[i + 1], &target.format))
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
  if (!KindOfName(out, &target.kind)) return UsageError("OUT must end in .spr, .s16 or .c16: " + out);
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
  const std::string outProblem = SpriteOutputProblem(out, inputs);
  Reporter reporter(true);
  if (!outProblem.empty()) {
    reporter.Problem("tamsorel: " + outProblem);
    return kExitFailed;
  }

  SpriteMaker maker(target, reporter);
  std::string problem;
  if (!sheet.empty()) {
    RgbaFrame image;
    reporter.Progress("reading", 1, 1, sheet);
    if (!ReadPngFile(sheet, kSheetLimits, &image, &problem) ||
        !AddSheetCells(image, cellWidth, cellHeight, count, maker, &problem)) {
      reporter.Problem(sheet + ": " + problem + "; " + out + " not written");
      return kExitFailed;
    }
  } else {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      reporter.Progress("reading", i + 1, frames.size(), frames[i]);
      RgbaFrame image;
      if (!ReadPngFile(frames[i], kFrameLimits, &image, &problem) || !maker.Add(image, &problem)) {
        reporter.Problem(frames[i] + ": " + problem + "; " + out + " not written");
        return kExitFailed;
      }
    }
  }
  return maker.Write(out, inputs, "") ? kExitOk : kExitFailed;
}

int Convert(const std::vector<std::string>& args) {
  Target target;
  bool options = true, formatGiven = false;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--format") {
      if (i + 1 >= args.size() || !ParseFormat(args[i + 1], &target.format))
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
  if (!KindOfName(out, &target.kind)) return UsageError("OUT must end in .spr, .s16 or .c16: " + out);
  if (target.kind == SpriteKind::kSpr && formatGiven)
    return UsageError("--format goes with an .s16 or .c16 OUT (.spr holds palette indices)");

  Reporter reporter(true);
  std::string problem = SpriteOutputProblem(out, {in});
  if (!problem.empty()) {
    reporter.Problem("tamsorel: " + problem);
    return kExitFailed;
  }
  OpenedSprite opened;
  if (!OpenSprite(in, &opened, &problem)) {
    reporter.Problem(in + ": " + problem);
    return kExitFailed;
  }
  Sprite& sprite = *opened.sprite;
  if (target.kind == SpriteKind::kSpr) {
    target.format = PixelFormat::kIndexed8;
  } else if (!formatGiven) {
    target.format = sprite.Format() == PixelFormat::kIndexed8 ? PixelFormat::kRgb565 : sprite.Format();
  }
  const auto failed = [&](const std::string& why) {
    reporter.Problem(in + ": " + why + "; " + out + " not written");
    return kExitFailed;
  };
  // Every frame must be there to be converted: a damaged one cannot be.
  for (uint32_t i = 0; i < sprite.FrameCount(); ++i) {
    const FrameInfo& f = sprite.Frame(i);
    if (!f.hasEntry) return failed("frame " + std::to_string(i + 1) + "'s directory entry lies past the end of the file");
    if (!f.damaged.empty()) return failed("frame " + std::to_string(i + 1) + " is damaged: " + f.damaged);
  }

  // Every frame goes through RGBA and the pixel rules, so that what convert
  // writes is what create would write for the same colours (and export then
  // create gives it back): where the format stays, the colours stay too, and
  // only values a writer would not choose (a 5-5-5 value with its top bit
  // set, an SPR index whose colour an earlier entry has) change.
  SpriteMaker maker(target, reporter);
  const bool same = sprite.Format() == target.format;
  uint64_t changed = 0;
  StoredFrame frame;
  for (uint32_t i = 0; i < sprite.FrameCount(); ++i) {
    reporter.Progress("converting frame", i + 1, sprite.FrameCount(), in);
    try {
      problem = sprite.DecodeFrame(i, &frame);
      if (!problem.empty()) return failed("frame " + std::to_string(i + 1) + " is damaged: " + problem);
      if (!frame.irregular.empty())
        reporter.Problem(in + ": warning: frame " + std::to_string(i + 1) + " is irregular: " + frame.irregular +
                         " (converted as it is shown)");
      const RgbaFrame before = RgbaOf(frame);
      if (!maker.Add(before, &problem)) return failed("frame " + std::to_string(i + 1) + ": " + problem);
      changed += ChangedPixels(before, RgbaOf(AsStored(maker.Last(), target.format)));
    } catch (const std::bad_alloc&) {
      return failed("not enough memory for frame " + std::to_string(i + 1));
    }
  }
  std::string note = "; from " + KindWords(Target{sprite.Kind(), sprite.Format()});
  if (!same || changed > 0) note += ", " + Count(changed, "pixel", "pixels") + " changed colour";
  return maker.Write(out, {in}, note) ? kExitOk : kExitFailed;
}

}  // namespace tamsorel::cli
