// Replacing the IPTC block of a large JPEG (a 4000 x 3000 photo-like page, cjpeg at quality
// 92, about 1.6 MB, with EXIF and XMP from exiftool) without touching its image data: ours
// (the controller's file form, which writes through the safe-replace path with its fsync,
// and the stream form, memory to memory) against exiftool making the same edit in place.
// Wall time per edit; exiftool's includes its start-up, as a user would meet it.
// ratio_exiftool = ours / exiftool's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/quarvel_io.h"
#include "io/streams.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

const std::string kDir = "/tmp/qvinjectbench";
const std::string kOriginal = kDir + "/page.jpg";
const std::string kWork = kDir + "/work.jpg";
const std::string kEdit = "-IPTC:Keywords=alpha -IPTC:Keywords=beta -IPTC:ObjectName=Title";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Copy(const std::string& from, const std::string& to) { std::system(("cp " + from + " " + to).c_str()); }

// The page, made once.
bool MakePage() {
  static bool made = false;
  if (made) return true;
  QVInitEngine();
  const std::string make = "mkdir -p " + kDir + " && /usr/bin/convert -limit thread 1 -size 4000x3000 -seed 3 " +
                           "plasma:fractal -blur 0x1 -depth 8 " + kDir + "/page.ppm && cjpeg -quality 92 -outfile " +
                           kOriginal + " " + kDir + "/page.ppm && exiftool -q -overwrite_original -Make=Bench " +
                           "-XMP-dc:Title=Bench " + kOriginal + " >/dev/null 2>&1 && rm -f " + kDir + "/page.ppm";
  made = std::system(make.c_str()) == 0;
  return made;
}

// exiftool's edit, the median of five runs.
double ExiftoolSeconds() {
  static double median = -1;
  if (median >= 0) return median;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    Copy(kOriginal, kWork);
    const auto t0 = Clock::now();
    std::system(("exiftool -q -overwrite_original " + kEdit + " " + kWork + " >/dev/null 2>&1").c_str());
    runs.push_back(Seconds(t0, Clock::now()));
  }
  std::sort(runs.begin(), runs.end());
  median = runs[2];
  return median;
}

void Fill(TQuarvelIO& io) {
  TQVIPTCInfoList& iptc = io.IOParams().IPTC_Info();
  iptc.AddStringItem(2, 25, "alpha");
  iptc.AddStringItem(2, 25, "beta");
  iptc.AddStringItem(2, 5, "Title");
}

void BM_InjectIPTCFile(benchmark::State& state) {
  if (!MakePage()) {
    state.SkipWithError("the page could not be made (convert, cjpeg, exiftool)");
    return;
  }
  TQuarvelIO io;
  Fill(io);
  double total = 0;
  for (auto _ : state) {
    Copy(kOriginal, kWork);
    const auto t0 = Clock::now();
    const bool ok = io.InjectJpegIPTC(kWork);
    const double s = Seconds(t0, Clock::now());
    state.SetIterationTime(s);
    total += s;
    if (!ok) state.SkipWithError(io.LastError().c_str());
  }
  state.counters["ratio_exiftool"] = total / static_cast<double>(state.iterations()) / ExiftoolSeconds();
  state.counters["exiftool_ms"] = ExiftoolSeconds() * 1000;
}
BENCHMARK(BM_InjectIPTCFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_InjectIPTCStream(benchmark::State& state) {
  if (!MakePage()) {
    state.SkipWithError("the page could not be made (convert, cjpeg, exiftool)");
    return;
  }
  TQuarvelIO io;
  Fill(io);
  TQVMemoryStream original;
  {
    TQVWideFileStream file(kOriginal, fmOpenRead | fmShareDenyWrite);
    QVCopyFrom(original, file, file.Size());
  }
  double total = 0;
  for (auto _ : state) {
    original.SetPosition(0);
    TQVMemoryStream out;
    const auto t0 = Clock::now();
    const bool ok = io.InjectJpegIPTCStream(original, out);
    const double s = Seconds(t0, Clock::now());
    state.SetIterationTime(s);
    total += s;
    if (!ok) state.SkipWithError(io.LastError().c_str());
  }
  state.counters["ratio_exiftool"] = total / static_cast<double>(state.iterations()) / ExiftoolSeconds();
}
BENCHMARK(BM_InjectIPTCStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
