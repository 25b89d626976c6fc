// Decoding and encoding an A4 300 dpi RGB page (2480 x 3508, ImageMagick plasma, so it
// compresses like a photo) as PNG with our codec against Pillow and netpbm (pngtopam,
// pnmtopng) on the same pixels. Every figure is CPU time (user + system), so a busy shared
// machine moves them less: ours per iteration, Pillow's in its own process with start-up
// excluded, the netpbm programs' whole run (start-up included). ratio_* = ours / theirs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "formats/png/pngfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace {

using namespace quarvel;

constexpr int32_t kWidth = 2480, kHeight = 3508;
const std::string kPpm = "/tmp/qvpngbench-page.ppm";
const std::string kPng = "/tmp/qvpngbench-page.png";

double PeerSeconds(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  double s = 0;
  if (p) {
    if (std::fscanf(p, "%lf", &s) != 1) s = 0;
    pclose(p);
  }
  return s;
}

// This thread's CPU seconds so far.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The page, made once: a PPM for the peers, our bitmap, and the PNG Pillow writes (which
// every decoder then reads).
TQVBitmap& Page() {
  static std::unique_ptr<TQVBitmap> page;
  if (page) return *page;
  QVInitEngine();
  std::system(("/usr/bin/convert -limit thread 1 -size 2480x3508 -seed 7 plasma:fractal -blur 0x1 -depth 8 " + kPpm)
                  .c_str());
  std::system(("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + kPpm + "').save('" + kPng + "')\"").c_str());
  page = std::make_unique<TQVBitmap>(kWidth, kHeight, qv24RGB);
  FILE* f = std::fopen(kPpm.c_str(), "rb");
  if (!f) return *page;
  char magic[3] = {};
  int w = 0, h = 0, maxval = 0;
  if (std::fscanf(f, "%2s %d %d %d", magic, &w, &h, &maxval) == 4 && w == kWidth && h == kHeight) {
    std::fgetc(f);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int32_t y = 0; y < h; ++y) {
      if (std::fread(row.data(), 1, row.size(), f) != row.size()) break;
      uint8_t* dst = page->ScanLine(y);
      for (int32_t x = 0; x < w; ++x) {
        dst[3 * x] = row[3 * x + 2];
        dst[3 * x + 1] = row[3 * x + 1];
        dst[3 * x + 2] = row[3 * x];
      }
    }
  }
  std::fclose(f);
  return *page;
}

void BM_PngDecode(benchmark::State& state) {
  Page();
  TQVBitmap bitmap;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpu();
    TQVWideFileStream f(kPng, fmOpenRead | fmShareDenyWrite);
    TQVBufferedReadStream stream(f, 65536, false);
    TIOParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    ReadPNGStream(stream, bitmap, params, progress, false);
    if (aborting) state.SkipWithError("decode failed");
    cpu += ThreadCpu() - t0;
  }
  const double pillow = PeerSeconds("/usr/bin/python3 -c \"import time; from PIL import Image; n=3; t=time.process_time()\n"
                                    "for _ in range(n): Image.open('" + kPng + "').load()\nprint((time.process_time()-t)/n)\"");
  const double netpbm = PeerSeconds("/usr/bin/python3 -c \"import os, subprocess; "
                                    "subprocess.run('pngtopam " + kPng + " > /dev/null', shell=True); "
                                    "t=os.times(); print(t.children_user+t.children_system)\"");
  state.counters["pillow_s"] = pillow;
  state.counters["pngtopam_s"] = netpbm;
  const double ours = state.iterations() > 0 ? cpu / static_cast<double>(state.iterations()) : 0;
  if (pillow > 0) state.counters["ratio_pillow"] = ours / pillow;
  if (netpbm > 0) state.counters["ratio_pngtopam"] = ours / netpbm;
  state.counters["ours_s"] = ours;
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Arg 0: our defaults (level 5, no filter); 1: level 6 with every filter, the peers' kind of
// setting.
void BM_PngEncode(benchmark::State& state) {
  TQVBitmap& page = Page();
  TIOParams params;
  if (state.range(0) == 1) {
    params.SetPNG_Compression(6);
    params.SetPNG_Filter(ioPNG_FILTER_ALL);
  }
  int64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpu();
    TQVMemoryStream out;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    PNGWriteFunction(out, page, params, progress);
    if (aborting) state.SkipWithError("encode failed");
    bytes = out.Size();
    cpu += ThreadCpu() - t0;
  }
  const double pillow = PeerSeconds("/usr/bin/python3 -c \"import time, io; from PIL import Image; "
                                    "im=Image.open('" + kPpm + "'); im.load(); n=3; t=time.process_time()\n"
                                    "for _ in range(n): im.save(io.BytesIO(), 'PNG')\nprint((time.process_time()-t)/n)\"");
  const double netpbm = PeerSeconds("/usr/bin/python3 -c \"import os, subprocess; "
                                    "subprocess.run('pnmtopng " + kPpm + " > /dev/null', shell=True); "
                                    "t=os.times(); print(t.children_user+t.children_system)\"");
  state.counters["pillow_s"] = pillow;
  state.counters["pnmtopng_s"] = netpbm;
  const double ours = state.iterations() > 0 ? cpu / static_cast<double>(state.iterations()) : 0;
  if (pillow > 0) state.counters["ratio_pillow"] = ours / pillow;
  if (netpbm > 0) state.counters["ratio_pnmtopng"] = ours / netpbm;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ours_s"] = ours;
}
BENCHMARK(BM_PngEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
