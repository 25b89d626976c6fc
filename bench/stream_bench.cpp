// The window's "Stream" over a 20-page A4 300 dpi RGB document against the limit: libjpeg-turbo
// called directly on the same pages' pixels with the same settings (quality 80, 4:2:0, integer
// DCT, blue-green-red rows). The document is written once, loaded by the window's own Load
// into a headless grid set up as the window sets it up (pixel store in a temporary file), and
// encoded by the window's own Stream command. Report: Stream CPU / Direct CPU (goal <= 1.10).
// The Split/ entries time the steps of one Stream pass on their own, to show where the rest goes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/commands.h"
#include "bench/jpeg_pages.h"
#include "formats/tiff/tiffilt.h"
#include "image/bitmap.h"
#include "image/mview.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"

namespace {

using namespace quarvel;

constexpr int32_t kWidth = 2480, kHeight = 3508, kPages = 20, kQuality = 80;

struct Document {
  std::string dir, file;
  std::vector<std::unique_ptr<TQVBitmap>> pages;  // the pixels the grid holds, in memory
  std::unique_ptr<TQuarvelMView> grid;
  std::unique_ptr<TQVShellCommands> commands;
  std::string lastBox;

  ~Document() {
    commands.reset();
    grid.reset();
    if (!dir.empty() && std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

void WriteDocument(Document& doc) {
  TQVWideFileStream out(doc.file, fmCreate);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  for (int32_t k = 0; k < kPages && !aborting.load(); ++k) {
    TIOParams params;
    params.SetImageIndex(k);
    params.SetDpiX(300);
    params.SetDpiY(300);
    out.SetPosition(0);
    TIFFWriteStream(out, k > 0, doc.pages[static_cast<size_t>(k)].get(), params, progress);
  }
  if (aborting.load()) std::fprintf(stderr, "writing the document failed\n");
}

// Built on first use: the pages, the file, and the window's grid with the file loaded.
bool Prepare(Document& d) {
  QVInitEngine();
  char tmpl[] = "/tmp/qvstreambench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  d.dir = tmpl;
  d.file = d.dir + "/document.tif";
  for (int32_t k = 0; k < kPages; ++k) {
    auto page = std::make_unique<TQVBitmap>();
    page->SetLocation(qvMemory);
    page->Allocate(kWidth, kHeight, qv24RGB);
    QVFillPhotoPage(*page, 12345u + static_cast<uint32_t>(k), 37 * k);
    d.pages.push_back(std::move(page));
  }
  WriteDocument(d);
  // The window's grid: a pixel store in a temporary file, full images, its settings.
  d.grid = std::make_unique<TQuarvelMView>(true);
  d.grid->SetStoreType(qvtNormal);
  d.grid->SetThumbWidth(150);
  d.grid->SetThumbHeight(150);
  d.grid->SetEnableMultiSelect(true);
  const std::string file = d.file;
  TQVNotifier boxes{[&d](const std::string& text) { d.lastBox = text; },
                    [&d](const std::string& text) { d.lastBox = "error: " + text; }};
  d.commands = std::make_unique<TQVShellCommands>(
      *d.grid, d.dir + "/", [file](const std::string&) { return std::optional<std::string>(file); }, boxes);
  d.commands->Load();
  if (d.lastBox != "Load ok" || d.grid->ImageCount() != kPages) {
    std::fprintf(stderr, "load: %s, %d images\n", d.lastBox.c_str(), d.grid->ImageCount());
    return false;
  }
  return true;
}

Document& Doc() {
  static Document doc;
  static const bool prepared = Prepare(doc);
  if (!prepared) std::abort();
  return doc;
}

void SetPerPage(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kPages);
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 * kPages);
}

// One press of "Stream": every page through the grid's single-image controller as a TIFF
// with one JPEG strip into the memory stream.
void BM_Stream20Pages(benchmark::State& state) {
  Document& doc = Doc();
  int64_t bytes = 0;
  doc.commands->SetOnImageStreamed([&](int32_t, TQVMemoryStream& s) { bytes += s.Size(); });
  for (auto _ : state) {
    bytes = 0;
    doc.commands->Stream();
    if (doc.lastBox != "Stream ok") state.SkipWithError(doc.lastBox.c_str());
  }
  doc.commands->SetOnImageStreamed(nullptr);
  state.counters["bytes"] = static_cast<double>(bytes);
  SetPerPage(state);
}

// The limit: the same pixels, the same JPEG settings, straight into a memory buffer.
void BM_Direct20Pages(benchmark::State& state) {
  Document& doc = Doc();
  std::vector<std::vector<JSAMPROW>> rows(kPages);
  for (int32_t k = 0; k < kPages; ++k)
    for (int32_t y = 0; y < kHeight; ++y) rows[static_cast<size_t>(k)].push_back(doc.pages[static_cast<size_t>(k)]->ScanLine(y));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int32_t k = 0; k < kPages; ++k) {
      QVDirectJpegEncode(rows[static_cast<size_t>(k)].data(), kWidth, kHeight, kQuality, &buffer, &size);
      bytes += static_cast<int64_t>(size);
      // Thrown away, as Stream throws its bytes away.
      std::free(buffer);
      buffer = nullptr;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  SetPerPage(state);
}

// Step 1 of each Stream image: handing the page out of the pixel store and taking it back.
void BM_Split_HandOut20Pages(benchmark::State& state) {
  TQuarvelMView& grid = *Doc().grid;
  for (auto _ : state)
    for (int32_t k = 0; k < kPages; ++k) {
      TQVBitmap* b = grid.GetTQVBitmap(k);
      if (!b) state.SkipWithError("no bitmap");
      benchmark::DoNotOptimize(b);
      grid.ReleaseBitmap(k, false);
    }
  SetPerPage(state);
}

// Step 2: the TIFF writer with its JPEG strip, on pages already in memory.
void BM_Split_TIFFWrite20Pages(benchmark::State& state) {
  Document& doc = Doc();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  for (auto _ : state)
    for (int32_t k = 0; k < kPages; ++k) {
      TIOParams params;
      params.SetTIFF_Compression(ioTIFF_JPEG);
      stream.Seek(0, soBeginning);
      TIFFWriteStream(stream, false, doc.pages[static_cast<size_t>(k)].get(), params, progress);
      if (aborting.load()) state.SkipWithError("write failed");
      stream.Clear();
    }
  SetPerPage(state);
}

BENCHMARK(BM_Stream20Pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Direct20Pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Split_HandOut20Pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Split_TIFFWrite20Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
