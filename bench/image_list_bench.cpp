// A 100-page document of A4 pages at 300 dpi in 24-bit colour (2480 x 3508, 26 MB each)
// through the image list: every page is appended to the list's temporary file and read
// back. Reports throughput and the peak resident memory of the run, which must stay within
// the residency bound (ImageCacheSize + 1 pages) plus a small constant.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "image/multibitmap.h"

using namespace quarvel;

namespace {

constexpr int32_t kWidth = 2480, kHeight = 3508, kPages = 100;

// Peak resident set of the process since the last reset, in bytes.
int64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

void FillPage(TQVBitmap& page, int32_t n) {
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = page.ScanLine(y);
    for (int64_t x = 0; x < page.RowLen(); ++x) row[x] = static_cast<uint8_t>(x + y + n);
  }
}

// mapped: read the pages through mapped blocks (the residency path) instead of copies
// read straight from the file.
void Run(benchmark::State& state, bool mapped) {
  TQVBitmap page(kWidth, kHeight, qv24RGB);
  const int64_t pageBytes = page.RowLen() * kHeight;
  int64_t peak = 0;
  bool resetOk = true;
  for (auto _ : state) {
    state.PauseTiming();
    FillPage(page, 0);
    resetOk = ResetPeakRss() && resetOk;
    const int64_t before = PeakRss();
    state.ResumeTiming();
    {
      TQVMultiBitmap list(true);
      for (int32_t i = 0; i < kPages; ++i) {
        page.ScanLine(0)[0] = static_cast<uint8_t>(i);  // each page differs
        list.AppendImage(&page);
      }
      int64_t sum = 0;
      for (int32_t i = 0; i < kPages; ++i) {
        if (mapped) {
          const uint8_t* bits = list.ImageList().GetImageBits(list.ImageInfo(i)->image);
          // The first stored row is the last image row; row 0 ends the pixel area.
          sum += bits[(kHeight - 1) * page.RowLen()];
        } else {
          TQVBitmap* copy = list.GetTQVBitmap(i);
          sum += copy->ScanLine(0)[0];
          list.ReleaseBitmap(i, false);
        }
        if (list.ImageList().ImagesInMemory() > static_cast<int32_t>(list.ImageCacheSize()) + 1)
          state.SkipWithError("residency bound exceeded");
      }
      if (sum != int64_t{kPages} * (kPages - 1) / 2) state.SkipWithError("pages read back wrong");
      benchmark::DoNotOptimize(sum);
    }
    peak = std::max(peak, PeakRss() - before);
  }
  state.SetBytesProcessed(state.iterations() * 2 * kPages * pageBytes);
  state.counters["pages"] = kPages;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1048576.0;
  state.counters["bound_MB"] = 12.0 * static_cast<double>(pageBytes) / 1048576.0;
  state.counters["page_MB"] = static_cast<double>(pageBytes) / 1048576.0;
  if (!resetOk) state.SetLabel("peak is process-wide (clear_refs unavailable)");
}

void BM_ImageList_A4Pages_Copies(benchmark::State& state) { Run(state, false); }
void BM_ImageList_A4Pages_Mapped(benchmark::State& state) { Run(state, true); }

}  // namespace

BENCHMARK(BM_ImageList_A4Pages_Copies)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ImageList_A4Pages_Mapped)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
