#include "thumbnail_provider/fitted_thumbnail.h"

#include <new>
#include <utility>
#include <vector>

#include "image/frame_reader.h"

namespace tamsorel {

namespace {

// The host's source, noting whether any read failed: the frame decoder
// reads a failed read's missing bytes as a file cut short and goes on,
// which suits a file that shrank, but a stream that fails gives no picture.
class NotingSource final : public ByteSource {
 public:
  // `*failed` outlives the source, which the reader owns.
  NotingSource(std::unique_ptr<ByteSource> inner, bool* failed) : inner_(std::move(inner)), failed_(failed) {}
  bool ReadAt(uint64_t offset, uint8_t* target, uint32_t count, uint32_t* obtained) override {
    const bool read = inner_->ReadAt(offset, target, count, obtained);
    if (!read) *failed_ = true;
    return read;
  }
  uint64_t Size() const override { return inner_->Size(); }

 private:
  std::unique_ptr<ByteSource> inner_;
  bool* failed_;
};

FittedThumbnail Failed(FittedThumbnail result, Status status, std::string why) {
  result.status = status;
  result.why = std::move(why);
  return result;
}

// Frame 1 shrunk into the canvas row by row: the stored frame as RGBA rows,
// through the scaler, each row turned into BGRA where it lands.
Status WriteScaled(FrameReader& reader, Extent size, uint8_t* pixels, std::size_t stride, std::string* why) {
  Status status = Status::kOk;
  const StoredFrame* stored = reader.Stored(0, &status, why);
  if (stored == nullptr) return status;
  FrameRgbaRows frame(ViewOf(*stored));
  ScaledRows scaled(frame, size);
  std::vector<uint8_t> row(std::size_t{size.width} * 4);
  for (uint32_t y = 0; y < size.height; ++y) {
    scaled.ReadRow(y, row.data());
    uint8_t* out = pixels + y * stride;
    for (std::size_t x = 0; x < row.size(); x += 4) {
      out[x] = row[x + 2];
      out[x + 1] = row[x + 1];
      out[x + 2] = row[x];
      out[x + 3] = row[x + 3];
    }
  }
  return Status::kOk;
}

}  // namespace

FittedThumbnail MakeFittedThumbnail(std::unique_ptr<ByteSource> source, NameSays name, uint32_t cx,
                                    const SpriteLimits& limits, ThumbnailCanvas& canvas) {
  FittedThumbnail result;
  if (cx == 0) return Failed(std::move(result), Status::kBadRequest, "the thumbnail size is 0");
  try {
    bool readFailed = false;
    Verdict verdict;
    const std::unique_ptr<FrameReader> reader =
        FrameReader::Open(std::make_unique<NotingSource>(std::move(source), &readFailed), name, limits, &verdict, Sprite::Reading::kDirectory);
    if (readFailed) return Failed(std::move(result), Status::kReadFailed, "the stream failed a read");
    if (!reader) return Failed(std::move(result), verdict.status, verdict.reason);
    if (reader->HeldFrames() == 0) return Failed(std::move(result), Status::kNoFrame, "the file holds no frame");
    const FrameInfo& first = reader->Frame(0);
    result.frameWidth = first.width;
    result.frameHeight = first.height;
    const Status check = reader->Check(0);
    if (check != Status::kOk) return Failed(std::move(result), check, "frame 1: " + first.damaged);

    result.size = FitWithin(first.width, first.height, cx);
    result.scaled = !(result.size == Extent{first.width, first.height});
    const std::size_t stride = std::size_t{result.size.width} * 4;
    uint8_t* pixels = canvas.Allocate(result.size.width, result.size.height, stride);
    if (pixels == nullptr) return Failed(std::move(result), Status::kOutOfMemory, "no memory for the bitmap");
    std::string why;
    const Status written = result.scaled ? WriteScaled(*reader, result.size, pixels, stride, &why)
                                         : reader->ReadFrame(0, Channels::kBgra, pixels, stride, &why);
    if (written != Status::kOk) return Failed(std::move(result), written, "frame 1: " + why);
    if (readFailed) return Failed(std::move(result), Status::kReadFailed, "the stream failed a read");
    result.status = Status::kOk;
    return result;
  } catch (const std::bad_alloc&) {
    return Failed(std::move(result), Status::kOutOfMemory, "out of memory");
  }
}

}  // namespace tamsorel
