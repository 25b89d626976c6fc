// Mpixel/s of the main pixel-format and colour-space row conversions on a 1024 x 1024 picture
// of random colours (the worst case for anything that caches by colour).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "image/bitmap.h"
#include "image/conversions.h"
#include "platform/settings.h"

using namespace quarvel;

namespace {

// Every conversion moves 1024 x 1024 = 1,048,576 pixels, the count passed to SetRate.
constexpr int32_t kSide = 1024;

// A source picture per format, made once from the same random qv24RGB pixels.
TQVBitmap& Source(TQVPixelFormat f) {
  // One source per format, kept for the whole run; a fixed seed gives each format the same random
  // picture.
  static std::map<TQVPixelFormat, std::unique_ptr<TQVBitmap>> sources;
  auto& slot = sources[f];
  if (!slot) {
    QVGlobalSettings().DefMinFileSize = -1;
    slot = std::make_unique<TQVBitmap>(kSide, kSide, qv24RGB);
    std::mt19937 rng(12345);
    for (int32_t y = 0; y < kSide; ++y) {
      uint8_t* row = slot->ScanLine(y);
      // Three bytes a pixel, each a separate draw, so colours barely repeat.
      for (int32_t i = 0; i < 3 * kSide; ++i) row[i] = static_cast<uint8_t>(rng());
    }
    slot->SetPixelFormat(f);
  }
  return *slot;
}

// iterations times pixels in millions, divided by elapsed time through kIsRate, e.g. 50 passes of
// 1,048,576 pixels in 1 s report about 52.4 Mpixel/s.
void SetRate(benchmark::State& state, int64_t pixelsPerIteration) {
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(pixelsPerIteration) / 1e6,
                         benchmark::Counter::kIsRate);
}

void Convert(benchmark::State& state, TQVPixelFormat from, TQVPixelFormat to, bool cmykProfile) {
  // The profile setting is global, so each case sets its own value here and restores it at the
  // end.
  QVGlobalSettings().UseCMYKProfile = cmykProfile;
  TQVBitmap& src = Source(from);
  // The destination is allocated once, outside the timed loop, so only the conversion is measured.
  TQVBitmap dst(kSide, kSide, to);
  // For bilevel targets the benchmark argument picks dithering: 0 threshold, 1 ordered; every
  // other target ignores it.
  if (to == qv1g) dst.SetDefaultDitherMethod(state.range(0) ? qvOrdered : qvThreshold);
  for (auto _ : state) {
    dst.CopyAndConvertFormat(src);
    benchmark::DoNotOptimize(dst.ScanLine(0));
  }
  SetRate(state, static_cast<int64_t>(kSide) * kSide);
  // Puts the global setting back to true for whatever runs next.
  QVGlobalSettings().UseCMYKProfile = true;
}

void RowConverter(benchmark::State& state, TQVColorSpace in, TQVColorSpace out) {
  // Sized at 6 bytes a pixel in and 4 out, enough for every colour space passed below.
  std::vector<uint8_t> input(static_cast<size_t>(kSide) * 6), output(static_cast<size_t>(kSide) * 4);
  std::mt19937 rng(7);
  for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    // The same row is converted kSide times, so one pass counts as a full 1024 x 1024 picture for
    // the rate.
    for (int32_t y = 0; y < kSide; ++y)
      QVDefaultConvertColorFunction(input.data(), in, output.data(), out, kSide, nullptr);
    benchmark::DoNotOptimize(output.data());
  }
  SetRate(state, static_cast<int64_t>(kSide) * kSide);
}

}  // namespace

// 8-bit integer paths.
BENCHMARK_CAPTURE(Convert, RGB24_to_Gray8, qv24RGB, qv8g, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_Gray16, qv24RGB, qv16g, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_RGB48, qv24RGB, qv48RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_RGB32, qv24RGB, qv32RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB32_to_RGB24, qv32RGB, qv24RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, Gray8_to_RGB24, qv8g, qv24RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, Gray16_to_Gray8, qv16g, qv8g, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB48_to_RGB24, qv48RGB, qv24RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, Bilevel_to_RGB24, qv1g, qv24RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_Bilevel_threshold, qv24RGB, qv1g, false)->Arg(0);
// Argument 1 selects ordered dithering for the same conversion as the threshold case.
BENCHMARK_CAPTURE(Convert, RGB24_to_Bilevel_ordered, qv24RGB, qv1g, false)->Arg(1);
// false turns UseCMYKProfile off for the plain CMYK cases; the profile cases pass true.
BENCHMARK_CAPTURE(Convert, RGB24_to_CMYK_plain, qv24RGB, qvCMYK, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, CMYK_to_RGB24_plain, qvCMYK, qv24RGB, false)->Arg(0);
// Floating and profile paths.
BENCHMARK_CAPTURE(Convert, RGB24_to_Float, qv24RGB, qv32f, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_CIELab, qv24RGB, qvCIELab, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, CIELab_to_RGB24, qvCIELab, qv24RGB, false)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_CMYK_profile, qv24RGB, qvCMYK, true)->Arg(0);
BENCHMARK_CAPTURE(Convert, CMYK_to_RGB24_profile, qvCMYK, qv24RGB, true)->Arg(0);
BENCHMARK_CAPTURE(Convert, RGB24_to_Palette_NeuQuant, qv24RGB, qv8p, false)->Arg(0);
// The codecs' row converter.
BENCHMARK_CAPTURE(RowConverter, RGB_to_BGR, qvcmsRGB, qvcmsBGR);
BENCHMARK_CAPTURE(RowConverter, RGB48_to_BGR, qvcmsRGB48, qvcmsBGR);
BENCHMARK_CAPTURE(RowConverter, YCbCr_to_BGR, qvcmsYCBCR, qvcmsBGR);
BENCHMARK_CAPTURE(RowConverter, BGR_to_Gray8, qvcmsBGR, qvcmsGray8);
BENCHMARK_CAPTURE(RowConverter, CMYK_to_BGR, qvcmsCMYK, qvcmsBGR);
