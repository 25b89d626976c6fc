// Reading the metadata of every page of a 20-page TIFF whose pages carry EXIF, GPS, Interop,
// IPTC, XMP and an ICC profile (parameters only, no pixels), against tiffinfo and exiftool
// reading the same file. Each peer run also times our read of the file, and the counter
// `ratio` is our CPU time / the tool's CPU time (below 1: we are faster).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "image/icc.h"
#include "io/io_params.h"
#include "io/iptc_list.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

// The number of pages written, the page count the read starts from, and the count it must still
// equal afterwards.
constexpr int32_t kPages = 20;

// The read checks three of these values: Make, the two IPTC items and a non-empty ICC profile.
void FillMetadata(TIOParams& p) {
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("Maker");
  p.SetEXIF_Model("Model 1");
  p.SetEXIF_Artist("Ann Artist");
  p.SetEXIF_DateTime("2024:05:06 07:08:09");
  p.SetEXIF_ExposureTime(1.0 / 125);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_ISOSpeedRatings(0, 400);
  p.SetEXIF_ExposureBiasValue(-0.7);
  p.SetEXIF_BrightnessValue(-1.5);
  p.SetEXIF_FocalLength(50);
  p.SetEXIF_ExifVersion("0230");
  p.SetEXIF_DateTimeOriginal("2024:05:06 07:08:09");
  p.SetEXIF_LensModel("Lens 50mm");
  p.SetEXIF_UserComment("A comment of some length, as cameras and editors leave them.");
  p.SetEXIF_XPTitle("Title");
  p.SetEXIF_InteropIndex("R98");
  p.SetEXIF_GPSVersionID("2.2.0.0");
  p.SetEXIF_GPSLatitudeRef("N");
  p.SetEXIF_GPSLatitudeDegrees(48);
  p.SetEXIF_GPSLatitudeMinutes(51);
  p.SetEXIF_GPSLatitudeSeconds(29.88);
  p.SetEXIF_GPSLongitudeRef("E");
  p.SetEXIF_GPSLongitudeDegrees(2);
  p.SetEXIF_GPSLongitudeMinutes(17);
  p.SetEXIF_GPSLongitudeSeconds(40.2);
  p.IPTC_Info().AddStringItem(2, 25, "alpha");
  p.IPTC_Info().AddStringItem(2, 90, "Paris");
  // The 2000 leading spaces make the XMP packet much larger than its single element.
  p.SetXMP_Info(std::string(2000, ' ') + "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  p.InputICCProfile()->Assign_AdobeRGB1998();
}

// The constructor builds all the pages in a memory stream and writes the file to disk once. The
// destructor removes the folder.
struct File {
  std::string dir, path;
  File() {
    char tmpl[] = "/tmp/qvmetabench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/meta.tif";
    QVInitEngine();
    TQVMemoryStream s;
    TQVBitmap page;
    page.Allocate(64, 64, qv24RGB);
    page.Fill(0x808080);
    // `i > 0` is false only for page 0. Before each call the stream is rewound, and
    // SetTIFF_ImageIndex gives the page's place.
    for (int32_t i = 0; i < kPages; ++i) {
      TIOParams p;
      FillMetadata(p);
      p.SetTIFF_ImageIndex(i);
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting, true);
      s.Seek(0, soBeginning);
      TIFFWriteStream(s, i > 0, &page, p, progress);
    }
    TQVWideFileStream out(path, fmCreate);
    out.Write(s.Memory(), s.Size());
  }
  ~File() {
    if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

// The file is made on first use by either benchmark; its destructor removes the folder at exit.
const File& TestFile() {
  static const File file;
  return file;
}

// The CPU time of this whole process, counting all of its threads.
double OwnCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counts only children that have ended and been waited for. std::system waits, so each call's
// shell and tool are included.
double ChildCpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every page's parameters, as a parameters-only load of the file does.
bool ReadAllMetadata(const std::string& path) {
  TQVWideFileStream f(path, fmOpenRead | fmShareDenyWrite);
  TQVBufferedReadStream stream(f, 8192, false);
  TQVTIFFChainCache chain(stream);
  // numi is passed by reference, so the read may change it. The final check requires it to be 20
  // still.
  int32_t numi = kPages;
  for (int32_t page = 0; page < numi; ++page) {
    TIOParams params;
    params.SetImageIndex(page);
    std::unique_ptr<TQVMask> alpha;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    stream.Seek(0, soBeginning);
    // A null bitmap asks for parameters only; the page comes from SetImageIndex.
    TIFFReadStream(nullptr, stream, numi, params, progress, true, alpha, true, false, false, false, nullptr);
    // A read fails if it was aborted or if any of the three values written by FillMetadata is
    // missing.
    if (aborting.load() || params.EXIF_Make() != "Maker" || params.IPTC_Info().Count() != 2 ||
        params.InputICCProfile()->Raw().empty())
      return false;
  }
  return numi == kPages;
}

void BM_QuarvelReadMetadata20Pages(benchmark::State& state) {
  const std::string& path = TestFile().path;
  for (auto _ : state)
    if (!ReadAllMetadata(path)) state.SkipWithError("metadata read failed");
}

// Argument: 0 tiffinfo (every page's tags), 1 exiftool (every tag of every page).
void BM_PeerReadMetadata20Pages(benchmark::State& state) {
  const std::string& path = TestFile().path;
  const std::string command = state.range(0) == 0 ? "tiffinfo " + path + " > /dev/null 2>&1"
                                                  : "exiftool -a -G1 -ee " + path + " > /dev/null 2>&1";
  // CPU seconds are summed over all iterations, then averaged per iteration in the counters.
  double theirs = 0, ours = 0;
  for (auto _ : state) {
    // Both sides are timed in each iteration, one after the other, so they share the same machine
    // load.
    const double c0 = ChildCpuSeconds();
    if (std::system(command.c_str()) != 0) state.SkipWithError("the tool failed");
    theirs += ChildCpuSeconds() - c0;
    const double o0 = OwnCpuSeconds();
    if (!ReadAllMetadata(path)) state.SkipWithError("metadata read failed");
    ours += OwnCpuSeconds() - o0;
  }
  state.counters["tool_cpu_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["our_cpu_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  // The ratio is 0 when the tool shows no CPU time, which avoids dividing by zero. Example: ours
  // 12 ms against the tool's 40 ms gives 0.3.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

BENCHMARK(BM_QuarvelReadMetadata20Pages)->Unit(benchmark::kMillisecond);
// A fixed five iterations, because each one starts a new process.
BENCHMARK(BM_PeerReadMetadata20Pages)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
