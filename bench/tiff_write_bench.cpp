// Writing a 20-page A4 300 dpi RGB document (uncompressed, PackBits, Deflate) page after page
// as the multi-page saver does (page 0 new, page k inserted at slot k), against libtiff's
// tiffcp making the same file from the same pixels (20 copies of one uncompressed page).
// Report: our CPU time / tiffcp's CPU time (counter cpu_ms; tiffcp runs as a child).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

constexpr int32_t kWidth = 2480, kHeight = 3508, kPages = 20;
const uint8_t kCompressions[] = {ioTIFF_UNCOMPRESSED, ioTIFF_PACKBITS, ioTIFF_ZIP};
const char* const kTiffcpArgs[] = {"-c none", "-c packbits", "-c zip"};

// A scanned-looking page: near-white paper with noise, rows of dark "glyphs", and a noisy
// photograph in the middle, so each compression meets text, flat areas and texture.
TQVBitmap& Page() {
  static TQVBitmap& page = *[] {
    auto* b = new TQVBitmap(kWidth, kHeight, qv24RGB);  // lives for the whole run
    uint32_t seed = 7;
    for (int32_t y = 0; y < kHeight; ++y) {
      uint8_t* row = b->ScanLine(y);
      for (int32_t x = 0; x < kWidth; ++x, row += 3) {
        seed = seed * 1664525u + 1013904223u;
        if (y > 1400 && y < 2300 && x > 300 && x < 2180) {
          row[0] = static_cast<uint8_t>((x + y) / 16);
          row[1] = static_cast<uint8_t>(y / 4 + (seed >> 28));
          row[2] = static_cast<uint8_t>(x / 8 + (seed >> 29));
        } else {
          const bool ink = y > 250 && y < 3250 && x > 200 && x < 2280 && (y / 40) % 2 == 0 && y % 40 > 8 &&
                           ((x / 7) * 2654435761u >> 28) < 9;
          row[0] = row[1] = row[2] = static_cast<uint8_t>(ink ? 30 + (seed >> 29) : 250 - (seed >> 30));
        }
      }
    }
    return b;
  }();
  return page;
}

struct Folder {
  std::string dir, page;
  Folder() {
    char tmpl[] = "/tmp/qvtiffwbench-XXXXXX";
    dir = mkdtemp(tmpl);
    page = dir + "/page.tif";
    TQVWideFileStream out(page, fmCreate);
    TIOParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    TIFFWriteStream(out, false, &Page(), params, progress);
  }
  ~Folder() {
    if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

const Folder& TestFolder() {
  static const Folder folder;
  return folder;
}

double ChildCpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_QuarvelWrite20Pages(benchmark::State& state) {
  QVInitEngine();
  TQVBitmap& page = Page();
  const std::string out = TestFolder().dir + "/ours.tif";
  for (auto _ : state) {
    TQVWideFileStream file(out, fmCreate);
    for (int32_t k = 0; k < kPages; ++k) {
      TIOParams params;
      params.SetTIFF_Compression(kCompressions[state.range(0)]);
      params.SetTIFF_ImageIndex(k);
      params.SetDpi(300);
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting, true);
      file.Seek(0, soBeginning);
      if (TIFFWriteStream(file, k > 0, &page, params, progress) != k + 1) state.SkipWithError("write failed");
    }
    state.counters["MB"] = static_cast<double>(file.Size()) / 1e6;
  }
  std::remove(out.c_str());
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 * kPages);
}

void BM_TiffcpWrite20Pages(benchmark::State& state) {
  const Folder& f = TestFolder();
  std::string pages;
  for (int32_t k = 0; k < kPages; ++k) pages += " " + f.page;
  const std::string out = f.dir + "/tiffcp.tif";
  const std::string command = std::string("tiffcp ") + kTiffcpArgs[state.range(0)] + pages + " " + out;
  const double before = ChildCpuSeconds();
  for (auto _ : state) {
    std::remove(out.c_str());
    if (std::system(command.c_str()) != 0) state.SkipWithError("tiffcp failed");
  }
  state.counters["cpu_ms"] = (ChildCpuSeconds() - before) * 1000 / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 * kPages);
  std::remove(out.c_str());
}

// Argument: 0 uncompressed, 1 PackBits, 2 Deflate.
BENCHMARK(BM_QuarvelWrite20Pages)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TiffcpWrite20Pages)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
