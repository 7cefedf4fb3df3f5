// libFuzzer target for the image plug-ins' own logic, over the sprite core:
//   - the gdk-pixbuf loader (its S16/C16 module) fed the file in chunks of
//     sizes the input chooses, with the size callback sometimes asking for
//     no image, then every frame of an animation shown through its iterator
//     on its one canvas, whose pixels outside the frame on show must be
//     transparent (the rectangle of the frame before was cleared);
//   - the Qt handler reading the file from a QBuffer as SPR, S16, C16 or
//     with the kind to be sniffed, with size, count, jumps and reads.
// Input: a selector byte, a chunk-size byte, then the file.
//
// Decoding is what an input costs (pixel memory and a conversion for every
// pixel), so each input decodes at most kPixelBudget pixels: an image whose
// announced size passes it is declined at its size, later frames past it
// are skipped (the iterator moves on without showing them, the Qt handler
// jumps over them).  Every frame that is decoded gets every check.

// GLib's headers before Qt's: Qt's "signals" keyword would rename a field of theirs.
#define TAMSOREL_LOADER_SPR 0
#include "loader.cpp"  // the module's code, not loaded as a module

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_require.h"
#include "sprite_plugin.h"

namespace {

using tamsorel::fuzz::Require;

constexpr uint64_t kPixelBudget = uint64_t{64} << 10;

uint64_t Pixels(uint32_t width, uint32_t height) { return uint64_t{width} * height; }

// What the loader must show, from the core's own lists: the readable frames
// in file order while the canvas that holds them stays within its bound.
struct Placed {
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // sizes, in order
  uint32_t width = 0;                                  // the canvas
  uint32_t height = 0;
};

Placed PlacedFrames(const uint8_t* file, std::size_t size) {
  Placed placed;
  Verdict verdict;
  const std::unique_ptr<FrameReader> reader = FrameReader::Open(
      std::unique_ptr<ByteSource>(new MemorySource(file, size)), NameSays::kSprite16, SpriteLimits{}, &verdict);
  if (!reader) return placed;
  for (const uint32_t index : reader->ReadableIndices()) {
    const FrameInfo& frame = reader->Frame(index);
    const uint32_t w = std::max<uint32_t>(placed.width, frame.width);
    const uint32_t h = std::max<uint32_t>(placed.height, frame.height);
    if (uint64_t{w} * h * 4 > kCanvasBytes) continue;
    placed.width = w;
    placed.height = h;
    placed.frames.emplace_back(frame.width, frame.height);
  }
  return placed;
}

// Every pixel of `pixbuf` outside the frame at its top-left is as the
// canvas was made: all four bytes zero.  A check of the target's own, left
// out of the coverage the fuzzer steers by (it would only reward canvases).
__attribute__((no_sanitize("coverage"))) bool ClearOutside(GdkPixbuf* pixbuf, uint32_t frameWidth,
                                                           uint32_t frameHeight) {
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const std::size_t rowBytes = std::size_t{4} * static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const uint32_t height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  for (uint32_t y = 0; y < height; ++y) {
    const guchar* row = pixels + y * stride;
    const std::size_t from = y < frameHeight ? std::size_t{4} * frameWidth : 0;
    // Zero, and every byte after it the same as the one before.
    if (from < rowBytes && (row[from] != 0 || std::memcmp(row + from, row + from + 1, rowBytes - from - 1) != 0))
      return false;
  }
  return true;
}

struct Seen {
  int prepared = 0;
  int width = 0;
  int height = 0;
  bool noImage = false;
  uint64_t budget = 0;  // an image larger than this is declined at its size
  GdkPixbuf* image = nullptr;
  GdkPixbufAnimation* animation = nullptr;
};

void SizeOf(int* width, int* height, gpointer data) {
  Seen* seen = static_cast<Seen*>(data);
  Require(*width > 0 && *height > 0, "the announced size has no pixels");
  seen->width = *width;
  seen->height = *height;
  if (seen->noImage || Pixels(*width, *height) > seen->budget) *width = *height = 0;
}

void Prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation* animation, gpointer data) {
  Seen* seen = static_cast<Seen*>(data);
  ++seen->prepared;
  Require(gdk_pixbuf_get_width(pixbuf) == seen->width && gdk_pixbuf_get_height(pixbuf) == seen->height,
          "the image is not the size announced");
  seen->image = GDK_PIXBUF(g_object_ref(pixbuf));
  if (animation) seen->animation = GDK_PIXBUF_ANIMATION(g_object_ref(animation));
}

void Updated(GdkPixbuf*, int, int, int, int, gpointer) {}

void FuzzLoader(uint8_t selector, uint8_t chunkByte, const uint8_t* file, std::size_t size) {
  GdkPixbufModule module = {};
  fill_vtable(&module);
  Seen seen;
  seen.noImage = (selector & 0x10) != 0;
  // An image (an animation's canvas) larger than the budget is declined at
  // its size, before anything is decoded.
  seen.budget = kPixelBudget;
  GError* error = nullptr;
  gpointer context = module.begin_load(SizeOf, Prepared, Updated, &seen, &error);
  Require(context != nullptr, "begin_load failed");
  // Chunks of 1 to 64 bytes, or the rest in one piece.
  const std::size_t chunk = (chunkByte & 0x80) ? size : 1 + (chunkByte & 0x3F);
  bool fed = true;
  for (std::size_t at = 0; at < size && fed; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    fed = module.load_increment(context, file + at, static_cast<guint>(n), &error);
    Require(fed == (error == nullptr), "load_increment's result and error disagree");
  }
  g_clear_error(&error);
  const gboolean done = module.stop_load(context, &error);
  Require(done == (error == nullptr), "stop_load's result and error disagree");
  Require(!done || !fed || seen.prepared == 1, "a loaded image was not handed over once");
  if (error) Require(error->message && error->message[0], "an error without words");
  g_clear_error(&error);
  if (!seen.image) {
    Require(!seen.animation, "an animation without an image");
    return;
  }
  // Each frame shows for 100 ms, in turn, from the start on: step s (at
  // s * 100 ms + 50 ms) shows frame s modulo the frames shown, on the
  // canvas that holds them all.
  const Placed placed = PlacedFrames(file, size);
  const std::size_t count = placed.frames.size();
  Require(count > 0, "an image of a sprite with nothing to show");
  Require(static_cast<uint32_t>(seen.width) == placed.width && static_cast<uint32_t>(seen.height) == placed.height,
          "the image is not the size that holds the frames shown");
  Require((seen.animation != nullptr) == (count > 1), "an animation of one frame, or several frames without one");
  Require(ClearOutside(seen.image, placed.frames[0].first, placed.frames[0].second),
          "the image is not transparent around the first frame");
  g_object_unref(seen.image);
  if (!seen.animation) return;
  uint64_t budget = kPixelBudget - Pixels(placed.width, placed.height);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Require(gdk_pixbuf_animation_get_width(seen.animation) == seen.width &&
              gdk_pixbuf_animation_get_height(seen.animation) == seen.height,
          "the animation is not the size announced");
  GTimeVal start = {1000, 0};
  GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(seen.animation, &start);
  bool canvas = false;  // the iterator's canvas has been made
  for (int step = 1; step <= 40; ++step) {
    GTimeVal now = {1000 + step / 10, (step % 10) * 100000 + 50000};
    const std::size_t index = step % count;
    Require(gdk_pixbuf_animation_iter_advance(iter, &now) == (index != (step - 1) % count),
            "the animation moved on at another time than a frame's 100 ms");
    // The first frame is the image already made; any other is decoded now
    // onto the iterator's canvas, made once, and checked all over.
    const uint64_t pixels = index == 0 ? 0 : Pixels(placed.width, placed.height) * (canvas ? 2 : 3);
    if (pixels > budget) continue;
    budget -= pixels;
    canvas = canvas || index != 0;
    GdkPixbuf* pixbuf = gdk_pixbuf_animation_iter_get_pixbuf(iter);
    Require(pixbuf != nullptr, "an animation frame without a pixbuf");
    Require(gdk_pixbuf_get_width(pixbuf) == seen.width && gdk_pixbuf_get_height(pixbuf) == seen.height,
            "an animation frame not on the animation's canvas");
    Require(ClearOutside(pixbuf, placed.frames[index].first, placed.frames[index].second),
            "an animation frame not transparent around it: the frame before was left on the canvas");
  }
  g_object_unref(iter);
  g_object_unref(seen.animation);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void FuzzQt(uint8_t selector, const uint8_t* file, std::size_t size) {
  static const char* const kFormats[] = {"spr", "s16", "c16", ""};
  QByteArray bytes(reinterpret_cast<const char*>(file), static_cast<int>(size));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  tamsorel::plugins::SpriteHandler handler;
  handler.setDevice(&buffer);
  handler.setFormat(kFormats[selector & 3]);
  if (!handler.canRead()) return;
  const int count = handler.imageCount();
  Require(count >= 0, "a negative frame count");
  if (count == 0) {
    // A sprite with no readable frame: refused, with the core's reason.
    QImage image;
    Require(!handler.read(&image) && image.isNull(), "a sprite without readable frames gave an image");
    Require(!handler.Problem().isEmpty(), "a refusal without words");
    return;
  }
  const QSize announced = handler.option(QImageIOHandler::Size).toSize();
  Require(announced.width() > 0 && announced.height() > 0, "a readable file without its first frame's size");
  uint64_t budget = kPixelBudget;
  if (selector & 0x20) Require(handler.jumpToImage(count - 1), "cannot jump to the last frame");
  for (int i = 0; i < 64; ++i) {
    if (i > 0 && !handler.jumpToNextImage()) break;
    // Before a read the size is that of the frame about to be read; after
    // it, that of the frame just read.
    const QSize size = handler.option(QImageIOHandler::Size).toSize();
    const uint64_t pixels = size.isValid() ? Pixels(size.width(), size.height()) : 0;
    if (pixels > budget) continue;
    QImage image;
    if (!handler.read(&image)) {
      Require(!handler.Problem().isEmpty(), "a failed read without words");
      break;
    }
    budget -= pixels;
    Require(image.format() == QImage::Format_RGBA8888, "a frame not RGBA8888");
    Require(image.size() == size, "a frame not the size announced for it");
    Require(handler.option(QImageIOHandler::Size).toSize() == image.size(), "the size after a read is not the frame's");
    if (i == 0 && !(selector & 0x20)) Require(image.size() == announced, "the first frame not the size announced");
  }
  Require(!handler.jumpToImage(count), "a jump past the last frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  if (selector & 0x80) {
    FuzzQt(selector, data + 2, size - 2);
  } else {
    FuzzLoader(selector, data[1], data + 2, size - 2);
  }
  return 0;
}
