#include "sprite/sprite.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitmap/bitmap_header.h"
#include "sprite/frame_fill.h"
#include "sprite/sprite_format.h"

namespace tamsorel {

namespace {

// Entries are read in pieces of this many, so a directory of any claimed
// length costs memory for the entries the file really holds.
constexpr uint32_t kEntriesPerRead = 512;

// Line offsets of C16 frames kept from the directory for decoding, at most
// (a million lines); the tables of further frames are read again when their
// frame is decoded.
constexpr std::size_t kKeptLineTableBytes = std::size_t{4} << 20;


std::string LineProblem(uint32_t line, const char* what) {
  return "line " + std::to_string(line) + " " + what;
}

std::string Pixels(uint64_t count) { return std::to_string(count) + (count == 1 ? " pixel" : " pixels"); }

// The file as the C16 expander reads it: through the sprite's read buffer.
class BufferReader {
 public:
  BufferReader(ReadBuffer& buffer, ByteSource& source) : buffer_(buffer), source_(source) {}

  ReadBuffer* Buffer() const { return &buffer_; }
  void Seek(uint64_t offset) { buffer_.Seek(offset); }
  bool ReadExactly(void* target, uint32_t count) {
    uint32_t obtained = 0;
    return buffer_.Read(source_, target, count, &obtained) && obtained == count;
  }
  uint32_t ReadSome(uint8_t* target, std::size_t count) {
    uint32_t obtained = 0;
    buffer_.Read(source_, target, static_cast<uint32_t>(count), &obtained);
    return obtained;
  }

 private:
  ReadBuffer& buffer_;
  ByteSource& source_;
};

}  // namespace

Sprite::Sprite(ByteSource& source, uint32_t capacity, Reading reading, const SpriteLimits& limits)
    : source_(source),
      reading_(reading),
      limits_(limits),
      storage_(new (std::nothrow) uint8_t[capacity]),
      buffer_(storage_.get(), capacity) {}

std::unique_ptr<Sprite> Sprite::Open(ByteSource& source, NameSays name, Verdict* verdict, Reading reading,
                                     const SpriteLimits& limits) {
  auto fail = [verdict](Status status, const char* reason) {
    verdict->status = status;
    verdict->reason = reason;
    return nullptr;
  };
  // Reading only the directory, the buffer serves the decodes of frames a
  // host may still ask for: a small one will do.
  const uint32_t capacity =
      reading == Reading::kDirectory ? ReadBuffer::kSeekFill : ReadBuffer::CapacityFor(source.Size());
  std::unique_ptr<Sprite> sprite(new (std::nothrow) Sprite(source, capacity, reading, limits));
  if (!sprite || !sprite->storage_) return fail(Status::kOutOfMemory, "out of memory");
  try {
    if (!sprite->ReadDirectory(name, verdict)) return nullptr;
  } catch (const std::bad_alloc&) {
    return fail(Status::kOutOfMemory, "out of memory");
  }
  return sprite;
}

std::unique_ptr<Sprite> Sprite::Open(ByteSource& source, NameSays name, std::string* problem, Reading reading,
                                     const SpriteLimits& limits) {
  Verdict verdict;
  std::unique_ptr<Sprite> sprite = Open(source, name, &verdict, reading, limits);
  if (!sprite) *problem = verdict.reason;
  return sprite;
}

bool Sprite::ReadExactly(uint64_t offset, void* target, uint32_t count) {
  uint32_t obtained = 0;
  if (reading_ == Reading::kDirectory)
    return source_.ReadAt(offset, static_cast<uint8_t*>(target), count, &obtained) && obtained == count;
  buffer_.Seek(offset);
  return buffer_.Read(source_, target, count, &obtained) && obtained == count;
}

bool Sprite::ReadDirectory(NameSays name, Verdict* verdict) {
  const uint64_t size = source_.Size();
  // A name says the kind: the header alone answers then, judged as if it
  // were all there is (frame 1's entry is read with the others below, each
  // byte once).  Nameless bytes are sniffed by frame 1's entry too.
  const std::size_t judged = name == NameSays::kNothing ? kJudgeBytes
                             : name == NameSays::kSpr   ? kSprHeaderSize
                                                        : kSprite16HeaderSize;
  uint8_t header[kJudgeBytes];
  // A file too short for the header its name says is judged on no bytes.
  const auto wanted = static_cast<uint32_t>(name == NameSays::kNothing ? std::min<uint64_t>(size, judged)
                                            : size >= judged               ? judged
                                                                           : 0);
  if (wanted > 0 && !ReadExactly(0, header, wanted)) {
    verdict->status = Status::kReadFailed;
    verdict->reason = "its header cannot be read";
    return false;
  }
  *verdict = Judge(header, wanted, name == NameSays::kNothing ? size : wanted, name);
  if (verdict->status != Status::kOk) return false;
  kind_ = verdict->kind;
  format_ = verdict->format;
  frameCount_ = verdict->claimedFrames;
  const uint32_t headerSize = verdict->headerBytes;

  uint64_t directoryEnd = 0;
  if (kind_ != SpriteKind::kC16) {
    // Consecutive entries; only those the file holds are read, and they
    // end the directory: a header that claims more frames than the file
    // has room for still shows those it holds.
    const uint64_t held = size > headerSize ? (size - headerSize) / kFrameEntrySize : 0;
    entries_.resize(static_cast<std::size_t>(std::min<uint64_t>(frameCount_, held)));
    directoryEnd = headerSize + uint64_t{kFrameEntrySize} * entries_.size();
    uint8_t bytes[kEntriesPerRead * kFrameEntrySize];
    for (std::size_t first = 0; first < entries_.size(); first += kEntriesPerRead) {
      const auto n = static_cast<uint32_t>(std::min<std::size_t>(kEntriesPerRead, entries_.size() - first));
      if (!ReadExactly(headerSize + first * kFrameEntrySize, bytes, n * kFrameEntrySize)) {
        entries_.resize(first);
        break;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const FrameEntry e = ParseFrameEntry(bytes + i * kFrameEntrySize);
        entries_[first + i].info = FrameInfo{e.offset, e.width, e.height, true, Status::kOk, {}, {}};
      }
    }
  } else {
    // Each entry is followed by its frame's line table, so the entries are
    // found one after the other; the walk stops at the end of the file.
    uint64_t at = headerSize;
    directoryEnd = at;
    for (uint32_t i = 0; i < frameCount_; ++i) {
      uint8_t bytes[kFrameEntrySize];
      if (at + kFrameEntrySize > size || !ReadExactly(at, bytes, kFrameEntrySize)) break;
      const FrameEntry e = ParseFrameEntry(bytes);
      Entry entry;
      entry.info = FrameInfo{e.offset, e.width, e.height, true, Status::kOk, {}, {}};
      entry.tableAt = at + kFrameEntrySize;
      const uint64_t tableBytes = e.height > 0 ? 4 * (uint64_t{e.height} - 1) : 0;
      at = entry.tableAt + tableBytes;
      if (at > size) {
        // Where its lines start cannot be known.  Its bytes may well be
        // the pixels of the frames before it: only whole entries end the
        // directory.
        entry.info.status = Status::kDamaged;
        entry.info.damaged = "its line table is cut off by the end of the file";
        entries_.push_back(std::move(entry));
        break;
      }
      entries_.push_back(std::move(entry));
      directoryEnd = at;
    }
  }

  for (Entry& entry : entries_) {
    if (entry.info.status != Status::kOk) continue;
    CheckPixelsOf(entry, directoryEnd);
    if (kind_ == SpriteKind::kC16 && entry.info.status == Status::kOk && reading_ == Reading::kFrames) KeepLinesOf(entry);
    if (entry.info.status == Status::kOk) ++readableFrames_;
  }
  return true;
}

// What the directory alone tells about a frame's pixels.
void Sprite::CheckPixelsOf(Entry& entry, uint64_t directoryEnd) const {
  FrameInfo& f = entry.info;
  const FrameEntry located{f.offset, f.width, f.height};
  const FrameFault fault = CheckFrame(kind_, format_, located, directoryEnd, source_.Size(), limits_.framePixelBytes);
  if (fault != FrameFault::kNone) {
    f.status = StatusOf(fault);
    f.damaged = FrameFaultText(fault, kind_, located, limits_.framePixelBytes);
  } else if (kind_ != SpriteKind::kC16) {
    const uint64_t bytes = uint64_t{f.width} * BytesPerPixel(format_) * f.height;
    if (f.offset + bytes > source_.Size())
      f.irregular = "its pixel data is cut off by the end of the file: the last " +
                    Pixels((f.offset + bytes - source_.Size() + BytesPerPixel(format_) - 1) / BytesPerPixel(format_)) +
                    " stay transparent";
  }
}

// C16: keeps the frame's line table while kKeptLineTableBytes allows, so
// that decoding frames one after the other does not go back to the
// directory for each.  Where lines start does not damage a frame: lines
// that point outside the pixel data are expanded by the same rules as any
// other (what cannot be read stays transparent).
void Sprite::KeepLinesOf(Entry& entry) {
  const std::size_t tableBytes = 4 * std::size_t{entry.info.height - 1u};
  const std::size_t keptAt = lineTables_.size();
  if (tableBytes > kKeptLineTableBytes - keptAt) return;
  lineTables_.resize(keptAt + tableBytes);
  if (tableBytes > 0 &&
      !ReadExactly(entry.tableAt, lineTables_.data() + keptAt, static_cast<uint32_t>(tableBytes))) {
    lineTables_.resize(keptAt);
    return;
  }
  entry.keptAt = keptAt;
}

const FrameInfo& Sprite::Frame(uint32_t index) const {
  if (index < entries_.size()) return entries_[index].info;
  static const FrameInfo missing = [] {
    FrameInfo info;
    info.status = Status::kDamaged;
    info.damaged = "its directory entry lies past the end of the file";
    return info;
  }();
  return missing;
}

std::string Sprite::DecodeFrame(uint32_t index, StoredFrame* out, Status* status) {
  Status ignored;
  if (!status) status = &ignored;
  out->width = out->height = 0;
  std::string problem;
  // Every path, the words for a damaged frame included, may allocate:
  // nothing thrown leaves here.
  try {
    if (index >= frameCount_) {
      *status = Status::kNoFrame;
      problem = "there is no frame " + std::to_string(index + 1);
    } else if (Frame(index).status != Status::kOk) {
      *status = Frame(index).status;
      problem = Frame(index).damaged;
    } else {
      *status = Status::kOk;
      problem = Decode(entries_[index], out);
      if (!problem.empty()) *status = Status::kReadFailed;
    }
  } catch (const std::bad_alloc&) {
    *status = Status::kOutOfMemory;
    problem = "out of memory";  // short enough to need no allocation
  }
  if (*status != Status::kOk) {
    out->width = out->height = 0;
    out->pixels.clear();
  }
  return problem;
}

std::string Sprite::Decode(const Entry& entry, StoredFrame* out) {
  out->format = format_;
  out->width = entry.info.width;
  out->height = entry.info.height;
  out->irregular.clear();
  const std::size_t rowBytes = out->RowBytes();
  if (kind_ != SpriteKind::kC16) {
    out->pixels.resize(rowBytes * out->height);
    return Fill(entry, out->pixels.data(), rowBytes, out->pixels.size(), &out->irregular);
  }
  // The expander's rows are a 16-bit bitmap's (odd widths carry a padding
  // pixel); they are packed to the frame's width afterwards.
  const uint32_t width = entry.info.width, height = entry.info.height;
  const std::size_t bitmapRow = Sprite16Stride(width);
  out->pixels.resize(bitmapRow * height);
  const std::string problem = Fill(entry, out->pixels.data(), bitmapRow, out->pixels.size(), &out->irregular);
  if (!problem.empty()) return problem;
  if (bitmapRow != rowBytes) {
    uint8_t* const pixels = out->pixels.data();
    for (uint32_t y = 1; y < height; ++y) std::memmove(pixels + rowBytes * y, pixels + bitmapRow * y, rowBytes);
    out->pixels.resize(rowBytes * height);
  }
  return {};
}

Status Sprite::DecodeInto(uint32_t index, uint8_t* pixels, std::size_t stride, std::size_t bytes,
                          std::size_t* rowStride, std::string* why) {
  try {
    if (index >= frameCount_) {
      *why = "there is no frame " + std::to_string(index + 1);
      return Status::kNoFrame;
    }
    const FrameInfo& info = Frame(index);
    if (info.status != Status::kOk) {
      *why = info.damaged;
      return info.status;
    }
    // SPR and S16 rows go where the caller's rows start; C16 lines make a
    // 16-bit bitmap at the start of the memory.
    const std::size_t rowBytes = std::size_t{info.width} * BytesPerPixel(format_);
    const std::size_t rows = kind_ == SpriteKind::kC16 ? Sprite16Stride(info.width) : stride;
    if (stride < rowBytes || bytes / rows < info.height) return Status::kBufferTooSmall;
    std::string irregular;
    *why = Fill(entries_[index], pixels, rows, rows * info.height, &irregular);
    if (!why->empty()) return Status::kReadFailed;
    *rowStride = rows;
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kOutOfMemory;
  }
}

// Fills the frame into `bytes` of memory, rows `stride` apart: SPR and S16
// rows as stored (what the file does not hold stays transparent), C16 lines
// expanded into a 16-bit bitmap whose rows must be Sprite16Stride apart.
std::string Sprite::Fill(const Entry& entry, uint8_t* pixels, std::size_t stride, std::size_t bytes,
                         std::string* irregularity) {
  const FrameEntry frameEntry{entry.info.offset, entry.info.width, entry.info.height};
  BufferReader reader(buffer_, source_);
  if (kind_ != SpriteKind::kC16) {
    const FrameFill fill = FillFrame(reader, kind_, format_, frameEntry, nullptr, pixels, stride, bytes);
    if (fill.missingBytes > 0) {
      const uint32_t bpp = BytesPerPixel(format_);
      *irregularity = entry.info.irregular.empty() ? "its pixel data cannot be read whole: the last " +
                                                         Pixels((fill.missingBytes + bpp - 1) / bpp) +
                                                         " stay transparent"
                                                   : entry.info.irregular;
    }
    return {};
  }
  const uint32_t height = entry.info.height;
  const uint8_t* table = nullptr;
  if (entry.keptAt != kNotKept) {
    table = lineTables_.data() + entry.keptAt;
  } else {
    lineTable_.resize(4 * std::size_t{height - 1u});
    if (height > 1 && !ReadExactly(entry.tableAt, lineTable_.data(), static_cast<uint32_t>(lineTable_.size())))
      return "its line table cannot be read";
    table = lineTable_.data();
  }
  std::memset(pixels, 0, bytes);
  const FrameFill fill = FillFrame(reader, kind_, format_, frameEntry, table, pixels, stride, bytes);
  const C16Irregularity& irregular = fill.lines;
  switch (irregular.kind) {
    case C16Irregularity::Kind::kNone: break;
    case C16Irregularity::Kind::kShortLine:
      *irregularity = LineProblem(irregular.line, ("holds " + Pixels(irregular.pixels) +
                                                    " fewer than the frame is wide: the next line starts early").c_str());
      break;
    case C16Irregularity::Kind::kLongLine:
      *irregularity = LineProblem(irregular.line, ("holds " + Pixels(irregular.pixels) +
                                                    " more than the frame is wide: they run on into the next row").c_str());
      break;
    case C16Irregularity::Kind::kCut:
      *irregularity = LineProblem(irregular.line, "is cut off by the end of the file: what is missing stays transparent");
      break;
    case C16Irregularity::Kind::kPastFrame:
      *irregularity = LineProblem(irregular.line, "runs past the end of the frame: the rest is cut off");
      break;
    case C16Irregularity::Kind::kIdleRuns:
      *irregularity = LineProblem(irregular.line, "holds more empty runs than any frame needs: the rest stays transparent");
      break;
  }
  return {};
}

}  // namespace tamsorel
