// The JPEG codec against the limit: the same libjpeg-turbo work called directly on the same
// pixels and the same compressed bytes. An A4 page at 300 dpi (2480 x 3508, RGB), quality 80,
// 4:2:0, integer DCT, blue-green-red rows. Compare Quarvel/x with Direct/x; on a shared
// machine use the CPU column of repeated runs (--benchmark_repetitions=10).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "bench/jpeg_pages.h"
#include "formats/jpeg/jpegfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"

namespace {

using namespace quarvel;

// Passed to the direct encoder separately from the bitmap, so they must match the size Page()
// allocates.
constexpr int32_t kWidth = 2480, kHeight = 3508;

// Built once on the first call; the fixed seed 12345 means every run and every benchmark works on
// identical pixels, whose rows the Direct benchmarks hand to libjpeg-turbo as blue-green-red.
TQVBitmap& Page() {
  static const std::unique_ptr<TQVBitmap> page = [] {
    auto b = std::make_unique<TQVBitmap>();
    b->SetLocation(qvMemory);
    b->Allocate(kWidth, kHeight, qv24RGB);
    QVFillPhotoPage(*b, 12345);
    return b;
  }();
  return *page;
}

// The page encoded once by our writer: the input of both decoders.
const std::vector<uint8_t>& PageJpeg() {
  // The bytes are copied out of the memory stream so the vector still holds them after the stream
  // is destroyed at the end of the lambda.
  static const std::vector<uint8_t> bytes = [] {
    TQVMemoryStream out;
    TIOParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    WriteJpegStream(out, Page(), params, progress);
    return std::vector<uint8_t>(out.Memory(), out.Memory() + out.Size());
  }();
  return bytes;
}

// Built before main, so no benchmark's first iteration pays for them.
const bool kPrepared = (Page(), PageJpeg(), true);

// One pointer per scanline into the bitmap's own memory, with no pixel copy (3508 pointers for the
// page), so the rows stay valid only while the bitmap keeps its allocation.
std::vector<JSAMPROW> Rows(TQVBitmap& bitmap) {
  std::vector<JSAMPROW> rows(static_cast<size_t>(bitmap.Height()));
  for (int32_t y = 0; y < bitmap.Height(); ++y) rows[static_cast<size_t>(y)] = bitmap.ScanLine(y);
  return rows;
}

// The stream is reused, and each iteration writes the same bytes, so Size() after the loop is one
// encoding's length.
void BM_Encode_Quarvel(benchmark::State& state) {
  TQVBitmap& page = Page();
  TIOParams params;
  TQVMemoryStream out;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  for (auto _ : state) {
    // Rewinding makes each encode overwrite the previous output instead of appending to it.
    out.Seek(0, soBeginning);
    WriteJpegStream(out, page, params, progress);
    if (aborting.load()) state.SkipWithError("aborted");
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}

void BM_Encode_Direct(benchmark::State& state) {
  TQVBitmap& page = Page();
  const std::vector<JSAMPROW> rows = Rows(page);
  unsigned long capacity = 4u << 20;
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    // jpeg_mem_dest reads *size as the buffer's capacity and, when compression finishes, leaves
    // the compressed length in it, so it is reset before every call.
    size = capacity;
    QVDirectJpegEncode(const_cast<JSAMPARRAY>(rows.data()), kWidth, kHeight, 80, &buffer, &size);
    // A size above capacity means the library had to grow the buffer, and the larger figure
    // becomes the capacity for later iterations.
    if (size > capacity) capacity = size;
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["bytes"] = static_cast<double>(size);
  std::free(buffer);
}

void BM_Decode_Quarvel(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = PageJpeg();
  TQVBitmap bitmap;
  bitmap.SetLocation(qvMemory);
  TIOParams params;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  for (auto _ : state) {
    // A fresh stream each iteration starts reading at the first byte of the shared encoding.
    TQVMemStream stream(jpeg.data(), static_cast<int64_t>(jpeg.size()));
    ReadJpegStream(stream, nullptr, bitmap, params, progress, false, false, true, false, true, true, -1, false);
    if (aborting.load()) state.SkipWithError("aborted");
    benchmark::DoNotOptimize(bitmap.Memory());
  }
}

void BM_Decode_Direct(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = PageJpeg();
  TQVBitmap bitmap;
  bitmap.SetLocation(qvMemory);
  bitmap.Allocate(kWidth, kHeight, qv24RGB);
  const std::vector<JSAMPROW> rows = Rows(bitmap);
  for (auto _ : state) {
    // The decompressor is created and destroyed inside the loop, so its set-up is timed as it is
    // on our side; the standard error manager ends the process on a fatal error.
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    // The same blue-green-red order the page was encoded from, written straight into the bitmap's
    // rows.
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    // jpeg_read_scanlines may return fewer rows than asked for; offsetting by output_scanline
    // resumes at the next unwritten row.
    while (cinfo.output_scanline < cinfo.output_height)
      jpeg_read_scanlines(&cinfo, const_cast<JSAMPARRAY>(rows.data()) + cinfo.output_scanline,
                          cinfo.output_height - cinfo.output_scanline);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(bitmap.Memory());
  }
}

BENCHMARK(BM_Encode_Quarvel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Quarvel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Direct)->Unit(benchmark::kMillisecond);

}  // namespace
