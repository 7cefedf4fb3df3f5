// gdk-pixbuf loader module for sprite files: GTK programs (image viewers,
// file choosers, thumbnailers) open SPR, S16 and C16 files through it.
//
// Which of the two kinds a file is cannot be told from its bytes (an SPR
// file has no flags), only from its name: gdk-pixbuf picks a loader by the
// file's MIME type, so this source is built as two modules, one for
// image/x-tamsorel-spr (TAMSOREL_LOADER_SPR=1) and one for the two 16-bit
// types (TAMSOREL_LOADER_SPR=0), whose header flags tell S16 from C16.  The
// module's type is the name the core's verdict is given.  The 16-bit module
// also registers signatures for hosts that pick a loader by the first bytes
// (see fill_info); SPR has none to register.
//
// Loading is incremental: the bytes are gathered as they arrive (up to the
// 1 GiB a file may have, in memory taken with g_try_realloc), and the image
// is made when the last byte is in.  What is shown are the readable frames
// in file order, as the core's FrameReader lists them.  A file of one frame
// is a plain image whose size is announced as soon as its directory entry is
// there.  A file of several is an animation that shows each frame for 100
// ms and loops; as GIF animations do, it has the size that holds every frame
// (each placed at the top-left, the rest transparent), announced when the
// file is whole.  That canvas takes at most kCanvasBytes of RGBA: a frame
// that would take it past is left out, and a file left with one frame shows
// as a still image.  Each iterator draws on one canvas of its own, made once:
// a step clears the rectangle of the frame before and decodes the next one
// into it.
//
// The module runs inside other people's programs: no allocation that
// depends on the input may abort the host.  Memory is taken with GLib's
// g_try_* functions or C++ allocation whose failure is caught before it
// reaches gdk-pixbuf; every entry point catches at the C boundary.  A load
// that failed or was declined stays so: nothing more is decoded and no
// signal fires, and every failure is one GError with the reason in words,
// its code chosen from the core's Status (ErrorCode).  What a load holds:
// the file's bytes and the core's one frame, plus the image on show and
// each iterator's canvas.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if TAMSOREL_PIXBUF_ALLOCATION_SEAM
#include <atomic>
#endif

#include "image/frame_reader.h"
#include "sprite/byte_source.h"
#include "sprite/verdict.h"

#include <gdk-pixbuf/gdk-pixbuf-io.h>

#ifndef TAMSOREL_LOADER_SPR
#error "build with TAMSOREL_LOADER_SPR=1 (the SPR module) or 0 (the S16 and C16 module)"
#endif

namespace {

using tamsorel::ByteSource;
using tamsorel::Channels;
using tamsorel::FrameEntry;
using tamsorel::FrameFault;
using tamsorel::FrameInfo;
using tamsorel::FrameReader;
using tamsorel::MemorySource;
using tamsorel::NameSays;
using tamsorel::SpriteLimits;
using tamsorel::Status;
using tamsorel::Verdict;

constexpr bool kSpr = TAMSOREL_LOADER_SPR != 0;
constexpr const char* kKind = kSpr ? "SPR" : "S16/C16";
// What the module's MIME type says of a file's kind.
constexpr NameSays kName = kSpr ? NameSays::kSpr : NameSays::kSprite16;
constexpr int kFrameMilliseconds = 100;
constexpr SpriteLimits kLimits{};
// An animation's canvas, 4 bytes a pixel, takes at most as many bytes as a
// frame's pixels may take.
constexpr uint64_t kCanvasBytes = kLimits.framePixelBytes;

// The one table from the core's Status to gdk-pixbuf's codes.  A frame or
// canvas over the memory limit is refused for the memory it would take.
GdkPixbufError ErrorCode(Status status) {
  switch (status) {
    case Status::kOutOfMemory:
    case Status::kTooLarge:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case Status::kNotSprite:
    case Status::kNeedMore:
    case Status::kDamaged:
    case Status::kNoFrame:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case Status::kOk:
    case Status::kReadFailed:
    case Status::kBadRequest:
    case Status::kBufferTooSmall:
      break;
  }
  return GDK_PIXBUF_ERROR_FAILED;
}

// --- The allocation seam of the tests' build (TAMSOREL_PIXBUF_ALLOCATION_SEAM,
// never installed): every allocation whose size or number depends on the
// input asks AllocationRefused() first, and the test makes the Nth of a
// load fail through the two functions below, which only it calls.
#if TAMSOREL_PIXBUF_ALLOCATION_SEAM
std::atomic<long> seam_fail_at{0};
std::atomic<long> seam_count{0};

bool AllocationRefused() {
  const long n = ++seam_count;
  return n == seam_fail_at.load();
}
#else
constexpr bool AllocationRefused() { return false; }
#endif

// Text built for a message: like any allocation it may fail.
std::string Words(std::string text) {
  if (AllocationRefused()) throw std::bad_alloc();
  return text;
}

std::string FrameWords(uint32_t index, const std::string& what) {
  return Words("frame " + std::to_string(index + 1) + ": " + what);
}

std::string CanvasWords(uint32_t index, uint32_t width, uint32_t height) {
  return FrameWords(index, "its " + std::to_string(width) + " \u00D7 " + std::to_string(height) +
                               " pixels take more than the " + tamsorel::MiBText(kCanvasBytes) +
                               " of RGBA an image may have");
}

bool PassesCanvas(uint32_t width, uint32_t height) { return uint64_t{width} * height * 4 > kCanvasBytes; }

// --- The file's bytes as they arrive.  GLib's growing arrays abort the
// process when memory runs out; this buffer reports it instead.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { g_free(data_); }

  const uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

  // Appends `count` bytes; false when the memory cannot be had (nothing
  // changes then).  The capacity grows by doubling, never past `limit`,
  // which the caller has checked size + count against.
  bool Append(const guchar* bytes, std::size_t count, std::size_t limit) {
    if (count == 0) return true;
    if (count > capacity_ - size_) {
      const std::size_t doubled = capacity_ == 0 ? 4096 : capacity_ <= limit / 2 ? capacity_ * 2 : limit;
      const std::size_t want = std::max(doubled, size_ + count);
      if (AllocationRefused()) return false;
      void* grown = g_try_realloc(data_, want);
      if (!grown) return false;
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = want;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
  }

  // Gives back what the doubling took beyond the file, once it is whole.
  void Trim() {
    if (size_ == 0 || size_ == capacity_) return;
    if (void* trimmed = g_try_realloc(data_, size_)) {
      data_ = static_cast<uint8_t*>(trimmed);
      capacity_ = size_;
    }
  }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The file's bytes and its frame reader, shared by the load, the animation
// and its iterators.  Iterators of one animation may be used from different
// threads: `lock` keeps their reading one at a time.
struct Held {
  gint refs = 1;
  Bytes bytes;
  std::unique_ptr<FrameReader> reader;  // reads `bytes`
  std::vector<uint32_t> shown;          // the frames on show, in file order
  int width = 0;                        // the canvas
  int height = 0;
  GMutex lock;
  Held() { g_mutex_init(&lock); }
  ~Held() { g_mutex_clear(&lock); }
};

Held* Ref(Held* held) {
  g_atomic_int_inc(&held->refs);
  return held;
}

void Unref(Held* held) {
  if (held && g_atomic_int_dec_and_test(&held->refs)) delete held;
}

class Locked {
 public:
  explicit Locked(GMutex* mutex) : mutex_(mutex) { g_mutex_lock(mutex_); }
  ~Locked() { g_mutex_unlock(mutex_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  GMutex* mutex_;
};

// The frames on show and the canvas that holds them: the readable frames in
// file order while the canvas stays within kCanvasBytes.  kOk, or why
// nothing can be shown (then `why` says it in words).
Status PlaceFrames(Held* held, std::string* why) {
  const FrameReader& reader = *held->reader;
  if (AllocationRefused()) throw std::bad_alloc();  // the list, as ReadableIndices may
  held->shown = reader.ReadableIndices();
  if (held->shown.empty()) {
    // None is readable: frame 1's reason speaks for the file.
    const Status status = reader.Check(0);
    *why = FrameWords(0, reader.Frame(0).damaged);
    return status == Status::kOk ? Status::kDamaged : status;
  }
  const uint32_t firstReadable = held->shown.front();
  uint32_t width = 0, height = 0;
  std::size_t kept = 0;
  for (const uint32_t index : held->shown) {
    const FrameInfo& frame = reader.Frame(index);
    const uint32_t w = std::max<uint32_t>(width, frame.width), h = std::max<uint32_t>(height, frame.height);
    if (PassesCanvas(w, h)) continue;
    width = w;
    height = h;
    held->shown[kept++] = index;
  }
  held->shown.resize(kept);
  if (held->shown.empty()) {
    const FrameInfo& frame = reader.Frame(firstReadable);
    *why = CanvasWords(firstReadable, frame.width, frame.height);
    return Status::kTooLarge;
  }
  held->width = static_cast<int>(width);
  held->height = static_cast<int>(height);
  return Status::kOk;
}

// A transparent canvas of the animation's size, or null when the memory
// cannot be had (gdk_pixbuf_new takes its pixels with g_try_malloc).
GdkPixbuf* NewCanvas(const Held* held) {
  if (AllocationRefused()) return nullptr;
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, held->width, held->height);
  if (canvas) gdk_pixbuf_fill(canvas, 0);
  return canvas;
}

// Draws shown frame `position` at the top-left of `canvas`.  On failure
// its rectangle is left transparent and `why` says why.
Status Draw(Held* held, std::size_t position, GdkPixbuf* canvas, std::string* why) {
  if (AllocationRefused()) return Status::kOutOfMemory;  // the core's memory for the frame
  const uint32_t index = held->shown[position];
  const Locked locked(&held->lock);
  // Decoded in the canvas itself: no frame-sized buffer beside it.
  return held->reader->ReadFrame(index, Channels::kRgba, gdk_pixbuf_get_pixels(canvas),
                                 static_cast<std::size_t>(gdk_pixbuf_get_rowstride(canvas)), why);
}

// Makes shown frame `position`'s rectangle of `canvas` transparent again.
void Clear(Held* held, std::size_t position, GdkPixbuf* canvas) {
  const FrameInfo& frame = held->reader->Frame(held->shown[position]);
  guchar* pixels = gdk_pixbuf_get_pixels(canvas);
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(canvas));
  for (uint32_t y = 0; y < frame.height; ++y) std::memset(pixels + y * stride, 0, std::size_t{frame.width} * 4);
}

// GObject type names are global to the process, which may load both
// modules: each module's types get names of their own.
#if TAMSOREL_LOADER_SPR
#define SpriteAnimation TamsorelSprAnimation
#define SpriteAnimationClass TamsorelSprAnimationClass
#define SpriteIter TamsorelSprAnimationIter
#define SpriteIterClass TamsorelSprAnimationIterClass
#else
#define SpriteAnimation TamsorelS16Animation
#define SpriteAnimationClass TamsorelS16AnimationClass
#define SpriteIter TamsorelS16AnimationIter
#define SpriteIterClass TamsorelS16AnimationIterClass
#endif

// --- The animation: the first shown frame on its canvas is held as the
// static image; an iterator draws every other frame on its own canvas.

struct SpriteAnimation {
  GdkPixbufAnimation parent;
  Held* held;
  GdkPixbuf* first;
};
struct SpriteAnimationClass {
  GdkPixbufAnimationClass parent;
};
constexpr std::size_t kNothingDrawn = SIZE_MAX;
struct SpriteIter {
  GdkPixbufAnimationIter parent;
  Held* held;
  GdkPixbuf* first;    // the first shown frame, shared with the animation
  GdkPixbuf* canvas;   // every other frame, drawn in turn; made when first needed
  std::size_t shown;   // the frame on show: its position in held->shown
  std::size_t drawn;   // the frame on the canvas, or kNothingDrawn
  gint64 start;        // microseconds
};
struct SpriteIterClass {
  GdkPixbufAnimationIterClass parent;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GType sprite_animation_get_type();
GType sprite_iter_get_type();
G_DEFINE_TYPE(SpriteAnimation, sprite_animation, GDK_TYPE_PIXBUF_ANIMATION)
G_DEFINE_TYPE(SpriteIter, sprite_iter, GDK_TYPE_PIXBUF_ANIMATION_ITER)

#define SPRITE_ANIMATION(o) (G_TYPE_CHECK_INSTANCE_CAST((o), sprite_animation_get_type(), SpriteAnimation))
#define SPRITE_ITER(o) (G_TYPE_CHECK_INSTANCE_CAST((o), sprite_iter_get_type(), SpriteIter))

gint64 Microseconds(const GTimeVal* time) {
  if (!time) return g_get_real_time();
  return gint64{time->tv_sec} * G_USEC_PER_SEC + time->tv_usec;
}

// The frame to show `elapsed` microseconds after the start; before the
// start (the clock went back) the animation starts again.
std::size_t FrameAt(gint64 elapsed, std::size_t count) {
  if (elapsed < 0) return 0;
  return static_cast<std::size_t>((elapsed / (kFrameMilliseconds * 1000)) % static_cast<gint64>(count));
}

void sprite_iter_init(SpriteIter*) {}

void sprite_iter_finalize(GObject* object) {
  SpriteIter* iter = SPRITE_ITER(object);
  if (iter->canvas) g_object_unref(iter->canvas);
  g_object_unref(iter->first);
  Unref(iter->held);
  G_OBJECT_CLASS(sprite_iter_parent_class)->finalize(object);
}

int IterDelay(GdkPixbufAnimationIter*) { return kFrameMilliseconds; }

// The pixbuf is valid until the iterator advances, as gdk-pixbuf's contract
// says: the canvas is drawn over at the next step.  The first shown frame
// stands in while no canvas can be had; a frame that fails to decode shows
// transparent.
GdkPixbuf* IterPixbuf(GdkPixbufAnimationIter* it) {
  SpriteIter* iter = SPRITE_ITER(it);
  if (iter->shown == 0) return iter->first;
  if (!iter->canvas) {
    iter->canvas = NewCanvas(iter->held);
    if (!iter->canvas) return iter->first;
  }
  if (iter->drawn != iter->shown) {
    if (iter->drawn != kNothingDrawn) Clear(iter->held, iter->drawn, iter->canvas);
    iter->drawn = iter->shown;
    try {
      std::string why;
      Draw(iter->held, iter->shown, iter->canvas, &why);
    } catch (...) {
      // Out of memory for the words of a failure: nothing was drawn.
    }
  }
  return iter->canvas;
}

gboolean IterLoading(GdkPixbufAnimationIter*) { return FALSE; }

gboolean IterAdvance(GdkPixbufAnimationIter* it, const GTimeVal* time) {
  SpriteIter* iter = SPRITE_ITER(it);
  gint64 now = Microseconds(time);
  if (now < iter->start) iter->start = now;
  const std::size_t shown = FrameAt(now - iter->start, iter->held->shown.size());
  if (shown == iter->shown) return FALSE;
  iter->shown = shown;
  return TRUE;
}

void sprite_iter_class_init(SpriteIterClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = sprite_iter_finalize;
  GdkPixbufAnimationIterClass* iter = GDK_PIXBUF_ANIMATION_ITER_CLASS(klass);
  iter->get_delay_time = IterDelay;
  iter->get_pixbuf = IterPixbuf;
  iter->on_currently_loading_frame = IterLoading;
  iter->advance = IterAdvance;
}

void sprite_animation_init(SpriteAnimation*) {}

void sprite_animation_finalize(GObject* object) {
  SpriteAnimation* animation = SPRITE_ANIMATION(object);
  if (animation->first) g_object_unref(animation->first);
  Unref(animation->held);
  G_OBJECT_CLASS(sprite_animation_parent_class)->finalize(object);
}

gboolean AnimationIsStatic(GdkPixbufAnimation*) { return FALSE; }

GdkPixbuf* AnimationStatic(GdkPixbufAnimation* animation) { return SPRITE_ANIMATION(animation)->first; }

void AnimationSize(GdkPixbufAnimation* a, int* width, int* height) {
  SpriteAnimation* animation = SPRITE_ANIMATION(a);
  if (width) *width = animation->held->width;
  if (height) *height = animation->held->height;
}

GdkPixbufAnimationIter* AnimationIter(GdkPixbufAnimation* a, const GTimeVal* start) {
  SpriteAnimation* animation = SPRITE_ANIMATION(a);
  SpriteIter* iter = SPRITE_ITER(g_object_new(sprite_iter_get_type(), nullptr));
  iter->held = Ref(animation->held);
  iter->first = GDK_PIXBUF(g_object_ref(animation->first));
  iter->canvas = nullptr;
  iter->shown = 0;
  iter->drawn = kNothingDrawn;
  iter->start = Microseconds(start);
  return GDK_PIXBUF_ANIMATION_ITER(iter);
}

void sprite_animation_class_init(SpriteAnimationClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = sprite_animation_finalize;
  GdkPixbufAnimationClass* animation = GDK_PIXBUF_ANIMATION_CLASS(klass);
  animation->is_static_image = AnimationIsStatic;
  animation->get_static_image = AnimationStatic;
  animation->get_size = AnimationSize;
  animation->get_iter = AnimationIter;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// --- Incremental loading.

struct Context {
  GdkPixbufModuleSizeFunc size = nullptr;
  GdkPixbufModulePreparedFunc prepared = nullptr;
  GdkPixbufModuleUpdatedFunc updated = nullptr;
  gpointer user = nullptr;
  Held* held = nullptr;
  bool judged = false;       // the header has been judged a sprite's
  bool announced = false;    // the size went to the size callback
  GError* failure = nullptr;  // set once the load failed or was declined; it stays so

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    Unref(held);
    if (failure) g_error_free(failure);
  }
};

// Ends the load with `reason`: the caller gets it as its GError (unless it
// has one already), and every later call of the load gives it again.
gboolean Fail(Context* context, GError** error, GdkPixbufError code, const char* reason) {
  if (!context->failure) context->failure = g_error_new(GDK_PIXBUF_ERROR, code, "%s sprite: %s", kKind, reason);
  if (error && !*error) *error = g_error_copy(context->failure);
  return FALSE;
}

// The same for a request of the core that ended in `status`.
gboolean Fail(Context* context, GError** error, Status status, const std::string& reason) {
  return Fail(context, error, ErrorCode(status), reason.empty() ? tamsorel::StatusName(status) : reason.c_str());
}

// A load that failed before fails again with the same reason.
gboolean Repeat(Context* context, GError** error) {
  if (error && !*error) *error = g_error_copy(context->failure);
  return FALSE;
}

// Runs one entry point's work; whatever it throws ends the load there with
// an error instead of unwinding into C.
template <typename Work>
gboolean AtBoundary(Context* context, GError** error, Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return Fail(context, error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
  } catch (...) {
    return Fail(context, error, GDK_PIXBUF_ERROR_FAILED, "the loader failed");
  }
}

// Tells the host the image's size; false when it asks for no image (a
// size of zero or less: it wanted the size only).
bool Announce(Context* context, int width, int height) {
  context->announced = true;
  if (!context->size) return true;
  context->size(&width, &height, context->user);
  return width > 0 && height > 0;
}

gboolean Declined(Context* context, GError** error) {
  return Fail(context, error, GDK_PIXBUF_ERROR_FAILED, "no image was wanted");
}

gpointer BeginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError** error) {
  Context* context = AllocationRefused() ? nullptr : new (std::nothrow) Context;
  Held* held = context && !AllocationRefused() ? new (std::nothrow) Held : nullptr;
  if (!held) {
    delete context;
    g_set_error(error, GDK_PIXBUF_ERROR, ErrorCode(Status::kOutOfMemory), "%s sprite: out of memory", kKind);
    return nullptr;
  }
  context->size = size;
  context->prepared = prepared;
  context->updated = updated;
  context->user = user;
  context->held = held;
  return context;
}

// A file whose header claims one frame: that frame's size is the image's,
// announced as soon as its entry is there, unless what the entry alone
// tells (the core's frame check, before the pixels' place is known)
// already refuses it.
gboolean AnnounceSoleFrame(Context* context, GError** error, const Verdict& verdict) {
  const FrameEntry& entry = verdict.firstEntry;
  const FrameFault fault = tamsorel::CheckFrame(verdict.kind, verdict.format, entry, 0, tamsorel::kUnknownFileSize,
                                                kLimits.framePixelBytes);
  if (fault != FrameFault::kNone) {
    return Fail(context, error, tamsorel::StatusOf(fault),
                FrameWords(0, tamsorel::FrameFaultText(fault, verdict.kind, entry, kLimits.framePixelBytes)));
  }
  if (PassesCanvas(entry.width, entry.height)) {
    return Fail(context, error, Status::kTooLarge, CanvasWords(0, entry.width, entry.height));
  }
  if (!Announce(context, entry.width, entry.height)) return Declined(context, error);
  return TRUE;
}

gboolean LoadIncrement(gpointer data, const guchar* buffer, guint size, GError** error) {
  Context* context = static_cast<Context*>(data);
  return AtBoundary(context, error, [&]() -> gboolean {
    if (context->failure) return Repeat(context, error);
    Bytes& bytes = context->held->bytes;
    const std::size_t limit = static_cast<std::size_t>(kLimits.heldFileBytes);
    if (size > limit - bytes.Size()) {
      return Fail(context, error, Status::kTooLarge,
                  Words("the file is larger than the " + tamsorel::MiBText(kLimits.heldFileBytes) +
                        " a sprite may have"));
    }
    if (!bytes.Append(buffer, size, limit)) {
      return Fail(context, error, Status::kOutOfMemory, "not enough memory for the file's bytes");
    }
    if (context->judged) return TRUE;
    const Verdict verdict = tamsorel::Judge(bytes.Data(), bytes.Size(), tamsorel::kUnknownFileSize, kName);
    if (verdict.status == Status::kNeedMore) return TRUE;
    if (verdict.status != Status::kOk) return Fail(context, error, verdict.status, Words(verdict.reason));
    context->judged = true;
    // A file of several frames has the size of those shown, known when the
    // file is whole.
    if (verdict.claimedFrames > 1) return TRUE;
    return AnnounceSoleFrame(context, error, verdict);
  });
}

gboolean Finish(Context* context, GError** error) {
  if (context->failure) return Repeat(context, error);
  Held* held = context->held;
  held->bytes.Trim();
  // The core's directory: memory it takes with operator new, whose failure
  // it gives as kOutOfMemory.
  if (AllocationRefused()) return Fail(context, error, Status::kOutOfMemory, "out of memory");
  Verdict verdict;
  held->reader = FrameReader::Open(std::unique_ptr<ByteSource>(new MemorySource(held->bytes.Data(), held->bytes.Size())),
                                   kName, kLimits, &verdict);
  if (!held->reader) return Fail(context, error, verdict.status, Words(verdict.reason));
  std::string why;
  const Status placed = PlaceFrames(held, &why);
  if (placed != Status::kOk) return Fail(context, error, placed, why);
  if (!context->announced && !Announce(context, held->width, held->height)) return Declined(context, error);
  GdkPixbuf* image = NewCanvas(held);
  if (!image) return Fail(context, error, Status::kOutOfMemory, "not enough memory for the image");
  const Status drawn = Draw(held, 0, image, &why);
  if (drawn != Status::kOk) {
    g_object_unref(image);
    return Fail(context, error, drawn, FrameWords(held->shown[0], why.empty() ? tamsorel::StatusName(drawn) : why));
  }
  GdkPixbufAnimation* animation = nullptr;
  if (held->shown.size() > 1) {
    SpriteAnimation* a = SPRITE_ANIMATION(g_object_new(sprite_animation_get_type(), nullptr));
    a->held = Ref(held);
    a->first = GDK_PIXBUF(g_object_ref(image));
    animation = GDK_PIXBUF_ANIMATION(a);
  }
  if (context->prepared) context->prepared(image, animation, context->user);
  if (context->updated) context->updated(image, 0, 0, held->width, held->height, context->user);
  if (animation) g_object_unref(animation);
  g_object_unref(image);
  return TRUE;
}

gboolean StopLoad(gpointer data, GError** error) {
  std::unique_ptr<Context> context(static_cast<Context*>(data));
  return AtBoundary(context.get(), error, [&] { return Finish(context.get(), error); });
}

#if !TAMSOREL_LOADER_SPR
// --- Signatures of the 16-bit kinds, for hosts that pick a loader by a
// file's first bytes.  A pattern is a byte string and a mask, one letter a
// byte: ' ' the byte itself, 'z' zero, 'n' not zero, 'x' any.  The bytes
// under 'z', 'n' and 'x' are placeholders (a pattern cannot hold zeros).
// Matched: the flags 0 to 3 (bytes 0-3, little-endian), a frame count that
// is not zero (bytes 4-5), and frame 1's entry with its pixels within the
// first 16 MiB (byte 9 zero: they follow the directory) and a width and a
// height that are not zero (bytes 10-11, 12-13).  "Not zero" over two
// bytes is two patterns, low byte not zero or low zero and high not zero:
// 4 flags x 2 x 2 x 2 patterns.
constexpr int kSignatures = 4 * 8;
constexpr std::size_t kSignatureBytes = 14;
char signature_bytes[kSignatures][kSignatureBytes + 1];
char signature_masks[kSignatures][kSignatureBytes + 1];
GdkPixbufModulePattern signatures[kSignatures + 1];

void FillSignatures() {
  for (int i = 0; i < kSignatures; ++i) {
    char* bytes = signature_bytes[i];
    char* mask = signature_masks[i];
    std::memcpy(bytes, "fzzzcccxxzwwhh", kSignatureBytes + 1);
    std::memcpy(mask, "xzzzxxxxxzxxxx", kSignatureBytes + 1);
    const int flags = i / 8;
    if (flags == 0) {
      mask[0] = 'z';
    } else {
      bytes[0] = static_cast<char>(flags);
      mask[0] = ' ';
    }
    // Count, width, height: each its low byte not zero, or its low byte
    // zero and its high byte not zero.
    const int fields[] = {4, 10, 12};
    for (int f = 0; f < 3; ++f) {
      const bool highOnly = (i >> f) & 1;
      mask[fields[f]] = highOnly ? 'z' : 'n';
      mask[fields[f] + 1] = highOnly ? 'n' : 'x';
    }
    signatures[i] = {bytes, mask, 100};
  }
  signatures[kSignatures] = {nullptr, nullptr, 0};
}
#endif

}  // namespace

extern "C" {

#if TAMSOREL_PIXBUF_ALLOCATION_SEAM
// The tests' build only: the `fail_at`th allocation from now on fails (0:
// none), and how many were asked for since.
G_MODULE_EXPORT void tamsorel_pixbuf_seam_fail_at(long fail_at) {
  seam_count = 0;
  seam_fail_at = fail_at;
}
G_MODULE_EXPORT long tamsorel_pixbuf_seam_count() { return seam_count.load(); }
#endif

// The module defines GObject types, which cannot be unregistered: it must
// stay loaded once it has been loaded.
G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module) {
  g_module_make_resident(module);
  return nullptr;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = BeginLoad;
  module->stop_load = StopLoad;
  module->load_increment = LoadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
#if TAMSOREL_LOADER_SPR
  // No signature: an SPR file's first bytes are a count and a directory
  // entry, which too many other files begin with.
  static GdkPixbufModulePattern no_signature[] = {{nullptr, nullptr, 0}};
  static gchar* mime_types[] = {const_cast<gchar*>("image/x-tamsorel-spr"), nullptr};
  static gchar* extensions[] = {const_cast<gchar*>("spr"), nullptr};
  info->name = const_cast<gchar*>("tamsorel-spr");
  info->description = const_cast<gchar*>("SPR sprite");
  info->signature = no_signature;
#else
  static gchar* mime_types[] = {const_cast<gchar*>("image/x-tamsorel-s16"), const_cast<gchar*>("image/x-tamsorel-c16"),
                                nullptr};
  static gchar* extensions[] = {const_cast<gchar*>("s16"), const_cast<gchar*>("c16"), nullptr};
  info->name = const_cast<gchar*>("tamsorel-s16");
  info->description = const_cast<gchar*>("S16 and C16 sprite");
  FillSignatures();
  info->signature = signatures;
#endif
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("MIT");
}

}  // extern "C"
