// Decoding a large PCX (2400x1600, 24 bits in three RLE planes, and the same picture at 256
// colours; made by ImageMagick) against netpbm's pcxtoppm, Pillow and ImageMagick on the same
// files; and writing it. Report: our time / theirs; the tools run in child processes, their
// CPU time is the counter cpu_ms.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/bitmap.h"
#include "io/quarvel_io.h"
#include "io/streams.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

// dir is the temporary directory; rgb and pal are the 24-bit and 256-colour files inside it.
struct Files {
  std::string dir, rgb, pal;
};

const Files& TestFiles() {
  static const Files files = [] {
    Files f;
    char tmpl[] = "/tmp/qvpcxbench-XXXXXX";
    f.dir = mkdtemp(tmpl);
    f.rgb = f.dir + "/rgb.pcx";
    f.pal = f.dir + "/pal.pcx";
    const std::string src = f.dir + "/src.ppm";
    // The three conversions stop at the first failure and only print a message, so missing files
    // surface later as failed loads.
    if (std::system(("/usr/bin/convert -size 2400x1600 plasma:fractal -seed 3 " + src).c_str()) != 0 ||
        std::system(("/usr/bin/convert " + src + " " + f.rgb).c_str()) != 0 ||
        std::system(("/usr/bin/convert " + src + " -colors 256 -type Palette " + f.pal).c_str()) != 0)
      std::fprintf(stderr, "convert failed\n");
    return f;
  }();
  struct Remover {
    std::string dir;
    ~Remover() {
      if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
  };
  // Constructed after files and holding its own copy of the path, so the directory is removed at
  // program exit.
  static const Remover remover{files.dir};
  return files;
}

// Any non-zero argument picks the 256-colour file.
const std::string& FileOf(int64_t which) { return which ? TestFiles().pal : TestFiles().rgb; }

// Only children that have ended and been waited for are counted, which std::system ensures; for
// example 1 s + 300000 µs user and 0 s + 200000 µs system give 1.5 s.
double ChildCpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bitmap and controller are made per iteration, so their set-up is timed with the decode.
void BM_QuarvelRead(benchmark::State& state) {
  QVInitEngine();
  const std::string& file = FileOf(state.range(0));
  for (auto _ : state) {
    TQVBitmap bitmap;
    TQuarvelIO io(&bitmap);
    if (!io.LoadFromFile(file, ioPCX)) state.SkipWithError("load failed");
  }
}

void BM_QuarvelWrite(benchmark::State& state) {
  QVInitEngine();
  TQVBitmap bitmap;
  TQuarvelIO io(&bitmap);
  // Loaded once outside the loop; only the encoding into a fresh memory stream is timed.
  if (!io.LoadFromFile(FileOf(state.range(0)), ioPCX)) state.SkipWithError("load failed");
  for (auto _ : state) {
    TQVMemoryStream out;
    io.SaveToStreamPCX(out);
    benchmark::DoNotOptimize(out.Size());
  }
}

// The child CPU difference over the whole loop, divided by iterations, gives ms per run: 5 runs
// totalling 2.5 s report 500.
void RunTool(benchmark::State& state, const std::string& command) {
  const double before = ChildCpuSeconds();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  state.counters["cpu_ms"] = (ChildCpuSeconds() - before) * 1000 / static_cast<double>(state.iterations());
}

void BM_PcxtoppmRead(benchmark::State& state) {
  RunTool(state, "/usr/bin/pcxtoppm " + FileOf(state.range(0)) + " > /dev/null");
}
void BM_PillowRead(benchmark::State& state) {
  RunTool(state, "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).convert('RGB')"
                 ".tobytes()\" " + FileOf(state.range(0)));
}
// Decoded to raw 8-bit RGB and discarded, so no output encoding is measured.
void BM_MagickRead(benchmark::State& state) {
  RunTool(state, "/usr/bin/convert " + FileOf(state.range(0)) + " -depth 8 rgb:/dev/null");
}

// Argument 0: 24 bits, 1: 256 colours.
BENCHMARK(BM_QuarvelRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_QuarvelWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PcxtoppmRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PillowRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MagickRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
