// Decoding a 20-page A4 300 dpi RGB TIFF (uncompressed, PackBits, Deflate, LZW) page after page
// into one reused bitmap, as the multi-image load does, against libtiff's tiffcp -c none on
// the same file (decode and rewrite uncompressed). Report: our time / tiffcp's time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

constexpr int32_t kWidth = 2480, kHeight = 3508, kPages = 20;

// A page that compresses like a scanned document: white paper with slight noise, lines of
// "text", and a photograph-like block.
std::vector<uint8_t> PagePixels() {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 3);
  uint32_t state = 1;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      uint8_t* p = px.data() + (static_cast<size_t>(y) * kWidth + x) * 3;
      const bool photo = y > 1400 && y < 2300 && x > 300 && x < 2180;
      const bool text = !photo && (y / 40) % 2 == 0 && y % 40 > 8 && ((x / 7) * 2654435761u >> 28) < 9 && x > 200 &&
                        x < 2280 && y > 250 && y < 3250;
      if (photo) {
        p[0] = static_cast<uint8_t>((x / 8 + (state >> 29)) & 0xFF);
        p[1] = static_cast<uint8_t>((y / 4 + (state >> 28)) & 0xFF);
        p[2] = static_cast<uint8_t>(((x + y) / 16) & 0xFF);
      } else {
        const uint8_t v = static_cast<uint8_t>(text ? 30 + (state >> 29) : 250 - (state >> 30));
        p[0] = p[1] = p[2] = v;
      }
    }
  return px;
}

struct Files {
  std::string dir, none, packbits, deflate, lzw;
};

// Written once per run into a temporary folder, removed at exit.
const Files& TestFiles() {
  static const Files files = [] {
    Files f;
    char tmpl[] = "/tmp/qvtiffbench-XXXXXX";
    f.dir = mkdtemp(tmpl);
    const std::string page = f.dir + "/page.tif";
    {
      TQVWideFileStream out(page, fmCreate);
      std::atomic<bool> aborting{false};
      out.Write("II*\0\0\0\0\0", 8);
      const std::vector<uint8_t> px = PagePixels();
      out.Write(px.data(), static_cast<int64_t>(px.size()));
      TQVTIFFIFDWriter w;
      w.WriteSingleLong(256, kWidth);
      w.WriteSingleLong(257, kHeight);
      w.WriteMultiShort(out, 258, aborting, {8, 8, 8});
      w.WriteSingleShort(262, 2);
      w.WriteSingleLong(273, 8);
      w.WriteSingleShort(277, 3);
      w.WriteSingleLong(278, kHeight);
      w.WriteSingleLong(279, static_cast<uint32_t>(px.size()));
      w.WriteSingleRational(out, 282, nullptr, aborting, 300);
      w.WriteSingleRational(out, 283, nullptr, aborting, 300);
      w.WriteSingleShort(296, 2);
      int64_t next;
      w.WriteIFD(out, aborting, 4, next);
    }
    std::string pages;
    for (int32_t i = 0; i < kPages; ++i) pages += " " + page;
    f.none = f.dir + "/none.tif";
    f.packbits = f.dir + "/packbits.tif";
    f.deflate = f.dir + "/deflate.tif";
    f.lzw = f.dir + "/lzw.tif";
    if (std::system(("tiffcp -c none" + pages + " " + f.none + " && tiffcp -c packbits" + pages + " " + f.packbits +
                     " && tiffcp -c zip" + pages + " " + f.deflate + " && tiffcp -c lzw:2" + pages + " " + f.lzw)
                        .c_str()) != 0)
      std::fprintf(stderr, "tiffcp failed\n");
    std::remove(page.c_str());
    return f;
  }();
  // Constructed after the files, so destroyed before them: the folder goes at exit.
  struct Remover {
    std::string dir;
    ~Remover() {
      if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
  };
  static const Remover remover{files.dir};
  return files;
}

const std::string& FileFor(int64_t which) {
  const Files& f = TestFiles();
  return which == 0 ? f.none : which == 1 ? f.packbits : which == 2 ? f.deflate : f.lzw;
}

void BM_QuarvelDecode20Pages(benchmark::State& state) {
  QVInitEngine();
  const std::string& file = FileFor(state.range(0));
  TQVBitmap bitmap;
  for (auto _ : state) {
    TQVWideFileStream f(file, fmOpenRead | fmShareDenyWrite);
    TQVBufferedReadStream stream(f, 8192, false);
    int32_t numi = kPages;
    for (int32_t page = 0; page < numi; ++page) {
      TIOParams params;
      params.SetImageIndex(page);
      std::unique_ptr<TQVMask> alpha;
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting, true);
      stream.Seek(0, soBeginning);
      TIFFReadStream(&bitmap, stream, numi, params, progress, false, alpha, true, false, false, false, nullptr);
      if (aborting.load() || numi != kPages) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(bitmap.ScanLine(kHeight - 1));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 * kPages);
}

double ChildCpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The tool runs in a child process: its CPU time is reported as the counter cpu_ms, to be
// compared with our CPU column on a loaded machine.
void BM_TiffcpNone20Pages(benchmark::State& state) {
  const std::string& file = FileFor(state.range(0));
  const std::string out = TestFiles().dir + "/out.tif";
  const double before = ChildCpuSeconds();
  for (auto _ : state)
    if (std::system(("tiffcp -c none " + file + " " + out).c_str()) != 0) state.SkipWithError("tiffcp failed");
  std::remove(out.c_str());
  state.counters["cpu_ms"] = (ChildCpuSeconds() - before) * 1000 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 * kPages);
}

// Argument: 0 uncompressed, 1 PackBits, 2 Deflate, 3 LZW with the predictor.
BENCHMARK(BM_QuarvelDecode20Pages)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TiffcpNone20Pages)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
