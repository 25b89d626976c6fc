// Creating and copying parameter records: the grid copies one for every streamed image and
// every load, so a record carrying large metadata must copy in pointer time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "image/bitmap.h"
#include "image/icc.h"
#include "io/io_params.h"

namespace {

using namespace quarvel;

// A record as a loaded camera JPEG leaves it: profile, markers, EXIF thumbnail, XMP, IPTC.
std::unique_ptr<TIOParams> LoadedRecord() {
  auto p = std::make_unique<TIOParams>();
  // Only the size of the profile matters here; it is filled with one repeated byte.
  std::vector<uint8_t> profile(560 * 1024, 0x5A);
  p->InputICCProfile()->LoadFromBuffer(profile.data(), static_cast<int64_t>(profile.size()));
  std::vector<uint8_t> exif(60000, 0);
  // The APP1 block starts with the bytes "Exif", followed by zeros.
  exif[0] = 'E', exif[1] = 'x', exif[2] = 'i', exif[3] = 'f';
  p->JPEG_MarkerList().AddMarker(0xE1, exif.data(), 60000);
  // Nine 62000-byte blocks, 558,000 bytes in all, are taken from the 573,440-byte profile buffer.
  for (int i = 0; i < 9; ++i) p->JPEG_MarkerList().AddMarker(0xE2, profile.data(), 62000);
  p->SetEXIF_Bitmap(std::make_shared<const TQVBitmap>(160, 120, qv24RGB));
  std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description>";
  for (int i = 0; i < 200; ++i) xmp += "<dc:k" + std::to_string(i) + ">value</dc:k" + std::to_string(i) + ">";
  xmp += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  p->SetXMP_Info(xmp);
  for (int i = 0; i < 20; ++i) p->IPTC_Info().AddStringItem(2, 25, "keyword");
  p->SetTIFF_PhotoshopImageResources(QVShareBytes(std::vector<uint8_t>(200000, 1)));
  p->SetEXIF_FNumber(2.8);
  p->SetEXIF_Make("Camera");
  return p;
}

// The baseline for the other cases: 10000 default records built and destroyed per iteration,
// reported as items per second.
void BM_Create10000(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      TIOParams p;
      benchmark::DoNotOptimize(&p);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Create10000)->Unit(benchmark::kMillisecond);

// Differs from the baseline only by Assign from the loaded record into a fresh record.
void BM_CreateAndAssign10000(benchmark::State& state) {
  auto source = LoadedRecord();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      TIOParams p;
      p.Assign(*source);
      benchmark::DoNotOptimize(&p);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CreateAndAssign10000)->Unit(benchmark::kMillisecond);

// One destination is reused, so each Assign after the first overwrites contents it already holds.
void BM_AssignOnly10000(benchmark::State& state) {
  auto source = LoadedRecord();
  TIOParams p;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) p.Assign(*source);
    benchmark::DoNotOptimize(&p);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AssignOnly10000)->Unit(benchmark::kMillisecond);

// The same reused-destination loop, timing AssignCompressionInfo in place of Assign.
void BM_AssignCompressionInfo10000(benchmark::State& state) {
  auto source = LoadedRecord();
  TIOParams p;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) p.AssignCompressionInfo(*source);
    benchmark::DoNotOptimize(&p);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AssignCompressionInfo10000)->Unit(benchmark::kMillisecond);

}  // namespace
