// Encoding speed of the sprite writer, against a floor measured in the same
// run.  Each workload is a set of RGBA frames made here (a shaded, outlined
// body with holes and a soft rim on a transparent surround, with some noise),
// written as one file:
//
//   encode/KIND/COUNTxSIZExSIZE   every frame's rows quantised and written
//                                 by the SpriteWriter into a new byte
//                                 vector, as the tool streams them;
//   floor/KIND/COUNTxSIZExSIZE    reading every RGBA byte once and copying a
//                                 buffer the size of the written file.
//
// KIND is spr, s16/565, c16/565, s16/555 or c16/555; the workloads are 200
// frames of 64x64 and 20 frames of 256x256.  Each encode line carries the
// counter "x_floor" = encode time / floor time, and its target as a label:
// at most 3x the floor for C16 (its runs are found pixel by pixel), 1.5x for
// the others.  The targets are reported, never enforced.
//
//   bench_encode [--benchmark_filter=...] [--benchmark_repetitions=N]
//
// On a noisy machine, repetitions give steadier figures: the median lines
// carry the ratio of the medians.  Before the runs, one line per workload on
// stderr tells its sizes, runs a line (C16) and pixels nudged off 0.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "write/sprite_writer.h"

namespace {

using tamsorel::PixelFormat;
using tamsorel::RgbaFrame;
using tamsorel::SpriteKind;

// A small deterministic generator (xorshift32): the same frames every run.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed != 0 ? seed : 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Uniform in -spread..spread.
  int Around(int spread) { return static_cast<int>(Next() % (2u * spread + 1)) - spread; }
  bool OneIn(uint32_t n) { return Next() % n == 0; }

 private:
  uint32_t state_;
};

uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Frame `index` of a workload, size x size: an ellipse lit from the upper
// left on a fully transparent surround.  Its rim fades over two pixels (the
// outer half of it transparent once written), a dark outline runs inside
// the rim (near-black: some pixels come out 0 in 16 bits and are nudged),
// a transparent ring and three round holes cut through the body, and a few
// single pixels are clear.  Colours carry +-6 of noise per channel.  The
// shape moves and the colour shifts from frame to frame.
RgbaFrame MakeFrame(int size, int index) {
  RgbaFrame frame;
  frame.width = frame.height = static_cast<uint32_t>(size);
  frame.rgba.assign(std::size_t(size) * size * 4, 0);
  Noise noise(0x9E3779B9u ^ (static_cast<uint32_t>(index) * 2654435761u));
  const double cx = size * (0.5 + 0.06 * std::sin(index * 0.7));
  const double cy = size * (0.5 + 0.06 * std::cos(index * 0.5));
  const double rx = size * 0.40, ry = size * 0.33;
  const double base[3] = {150 + 90 * std::sin(index * 0.3), 150 + 90 * std::sin(index * 0.3 + 2.1),
                          150 + 90 * std::sin(index * 0.3 + 4.2)};
  const struct {
    double x, y, r;  // in units of the radii
  } holes[] = {{-0.25, -0.2, 0.1}, {0.3, 0.1, 0.08}, {0.0, 0.35, 0.12}};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      const double d = std::sqrt(dx * dx + dy * dy);
      const double inside = (1 - d) * ry;  // roughly, pixels in from the rim
      if (inside <= -1) continue;
      if (d > 0.55 && d < 0.6) continue;  // the ring
      bool hole = false;
      for (const auto& h : holes) hole |= (dx - h.x) * (dx - h.x) + (dy - h.y) * (dy - h.y) < h.r * h.r;
      if (hole || noise.OneIn(200)) continue;
      uint8_t* p = &frame.rgba[(std::size_t(y) * size + x) * 4];
      p[3] = Clamp8((inside + 1) * 128);
      if (inside < 1.5) {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(noise.Next() % 6);
        continue;
      }
      const double nz = std::sqrt(std::max(0.0, 1 - d * d));
      const double shade = 0.15 + 0.85 * std::max(0.0, -0.45 * dx - 0.45 * dy + 0.77 * nz);
      for (int c = 0; c < 3; ++c) p[c] = Clamp8(base[c] * shade + noise.Around(6));
    }
  }
  return frame;
}

struct Workload {
  std::string name;  // KIND/COUNTxSIZExSIZE
  SpriteKind kind;
  PixelFormat format;
  bool c16;
  std::vector<RgbaFrame> frames;
  std::size_t inputBytes = 0;
  std::vector<uint8_t> file;  // as written once, for the floor's copy
};

std::vector<Workload> g_workloads;

// All frames quantised and written row by row, as the encode line does it.
bool Encode(const Workload& w, std::vector<uint8_t>* out, uint64_t* nudged, std::string* problem) {
  out->clear();
  tamsorel::MemorySink sink(out);
  tamsorel::SpriteWriter writer(w.kind, w.format, &sink);
  std::vector<tamsorel::FrameSize> sizes;
  for (const RgbaFrame& f : w.frames) sizes.push_back({f.width, f.height});
  writer.Begin(sizes);
  std::vector<uint8_t> row;
  for (const RgbaFrame& f : w.frames) {
    row.resize(std::size_t{f.width} * tamsorel::BytesPerPixel(w.format));
    for (uint32_t y = 0; y < f.height && writer.result().ok(); ++y) {
      *nudged += tamsorel::QuantiseRow(&f.rgba[std::size_t{y} * f.width * 4], f.width, w.format, row.data());
      writer.AddRow(row.data());
    }
  }
  *problem = writer.Finish().words;
  return writer.result().ok();
}

void MakeWorkloads() {
  const struct {
    const char* name;
    SpriteKind kind;
    PixelFormat format;
  } kinds[] = {{"spr", SpriteKind::kSpr, PixelFormat::kIndexed8},
               {"s16/565", SpriteKind::kS16, PixelFormat::kRgb565},
               {"c16/565", SpriteKind::kC16, PixelFormat::kRgb565},
               {"s16/555", SpriteKind::kS16, PixelFormat::kRgb555},
               {"c16/555", SpriteKind::kC16, PixelFormat::kRgb555}};
  const struct {
    int count, size;
  } shapes[] = {{200, 64}, {20, 256}};
  for (const auto& shape : shapes) {
    std::vector<RgbaFrame> frames;
    for (int i = 0; i < shape.count; ++i) frames.push_back(MakeFrame(shape.size, i));
    for (const auto& k : kinds) {
      Workload w;
      w.name = std::string(k.name) + "/" + std::to_string(shape.count) + "x" + std::to_string(shape.size) + "x" +
               std::to_string(shape.size);
      w.kind = k.kind;
      w.format = k.format;
      w.c16 = k.kind == SpriteKind::kC16;
      w.frames = frames;
      for (const RgbaFrame& f : frames) w.inputBytes += f.rgba.size();
      uint64_t nudged = 0;
      std::string problem;
      if (!Encode(w, &w.file, &nudged, &problem)) {
        std::fprintf(stderr, "bench_encode: %s does not encode: %s\n", w.name.c_str(), problem.c_str());
        std::exit(1);
      }
      // Runs a line as C16 lays them out: a new run wherever a row turns
      // between transparent (alpha below half) and not.
      uint64_t runs = 0, lines = 0, clear = 0, pixels = 0;
      for (const RgbaFrame& f : frames) {
        for (uint32_t y = 0; y < f.height; ++y, ++lines) {
          const uint8_t* row = &f.rgba[std::size_t(y) * f.width * 4];
          for (uint32_t x = 0; x < f.width; ++x) {
            const bool transparent = row[4 * x + 3] < 128;
            runs += x == 0 || transparent != (row[4 * x - 1] < 128);
            clear += transparent;
          }
        }
        pixels += std::size_t{f.width} * f.height;
      }
      std::fprintf(stderr, "%-22s %7zu bytes RGBA -> %7zu bytes written, %.1f runs a line, %.0f%% clear, %llu nudged\n",
                   w.name.c_str(), w.inputBytes, w.file.size(), double(runs) / double(lines),
                   100.0 * double(clear) / double(pixels), static_cast<unsigned long long>(nudged));
      g_workloads.push_back(std::move(w));
    }
  }
}

// Every byte of `bytes` read, 8 at a time, into one sum.
uint64_t ReadAll(const std::vector<uint8_t>& bytes) {
  uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    sum += word;
  }
  for (; i < bytes.size(); ++i) sum += bytes[i];
  return sum;
}

// The floor: the RGBA of every frame read once, and the written file's
// bytes copied into a buffer of their size.
void Floor(benchmark::State& state, const Workload* w) {
  std::vector<uint8_t> copy(w->file.size());
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const RgbaFrame& f : w->frames) sum += ReadAll(f.rgba);
    std::memcpy(copy.data(), w->file.data(), w->file.size());
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w->inputBytes));
}

// Encoding as a writing tool does it once per file: every frame's rows
// quantised and written, the file into a new byte vector.
void EncodeAll(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    std::vector<uint8_t> out;
    std::string problem;
    uint64_t nudged = 0;
    if (!Encode(*w, &out, &nudged, &problem)) {
      state.SkipWithError(("encode failed: " + problem).c_str());
      break;
    }
    if (out.size() != w->file.size()) {
      state.SkipWithError("the file came out a different size");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(nudged);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w->inputBytes));
  state.SetLabel(w->c16 ? "target <= 3x floor" : "target <= 1.5x floor");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MakeWorkloads();
  for (const Workload& w : g_workloads) {
    benchmark::RegisterBenchmark(("floor/" + w.name).c_str(), Floor, &w)->UseRealTime();
    benchmark::RegisterBenchmark(("encode/" + w.name).c_str(), EncodeAll, &w)->UseRealTime();
  }
  tamsorel::bench::RatioReporter reporter("floor", "x_floor",
                                          isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                                : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
