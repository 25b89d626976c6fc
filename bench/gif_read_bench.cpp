// Decoding a large animated GIF (800x600, 40 frames of changing rectangles over a photo-like
// first frame, made by ImageMagick) with every frame composed, as the multi-image load does,
// against Pillow (every frame composed to RGBA) and giflib's gif2rgb (every frame decoded,
// the last screen written out) on the same file. Report: our time / theirs; the tools run in
// child processes, their CPU time is the counter cpu_ms.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/multibitmap.h"
#include "io/quarvel_mio.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

constexpr int32_t kFrames = 40;

struct Files {
  std::string dir, gif;
};

const Files& TestFiles() {
  static const Files files = [] {
    Files f;
    char tmpl[] = "/tmp/qvgifbench-XXXXXX";
    f.dir = mkdtemp(tmpl);
    f.gif = f.dir + "/anim.gif";
    std::string command = "/usr/bin/convert -size 800x600 plasma:fractal -seed 4 -colors 256";
    for (int32_t i = 1; i < kFrames; ++i) {
      const int32_t x = (i * 37) % 600, y = (i * 53) % 400;
      command += " \\( -size 200x150 plasma:fractal -seed " + std::to_string(i + 10) + " -colors 128 -repage +" +
                 std::to_string(x) + "+" + std::to_string(y) + " -dispose " + (i % 3 == 0 ? "background" : "none") +
                 " \\)";
    }
    command += " -delay 5 -loop 0 " + f.gif;
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "convert failed\n");
    return f;
  }();
  struct Remover {
    std::string dir;
    ~Remover() {
      if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
  };
  static const Remover remover{files.dir};
  return files;
}

double ChildCpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_QuarvelLoadAllFrames(benchmark::State& state) {
  QVInitEngine();
  const std::string& file = TestFiles().gif;
  for (auto _ : state) {
    TQVMultiBitmap list;
    TQuarvelMIO mio(&list);
    if (!mio.LoadFromFile(file, false) || list.ImageCount() != kFrames) state.SkipWithError("load failed");
  }
}

void RunTool(benchmark::State& state, const std::string& command) {
  const double before = ChildCpuSeconds();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  state.counters["cpu_ms"] = (ChildCpuSeconds() - before) * 1000 / static_cast<double>(state.iterations());
}

void BM_PillowAllFrames(benchmark::State& state) {
  RunTool(state, "/usr/bin/python3 -c \"import sys\nfrom PIL import Image, ImageSequence\n"
                 "[f.convert('RGBA').tobytes() for f in ImageSequence.Iterator(Image.open(sys.argv[1]))]\" " +
                     TestFiles().gif);
}

void BM_Gif2rgbAllFrames(benchmark::State& state) {
  RunTool(state, "gif2rgb -o " + TestFiles().dir + "/out.rgb " + TestFiles().gif);
}

BENCHMARK(BM_QuarvelLoadAllFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PillowAllFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Gif2rgbAllFrames)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
