// tamsorel info [--json] FILE...
// tamsorel export [-o DIR] [--frames LIST] [--sheet [--columns N]] FILE...
//
// Every frame of sprite files: `info` lists each file's kind, pixel format
// and frames without decoding pixels; `export` writes frames as RGBA PNG
// files, one per frame or all on one sheet.  Here too: the help text and
// the choice of command (create and convert live in make_sprite.cpp).  The
// same command line runs on Linux and Windows; what differs lives behind
// tool_platform.h.
//
// Exit status: 0 done; 1 a file could not be read or written, or a frame
// was damaged (the rest is still done, and one line on stderr names each
// problem); 2 usage.  An irregular frame (lines that do not add up to its
// width, pixels cut off by the end of the file) is exported as every other
// surface shows it, with a warning, and does not change the status.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tool_rules/message_line.h"
#include "platform/path_text.h"
#include "tamsorel/cli_common.h"
#include "sprite/sprite_format.h"
#include "image/rgba.h"
#include "image/sheet.h"
#include "sprite/sprite.h"
#include "tamsorel/tool_platform.h"

namespace tamsorel::cli {

namespace {

// Run prints this after kUsage when --help or -h appears before any "--".
constexpr const char kHelp[] =
    "Lists and exports every frame of sprite files (.spr, .s16, .c16), and\n"
    "makes sprites from PNG images.\n"
    "\n"
    "info      For each FILE: its kind, pixel format and frames (index from 1,\n"
    "          width, height, offset of the pixel data), each damaged frame\n"
    "          (left out everywhere) with the reason, and each irregular frame\n"
    "          (shown all the same: pixels the file does not give are\n"
    "          transparent) with the first thing that does not add up.  Only\n"
    "          compressed lines are decoded to find those, up to 64 million\n"
    "          pixels per file (later frames say \"not checked\").\n"
    "  --json  one JSON object per FILE, one per line:\n"
    "          {\"file\": ..., \"kind\": \"spr\"|\"s16\"|\"c16\",\n"
    "           \"format\": \"indexed8\"|\"rgb565\"|\"rgb555\", \"compressed\": bool,\n"
    "           \"frames\": [{\"index\": 1, \"width\": W, \"height\": H, \"offset\": O,\n"
    "                       \"damaged\": null|\"reason\",\n"
    "                       \"irregular\": null|\"what\"}]}\n"
    "          \"file\" is the name as given.  A byte of it that is not UTF-8\n"
    "          is written as the lone surrogate \\udcXX (XX the byte), as\n"
    "          Python's surrogateescape does; on Windows a name's lone\n"
    "          surrogate is written as itself.  Decoding the string that way\n"
    "          gives the name back.\n"
    "\n"
    "export    Writes frames as RGBA PNG files named STEM-NNNN.png (the frame's\n"
    "          index from 1, four digits or more) beside each FILE.  Pixels of\n"
    "          value 0 are transparent.\n"
    "  -o DIR          write into the existing folder DIR instead\n"
    "  --frames LIST   only these frames, e.g. 1,3-5\n"
    "  --sheet         one image STEM-sheet.png with the frames in a grid of\n"
    "                  cells the size of the largest frame, in order, the rest\n"
    "                  of each cell transparent\n"
    "  --columns N     the sheet's columns (default: a nearly square grid)\n"
    "          A damaged frame is skipped (its sheet cell stays empty) with a\n"
    "          line on stderr; an irregular one is written with a warning on\n"
    "          stderr.  Files are written complete or not at all, never\n"
    "          over an input; a sheet larger than 1 GiB is refused.\n"
    "\n"
    "create    Makes the sprite OUT (its kind from its name: .spr, .s16 or\n"
    "          .c16) with one frame per PNG, in order; frames may differ in\n"
    "          size.\n"
    "  --format rgb565|rgb555  the pixel format of an .s16 or .c16 (rgb565)\n"
    "  --sheet SHEET.png --cell WxH  cut SHEET.png into W x H cells instead,\n"
    "                  row by row, left to right; wholly transparent cells at\n"
    "                  the end are left out\n"
    "  --count N       exactly the first N cells of the sheet\n"
    "          Pixels whose alpha is below 128 are transparent; the others\n"
    "          take the nearest colour the kind holds: for .spr the nearest\n"
    "          palette entry (1-255, the lowest on a tie), for 16-bit each\n"
    "          channel rounded to 5 or 6 bits.  An opaque pixel that would\n"
    "          come out as 0 (transparent) gets the nearest colour that is\n"
    "          not, and create says how many did.\n"
    "\n"
    "convert   Writes IN as OUT, the kind from OUT's name.  Frames keep their\n"
    "          sizes and transparency, and each pixel gets the value create\n"
    "          gives its colour: between S16 and C16 in the same format the\n"
    "          colours stay exactly; otherwise convert says how many pixels\n"
    "          changed colour (16-bit to .spr through the palette, 5-6-5 to\n"
    "          5-5-5, and .spr to 16-bit, whose palette has colours 5 bits\n"
    "          cannot hold).  A file with a damaged frame is not converted.\n"
    "  --format rgb565|rgb555  OUT's pixel format (default: IN's, 5-6-5 from\n"
    "                  .spr)\n"
    "          Sprites are written complete or not at all, never over an\n"
    "          input, a read-only file or a device.  The same input gives\n"
    "          the same bytes.\n"
    "\n"
    "Round trips: `export` then `create` with the same kind and format gives\n"
    "back the same bytes for every file create or convert wrote, and for\n"
    "other well-formed files in the same layout (entries one after the\n"
    "other, then the pixels in frame order; C16 runs as long as they can be,\n"
    "up to 32767 pixels) whose SPR frames use only the first of palette\n"
    "entries that share a colour, and whose S16 and C16 pixels have\n"
    "unused bits clear.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  a file could not be read or written, or a frame was damaged; for\n"
    "     info and export the rest was done, and one line on stderr names\n"
    "     each problem; create and convert write nothing then\n"
    "  2  usage error\n"
    "\n"
    "Examples:\n"
    "  tamsorel info walk.c16\n"
    "  tamsorel export --sheet -o sheets walk.c16 run.c16\n"
    "  tamsorel create -o walk.c16 walk-0001.png walk-0002.png\n"
    "  tamsorel create -o walk.s16 --format rgb555 --sheet walk.png --cell 32x48\n"
    "  tamsorel convert walk.s16 walk.c16\n";

// --- info --------------------------------------------------------------------

// JSON string: quotes, backslashes and control characters escaped, so the
// line is always one line of JSON.  A name must come back as the same
// bytes: a byte that starts no well-formed UTF-8 sequence becomes \udcXX,
// as Python's surrogateescape reads it; where names are UTF-16 (Windows),
// a lone surrogate travels as the three bytes UTF-8 would give it and is
// written as that code unit again.
std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  const auto unit = [](std::string& out, uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // JSON requires the quote and the backslash to be escaped with a backslash.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      unit(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed sequence that starts here, or 0.
      std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      // A sequence cut off by the end of the text is treated as invalid, and only its first byte
      // is escaped here.
      if (n > text.size() - i) n = 0;
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 0;
      bool surrogate = false;
      if (n >= 3) {
        const auto c1 = static_cast<unsigned char>(text[i + 1]);
        // ED followed by A0 to BF encodes U+D800 to U+DFFF, a UTF-16 surrogate.
        surrogate = c == 0xED && c1 >= 0xA0;
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) ||
            (surrogate && !kNamesAreUtf16))
          n = 0;  // overlong, beyond U+10FFFF, or a surrogate where names are bytes
      }
      if (n == 0) {
        unit(out, 0xDC00 | c);
        ++i;
      } else if (surrogate) {
        unit(out, 0xD000 | (static_cast<uint32_t>(text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
        i += 3;
      } else {
        // Well-formed UTF-8 is copied raw, since JSON strings may hold it.
        out.append(text, i, n);
        i += n;
      }
    }
  }
  return out + "\"";
}

// Why each frame the file holds is irregular ("" when it is not): known from
// the directory for uncompressed kinds, found by expanding the lines of
// compressed ones while the budget lasts.
std::vector<std::string> Irregularities(Sprite& sprite) {
  // There is one entry per frame the file holds, which may be fewer than FrameCount; frames that
  // are not Readable keep "".
  std::vector<std::string> out(sprite.HeldFrames());
  uint64_t spent = 0;
  StoredFrame frame;
  for (uint32_t i = 0; i < out.size(); ++i) {
    const FrameInfo& f = sprite.Frame(i);
    if (!Readable(f)) continue;
    if (!sprite.Compressed()) {
      out[i] = f.irregular;
      continue;
    }
    // Pixels are summed in 64 bits before decoding. Since spent only grows, once a frame passes
    // the budget, that frame and every later readable one are "not checked". With a budget of 100
    // and frames of 60 pixels, the second frame reaches 120.
    spent += uint64_t{f.width} * f.height;
    if (spent > kToolLimits.decodedPixels) {
      out[i] = "not checked";
      continue;
    }
    // A frame that fails to decode keeps ""; its damage is reported through FrameInfo::damaged
    // instead.
    if (sprite.DecodeFrame(i, &frame).empty()) out[i] = frame.irregular;
  }
  return out;
}

void PrintJson(const std::string& path, Sprite& sprite) {
  const std::vector<std::string> irregular = Irregularities(sprite);
  // The whole object is built in one string and written with one fputs, so each file yields
  // exactly one line.
  std::string line = "{\"file\": " + JsonString(path) + ", \"kind\": \"" + KindName(sprite.Kind()) +
                     "\", \"format\": \"" + FormatName(sprite.Format()) +
                     "\", \"compressed\": " + (sprite.Compressed() ? "true" : "false") + ", \"frames\": [";
  for (uint32_t i = 0; i < sprite.FrameCount(); ++i) {
    const FrameInfo& f = sprite.Frame(i);
    if (i > 0) line += ", ";
    line += "{\"index\": " + std::to_string(i + 1);
    if (f.hasEntry) {
      line += ", \"width\": " + std::to_string(f.width) + ", \"height\": " + std::to_string(f.height) +
              ", \"offset\": " + std::to_string(f.offset);
    } else {
      // Frames whose directory entry is missing have no size or offset, so null stands in the same
      // keys.
      line += ", \"width\": null, \"height\": null, \"offset\": null";
    }
    line += ", \"damaged\": " + (f.damaged.empty() ? std::string("null") : JsonString(f.damaged));
    // Frames past the end of the irregular list, which is sized by HeldFrames, are written as
    // null.
    const bool isIrregular = i < irregular.size() && !irregular[i].empty();
    line += ", \"irregular\": " + (isIrregular ? JsonString(irregular[i]) : std::string("null")) + "}";
  }
  line += "]}\n";
  std::fputs(line.c_str(), stdout);
}

// Values outside the three cases fall through to the empty string after the switch.
const char* FormatWords(PixelFormat format) {
  switch (format) {
    case PixelFormat::kIndexed8: return "8-bit palette indices";
    case PixelFormat::kRgb565: return "16-bit 5-6-5";
    case PixelFormat::kRgb555: return "16-bit 5-5-5";
  }
  return "";
}

void PrintText(const std::string& path, Sprite& sprite) {
  const std::vector<std::string> irregular = Irregularities(sprite);
  const uint32_t count = sprite.FrameCount();
  // OneLine keeps the file name from splitting the header; "frame%s" gives "1 frame" but "3
  // frames".
  std::printf("%s: %s, %s (%s), %s, %u frame%s\n", OneLine(path).c_str(), KindName(sprite.Kind()), FormatWords(sprite.Format()),
              FormatName(sprite.Format()), sprite.Compressed() ? "compressed" : "uncompressed", count,
              count == 1 ? "" : "s");
  std::printf("  %5s %6s %6s %10s\n", "frame", "width", "height", "offset");
  for (uint32_t i = 0; i < count; ++i) {
    const FrameInfo& f = sprite.Frame(i);
    if (!f.hasEntry) {
      // Every later entry is missing too: one line says it for all.
      const std::string frames = i + 1 == count ? std::to_string(count) : std::to_string(i + 1) + "-" + std::to_string(count);
      std::printf("  %5s %6s %6s %10s  damaged: %s\n", frames.c_str(), "-", "-", "-", f.damaged.c_str());
      break;
    }
    std::printf("  %5u %6u %6u %10u", i + 1, f.width, f.height, f.offset);
    if (!f.damaged.empty()) std::printf("  damaged: %s", f.damaged.c_str());
    if (!irregular[i].empty()) std::printf("  irregular: %s", irregular[i].c_str());
    std::printf("\n");
  }
}

int Info(const std::vector<std::string>& args) {
  // Options are recognised only until "--". A lone "-" is taken as a file name, because of the
  // size > 1 test.
  bool json = false, options = true;
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    if (options && arg == "--json") {
      json = true;
    } else if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg + " for info (a file name that starts with - goes after --)");
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return UsageError("info needs at least one FILE");
  int status = kExitOk;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string problem;
    const std::unique_ptr<FrameReader> opened = OpenSprite(files[i], &problem);
    if (!opened) {
      // stdout is flushed before stderr is written, so that on a shared terminal the error appears
      // after the output already printed for earlier files.
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", OneLine(files[i] + ": " + problem).c_str());
      // The failure is remembered but the remaining files are still listed, so the exit status is
      // 1 even when later files succeed.
      status = kExitFailed;
      continue;
    }
    if (json) {
      PrintJson(files[i], opened->Directory());
    } else {
      // A blank line separates the text blocks of successive files.
      if (i > 0) std::printf("\n");
      PrintText(files[i], opened->Directory());
    }
  }
  std::fflush(stdout);
  return status;
}

// --- export ------------------------------------------------------------------

// LIST: comma-separated frame numbers from 1 and ranges A-B (A <= B).
bool ParseFrameList(const std::string& text, std::set<uint32_t>* frames) {
  std::size_t at = 0;
  // The lambda reads one decimal number at the cursor. It stops with false once the value passes
  // 65535, which also keeps v from overflowing, and it rejects an empty number or 0.
  auto number = [&](uint32_t* value) {
    const std::size_t start = at;
    uint32_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[at++] - '0');
      if (v > 65535) return false;  // no sprite holds more frames
    }
    *value = v;
    return at > start && v >= 1;
  };
  for (;;) {
    uint32_t first = 0, last = 0;
    // "1,3-5" gives {1,3,4,5}; "3-1", "0", "1," and ",2" all fail, the trailing comma because the
    // next number is empty.
    if (!number(&first)) return false;
    last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      if (!number(&last) || last < first) return false;
    }
    // The set removes duplicates and keeps order: "1-3,2" gives {1,2,3}. last is at most 65535, so
    // f cannot wrap.
    for (uint32_t f = first; f <= last; ++f) frames->insert(f);
    if (at == text.size()) return true;
    if (text[at++] != ',') return false;
  }
}

struct ExportOptions {
  std::string folder;            // -o; empty: beside each input
  std::set<uint32_t> frames;     // from 1; empty: all
  bool sheet = false;
  uint32_t columns = 0;          // 0: nearly square
};

// At least four digits, padded with zeros: 7 gives "walk-0007.png", and 12345 stays
// "walk-12345.png".
std::string FrameFileName(const std::string& stem, uint32_t index) {
  char number[16];
  std::snprintf(number, sizeof number, "%04u", index);
  return stem + "-" + number + ".png";
}

class Exporter {
 public:
  // Only references are kept, so the options and the reporter must outlive the Exporter.
  Exporter(const ExportOptions& options, Reporter& reporter) : options_(options), reporter_(reporter) {}

  // Exports one file; false when anything in it failed.
  bool Export(const std::string& path) {
    std::string problem;
    const std::unique_ptr<FrameReader> opened = OpenSprite(path, &problem);
    if (!opened) return Fail(path + ": " + problem);
    Sprite& sprite = opened->Directory();

    // The frames asked for, from 0; numbers beyond the file are named.
    std::vector<uint32_t> selected;
    bool ok = true;
    // Numbers from 1 are turned into indexes from 0; because the set is ordered, selected is
    // ascending.
    if (options_.frames.empty()) {
      for (uint32_t i = 0; i < sprite.FrameCount(); ++i) selected.push_back(i);
    } else {
      for (uint32_t f : options_.frames) {
        if (f <= sprite.FrameCount()) {
          selected.push_back(f - 1);
        } else {
          // A missing number marks the file as failed, but the frames that exist are still
          // exported.
          ok = Fail(path + ": there is no frame " + std::to_string(f) + " (it holds " +
                    std::to_string(sprite.FrameCount()) + ")");
        }
      }
    }
    // With nothing to write, the file counts as failed.
    if (selected.empty()) return false;
    const std::string folder = options_.folder.empty() ? FolderOf(path) : options_.folder;
    const std::string stem = StemOf(path);
    // The export runs first, and ok is combined afterwards, so a missing frame number still fails
    // the file even when every write succeeded.
    return (options_.sheet ? ExportSheet(path, sprite, selected, JoinPath(folder, stem + "-sheet.png"))
                           : ExportFrames(path, sprite, selected, folder, stem)) &&
           ok;
  }

 private:
  // Always returns false, so callers can both report and set their result in one step: return
  // Fail(...) or ok = Fail(...).
  bool Fail(const std::string& line) {
    reporter_.Problem(line);
    return false;
  }

  bool Skipped(const std::string& path, uint32_t index, const std::string& reason) {
    return Fail(path + ": frame " + std::to_string(index + 1) + " skipped: " + reason);
  }

  void WarnIrregular(const std::string& path, uint32_t index, const StoredFrame& frame) {
    if (!frame.irregular.empty())
      reporter_.Problem(path + ": warning: frame " + std::to_string(index + 1) + " is irregular: " + frame.irregular);
  }

  // Entries are missing from some frame on to the last: the selected frames
  // from `from` on are all named in one line rather than one each.
  bool SkippedWithoutEntries(const std::string& path, const std::vector<uint32_t>& selected, std::size_t from) {
    // With one selected frame left, it is named alone; otherwise, for 10 selected frames and from
    // = 6, one line names 4 frames starting from selected[6] + 1.
    if (from + 1 == selected.size()) return Skipped(path, selected[from], "its directory entry lies past the end of the file");
    return Fail(path + ": " + std::to_string(selected.size() - from) + " frames from frame " +
                std::to_string(selected[from] + 1) + " on skipped: their directory entries lie past the end of the file");
  }

  // Writes a PNG unless an earlier input of this run already wrote that
  // file (two inputs with the same stem in one folder).
  bool Write(const std::string& path, const std::string& out, RgbaRows& rows) {
    // Two inputs can map to one output, for example a/walk.c16 and b/walk.c16 with -o out both
    // giving out/walk-0001.png; the second is refused rather than overwriting the first.
    const std::string key = OutputKey(out);
    if (written_.count(key)) return Fail(path + ": not written: " + out + " was already written for an earlier FILE");
    const std::string problem = WritePngFile(out, path, rows);
    if (!problem.empty()) return Fail(path + ": " + problem);
    // A key is recorded only after a successful write, so a failed write does not block a later
    // one.
    written_.insert(key);
    return true;
  }

  bool ExportFrames(const std::string& path, Sprite& sprite, const std::vector<uint32_t>& selected,
                    const std::string& folder, const std::string& stem) {
    bool ok = true;
    StoredFrame frame;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const uint32_t index = selected[i];
      // Every later entry is missing too, so the rest of the selection is reported at once and the
      // file fails.
      if (!sprite.Frame(index).hasEntry) return SkippedWithoutEntries(path, selected, i);
      const std::string problem = sprite.DecodeFrame(index, &frame);
      if (!problem.empty()) {
        ok = Skipped(path, index, problem);
        continue;
      }
      WarnIrregular(path, index, frame);
      // The rows view reads from frame, which the next iteration's DecodeFrame overwrites, so each
      // frame is written before the loop moves on.
      FrameRgbaRows rows(ViewOf(frame));
      if (!Write(path, JoinPath(folder, FrameFileName(stem, index + 1)), rows)) ok = false;
    }
    return ok;
  }

  bool ExportSheet(const std::string& path, Sprite& sprite, const std::vector<uint32_t>& selected,
                   const std::string& out) {
    // The cells take the size of the largest frame the directory finds
    // readable; the sheet's size is checked before any pixel is decoded.
    uint32_t cellWidth = 0, cellHeight = 0;
    for (uint32_t index : selected) {
      const FrameInfo& f = sprite.Frame(index);
      if (!Readable(f)) continue;
      // Frames of 10x20 and 30x5 give 30x20 cells.
      cellWidth = std::max<uint32_t>(cellWidth, f.width);
      cellHeight = std::max<uint32_t>(cellHeight, f.height);
    }
    bool ok = true;
    // cellWidth stays 0 when no selected frame is Readable with a nonzero width.
    if (cellWidth == 0) return Fail(path + ": no sheet written: none of the frames can be read");
    SheetLayout layout;
    std::string problem;
    // LayoutSheet places the grid; with columns 0 it picks a nearly square one, and its problem
    // text explains any refusal.
    if (!LayoutSheet(static_cast<uint32_t>(selected.size()), cellWidth, cellHeight, options_.columns, &layout,
                     &problem))
      return Fail(path + ": " + problem);

    // All decoded frames are held at once because the sheet needs every one of them. A null cell
    // stays empty (transparent).
    std::vector<StoredFrame> frames(selected.size());
    std::vector<const StoredFrame*> cells(selected.size(), nullptr);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (!sprite.Frame(selected[i]).hasEntry) {
        // Later entries are missing as well, so the loop stops and their cells stay null.
        ok = SkippedWithoutEntries(path, selected, i);
        break;
      }
      problem = sprite.DecodeFrame(selected[i], &frames[i]);
      if (problem.empty()) {
        WarnIrregular(path, selected[i], frames[i]);
        cells[i] = &frames[i];
      } else {
        ok = Skipped(path, selected[i], problem);
      }
    }
    SheetRows rows(layout, cells);
    // The sheet is still written when some frames were skipped, but the file then counts as
    // failed.
    return Write(path, out, rows) && ok;
  }

  const ExportOptions& options_;
  Reporter& reporter_;
  std::set<std::string> written_;  // OutputKey of every file written
};

int Export(const std::vector<std::string>& args) {
  ExportOptions chosen;
  bool options = true, columnsGiven = false;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // hasValue tells whether an option has a following argument to consume as its value.
    const bool hasValue = i + 1 < args.size();
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "-o") {
      if (!hasValue) return UsageError("-o needs a DIR");
      // The next argument is taken as the value even if it starts with '-'.
      chosen.folder = args[++i];
      if (chosen.folder.empty()) return UsageError("-o needs a DIR");
    } else if (options && arg == "--frames") {
      if (!hasValue) return UsageError("--frames needs a LIST");
      if (!ParseFrameList(args[++i], &chosen.frames))
        return UsageError("--frames " + args[i] + ": LIST is frame numbers from 1 and ranges such as 1,3-5");
    } else if (options && arg == "--sheet") {
      chosen.sheet = true;
    } else if (options && arg == "--columns") {
      if (!hasValue) return UsageError("--columns needs a number N");
      const std::string& text = args[++i];
      uint32_t n = 0;
      // At most five digits, and digits only, so stoul cannot overflow or meet a sign or space;
      // 99999 then fails the 65535 test.
      bool digits = !text.empty() && text.size() <= 5;
      for (char c : text) digits = digits && c >= '0' && c <= '9';
      if (digits) n = static_cast<uint32_t>(std::stoul(text));
      if (!digits || n == 0 || n > 65535) return UsageError("--columns " + text + ": N must be a number from 1 to 65535");
      chosen.columns = n;
      columnsGiven = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg + " for export (a file name that starts with - goes after --)");
    } else {
      files.push_back(arg);
    }
  }
  // Checked after the loop, so --columns may come before or after --sheet.
  if (columnsGiven && !chosen.sheet) return UsageError("--columns goes with --sheet");
  if (files.empty()) return UsageError("export needs at least one FILE");
  // The folder is checked once, before any file is read, so a bad -o stops the run with status 1.
  if (!chosen.folder.empty()) {
    const std::string problem = OutputFolderProblem(chosen.folder);
    if (!problem.empty()) {
      std::fprintf(stderr, "tamsorel: %s\n", OneLine(problem).c_str());
      return kExitFailed;
    }
  }
  Reporter reporter(true);
  Exporter exporter(chosen, reporter);
  int status = kExitOk;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Progress is numbered from 1, for example 2 of 3.
    reporter.Progress("exporting", i + 1, files.size(), files[i]);
    if (!exporter.Export(files[i])) status = kExitFailed;
  }
  return status;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("a command is missing: info, export, create or convert");
  const std::string& command = args[0];
  // The options and files for the command, without the command itself.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The command and every argument before "--" are scanned, so "tamsorel export x --help" prints
  // the help; a --help after "--" stays a file name.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n%s", kUsage, kHelp);
      return kExitOk;
    }
  }
  if (command == "info") return Info(rest);
  if (command == "export") return Export(rest);
  if (command == "create") return Create(rest);
  if (command == "convert") return Convert(rest);
  // An unrecognised command is a usage error, returned with status 2 like every other UsageError.
  return UsageError("unknown command " + command + " (info, export, create or convert)");
}

}  // namespace tamsorel::cli
