// Parsing and writing the annotation block of TIFF tag 32932. No outside program parses this
// block (exiftool and libtiff hand it on as bytes), so there is no peer to compare with; the
// figures are throughput in bytes of block per second, for a page of marks a scanned document
// carries (lines, texts, rectangles) and for one carrying embedded images, whose DIBs
// dominate both ways.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_annot.h"
#include "image/bitmap.h"
#include "io/annotations.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

OIAN_MARK_ATTRIBUTES Attrib(uint32_t type) {
  OIAN_MARK_ATTRIBUTES a{};
  a.uType = type;
  a.lfFont.lfHeight = -15;
  return a;
}

// 300 marks: freehand lines of 200 points, text notes, rectangles; with `images`, also 8
// embedded 256 x 256 colour images.
std::vector<uint8_t> MakeBlock(bool images) {
  QVInitEngine();
  TQVImagingAnnot annot;
  for (int32_t i = 0; i < 300; ++i) {
    TQVImagingObject& o = annot.AddObject();
    switch (i % 3) {
      case 0:
        o.attrib = Attrib(qvAnnotFreehandLine);
        for (int32_t k = 0; k < 200; ++k) o.points.push_back({i + k, 3 * k - i});
        break;
      case 1:
        o.attrib = Attrib(7);
        o.text = "Reviewed, see note " + std::to_string(i) + " on the previous page for the figures.";
        break;
      default: o.attrib = Attrib(6); break;
    }
  }
  if (images)
    for (int32_t i = 0; i < 8; ++i) {
      TQVImagingObject& o = annot.AddObject();
      o.attrib = Attrib(qvAnnotImageEmbedded);
      o.image = std::make_unique<TQVBitmap>(256, 256, qv24RGB);
      for (int32_t y = 0; y < 256; ++y)
        for (int32_t x = 0; x < 256; ++x)
          o.image->SetPixels(x, y, TRGB{uint8_t(x), uint8_t(y), uint8_t(x ^ y ^ i)});
    }
  return SaveToStandardBuffer(annot);
}

void Parse(benchmark::State& state, bool images) {
  const std::vector<uint8_t> block = MakeBlock(images);
  for (auto _ : state) {
    TQVImagingAnnot annot;
    LoadFromStandardBuffer(annot, block.data(), static_cast<int64_t>(block.size()));
    benchmark::DoNotOptimize(annot.GetObjectsCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
  state.counters["block_bytes"] = static_cast<double>(block.size());
}

void Serialise(benchmark::State& state, bool images) {
  const std::vector<uint8_t> block = MakeBlock(images);
  TQVImagingAnnot annot;
  LoadFromStandardBuffer(annot, block.data(), static_cast<int64_t>(block.size()));
  for (auto _ : state) {
    std::vector<uint8_t> out = SaveToStandardBuffer(annot);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
  state.counters["block_bytes"] = static_cast<double>(block.size());
}

BENCHMARK_CAPTURE(Parse, marks, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Serialise, marks, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Parse, marks_and_images, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Serialise, marks_and_images, true)->Unit(benchmark::kMicrosecond);

}  // namespace
