// Multi-page TIFF load through the multi-image controller: a 200-page file made by tiffcp
// from one small page. Reports the time per page near the start and near the end of the
// file, so a loader that re-walks the IFD chain per page shows up as a growing ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "io/quarvel_mio.h"
#include "platform/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPages = 200;

std::string MakeFile() {
  const std::string dir = "/tmp/qv_mio_bench";
  std::string cmd = "mkdir -p " + dir + " && cd " + dir +
                    " && printf 'P6 64 48 255\\n' > p.ppm && head -c 9216 /dev/urandom >> p.ppm"
                    " && /usr/bin/convert p.ppm -depth 8 p0.tif && tiffcp -c zip p0.tif p.tif && tiffcp";
  for (int i = 0; i < kPages; ++i) cmd += " p.tif";
  cmd += " m.tif";
  if (std::system(cmd.c_str()) != 0) return std::string();
  return dir + "/m.tif";
}

void BM_MultiPageTIFFLoad(benchmark::State& state) {
  quarvel::QVInitEngine();
  static const std::string file = MakeFile();
  if (file.empty()) {
    state.SkipWithError("tiffcp or convert missing");
    return;
  }
  double firstPages = 0, lastPages = 0;
  for (auto _ : state) {
    quarvel::TQuarvelMIO mio;
    std::vector<Clock::time_point> at;
    at.reserve(kPages + 1);
    at.push_back(Clock::now());
    mio.SetOnProgress([&](void*, int32_t) { at.push_back(Clock::now()); });
    if (!mio.LoadFromFile(file, false) || mio.AttachedQVMBitmap()->ImageCount() != kPages) {
      state.SkipWithError("load failed");
      return;
    }
    // at[k + 1] - at[k] is page k; the last report is the finish event.
    auto span = [&](int from, int to) { return std::chrono::duration<double, std::micro>(at[to] - at[from]).count(); };
    firstPages += span(1, 21) / 20;
    lastPages += span(kPages - 20, kPages) / 20;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_page_2_21"] = firstPages / n;
  state.counters["us_per_page_181_200"] = lastPages / n;
  state.counters["late_over_early"] = lastPages / firstPages;
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_MultiPageTIFFLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
