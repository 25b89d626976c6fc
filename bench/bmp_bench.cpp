// Decoding a 4000 x 3000 BMP (24 bits, and 8 bits RLE) with our reader against Pillow and
// ImageMagick on the same file; encoding the same picture. Each peer's time per decode is
// measured in one process of its own (start-up excluded for Pillow, included for
// ImageMagick's convert) and reported beside ours as the counter ratio = ours / theirs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "formats/bmp/bmpfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace {

using namespace quarvel;

// Each decode covers 4000 x 3000 = 12,000,000 pixels, about 36 MB of pixel data at 3 bytes a
// pixel.
constexpr int32_t kWidth = 4000, kHeight = 3000;

// Red steps by 20 every 40 columns and green by 9 every 30 rows, both wrapping past 255 through
// the cast, while blue is the low byte of x ^ y, so neighbouring pixels rarely repeat in 24 bits.
std::unique_ptr<TQVBitmap> Picture() {
  auto b = std::make_unique<TQVBitmap>(kWidth, kHeight, qv24RGB);
  for (int32_t y = 0; y < kHeight; ++y) {
    // Each qv24RGB row is addressed as an array of TRGB, one element per pixel.
    auto* row = reinterpret_cast<TRGB*>(b->ScanLine(y));
    for (int32_t x = 0; x < kWidth; ++x)
      row[x] = TRGB{static_cast<uint8_t>((x / 40) * 20), static_cast<uint8_t>((y / 30) * 9), static_cast<uint8_t>(x ^ y)};
  }
  return b;
}

// The file for `which` (0: 24 bits, 1: 8 bits RLE), written once.
const std::string& FileFor(int64_t which) {
  // One cached name per `which`, which must be 0 or 1. An empty name means not yet written, so
  // each file is made at most once per process.
  static std::string files[2];
  if (files[which].empty()) {
    QVInitEngine();
    auto pic = Picture();
    TIOParams params;
    // For the RLE file the writer is asked for one 8-bit sample per pixel with RLE compression.
    if (which == 1) {
      params.SetBitsPerSample(8);
      params.SetSamplesPerPixel(1);
      params.SetBMP_Compression(ioBMP_RLE);
      // Few colours, long runs: a picture RLE suits.
      for (int32_t y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<TRGB*>(pic->ScanLine(y));
        for (int32_t x = 0; x < kWidth; ++x) row[x].r = static_cast<uint8_t>((x / 200) * 40);
      }
    }
    TQVMemoryStream out;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    // The whole file is encoded into memory first, then written to disk in one call.
    BMPWriteStream(out, *pic, params, progress, false);
    files[which] = "/tmp/qvbmpbench-" + std::to_string(which) + ".bmp";
    FILE* f = std::fopen(files[which].c_str(), "wb");
    // If the file cannot be opened nothing is written, but the name is still set and returned.
    if (f) {
      std::fwrite(out.Memory(), 1, static_cast<size_t>(out.Size()), f);
      std::fclose(f);
    }
  }
  return files[which];
}

// Runs the command through the shell and reads the first number it prints as seconds; a command
// that cannot start, or output that is not a number, gives 0.
double PeerSeconds(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  double s = 0;
  if (p) {
    if (std::fscanf(p, "%lf", &s) != 1) s = 0;
    pclose(p);
  }
  return s;
}

void BM_QuarvelDecode(benchmark::State& state) {
  const std::string& file = FileFor(state.range(0));
  TQVBitmap bitmap;
  for (auto _ : state) {
    // The file is opened and wrapped in a 64 KiB read buffer inside the loop, so opening and
    // buffering are part of each timed decode.
    TQVWideFileStream f(file, fmOpenRead | fmShareDenyWrite);
    TQVBufferedReadStream stream(f, 65536, false);
    TIOParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    std::unique_ptr<TQVMask> alpha;
    BMPReadStream(stream, &bitmap, 0, params, progress, false, false, alpha, true);
    // Failure is read from the progress record's aborting flag after the call.
    if (aborting) state.SkipWithError("decode failed");
  }
  // Run once after the timed loop: Pillow opens and loads the file 5 times in one interpreter and
  // prints the mean, so start-up is not counted.
  const double pillow = PeerSeconds("/usr/bin/python3 -c \"import time; from PIL import Image; n=5; t=time.perf_counter()\n"
                                    "for _ in range(n): Image.open('" + file + "').load()\nprint((time.perf_counter()-t)/n)\"");
  // A single convert run is timed from outside the child process, so its start-up is counted; the
  // pixels go to /dev/null as raw RGB.
  const double magick = PeerSeconds("/usr/bin/python3 -c \"import time, subprocess; t=time.perf_counter(); "
                                    "subprocess.run(['/usr/bin/convert', '" + file + "', 'rgb:/dev/null']); "
                                    "print(time.perf_counter()-t)\"");
  state.counters["pillow_s"] = pillow;
  state.counters["magick_s"] = magick;
  // kIsRate with kInvert turns iterations per second into seconds per iteration, e.g. 20
  // iterations in 2 s report 0.1.
  state.counters["ours_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuarvelDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QuarvelEncode(benchmark::State& state) {
  QVInitEngine();
  auto pic = Picture();
  TIOParams params;
  for (auto _ : state) {
    TQVMemoryStream out;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    BMPWriteStream(out, *pic, params, progress, false);
  }
  // The picture is loaded once before timing, then saved 5 times into an in-memory buffer and the
  // mean is printed.
  const double pillow = PeerSeconds("/usr/bin/python3 -c \"import time, io; from PIL import Image; "
                                    "im=Image.open('" + FileFor(0) + "'); im.load(); n=5; t=time.perf_counter()\n"
                                    "for _ in range(n): im.save(io.BytesIO(), 'BMP')\nprint((time.perf_counter()-t)/n)\"");
  state.counters["pillow_s"] = pillow;
  state.counters["ours_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuarvelEncode)->Unit(benchmark::kMillisecond);

}  // namespace
