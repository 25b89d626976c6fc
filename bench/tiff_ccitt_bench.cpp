// Group 4 decoding of a 300 dpi A4 page of text (2480 x 3508, made by ImageMagick), our
// row decoder against libtiff's on the same strip. Both fill a page buffer row by row.
// Report: libtiff's time / ours (the goal is 1.2 or more).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff_ccitt.h"

namespace {

using namespace quarvel;

// The generated page file, its size as read from the TIFF tags, and the raw compressed bytes of
// its only strip, which both benchmarks decode.
struct Page {
  std::string file;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> strip;  // the one G4 strip, fill order 1
};

// Builds the page on the first call only, so both benchmarks share one file and one strip. It
// renders the text with ImageMagick, reads the strip back, and checks our decoder against libtiff
// byte by byte. Any failure exits the process.
const Page& TestPage() {
  static const Page page = [] {
    Page p;
    char tmpl[] = "/tmp/qvccittbench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    p.file = dir + "/page.tif";
    std::string cmd = "/usr/bin/convert -size 2480x3508 xc:white -font DejaVu-Sans -pointsize 38 -fill black";
    const char* words[] = {"the", "of", "and", "facsimile", "in", "is", "was", "that", "for", "on", "with", "page",
                           "by", "at", "from", "this", "be", "are", "or", "an", "it", "not", "which", "have"};
    // A fixed seed makes every run render the same 68 lines of 13 words, so both sides always
    // decode the same strip.
    uint32_t state = 7;
    for (int32_t line = 0; line < 68; ++line) {
      cmd += " -annotate +150+" + std::to_string(200 + line * 48) + " '";
      for (int32_t w = 0; w < 13; ++w) {
        state = state * 1664525u + 1013904223u;
        cmd += std::string(w ? " " : "") + words[(state >> 16) % 24];
      }
      cmd += "'";
    }
    // Setting rows-per-strip to the full height keeps the page in one strip, which the check below
    // insists on.
    cmd += " -draw 'rectangle 300,3300 900,3400' -monochrome -compress Group4 -define tiff:rows-per-strip=3508 " +
           p.file;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "convert failed: %s\n", cmd.c_str());
      std::exit(1);
    }
    TIFF* t = TIFFOpen(p.file.c_str(), "r");
    if (!t || TIFFNumberOfStrips(t) != 1) {
      std::fprintf(stderr, "%s: not one strip\n", p.file.c_str());
      std::exit(1);
    }
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
    p.strip.resize(static_cast<size_t>(TIFFRawStripSize(t, 0)));
    TIFFReadRawStrip(t, 0, p.strip.data(), static_cast<tmsize_t>(p.strip.size()));
    // Both decoders must give the same page (libtiff: 1 = black for this min-is-white page).
    std::vector<uint8_t> theirs(static_cast<size_t>(TIFFStripSize(t)));
    TIFFReadEncodedStrip(t, 0, theirs.data(), static_cast<tmsize_t>(theirs.size()));
    TIFFClose(t);
    // Eight pixels are packed to a byte, rounded up: 2480 pixels fill exactly 310 bytes.
    const int64_t rowBytes = (p.width + 7) / 8;
    auto dec = QVMakeGroup4Decoder(TTIFFCodecContext{});
    TTIFFStripLayout layout;
    layout.Width = static_cast<int32_t>(p.width);
    layout.Rows = static_cast<int32_t>(p.height);
    layout.RowBytes = rowBytes;
    std::vector<uint8_t> strip = p.strip;
    dec->Begin(strip.data(), static_cast<int64_t>(strip.size()), layout);
    for (uint32_t y = 0; y < p.height; ++y) {
      const uint8_t* row = dec->Next();
      for (int64_t i = 0; i < rowBytes; ++i) {
        // The mask keeps only real pixels. Every byte is compared whole except the last one when
        // the width is not a multiple of 8. A width of 2483 leaves 3 bits, so the mask is 0xFF <<
        // 5 = 0xE0.
        const uint8_t mask = static_cast<uint8_t>(i + 1 < rowBytes || !(p.width & 7) ? 0xFF : 0xFF << (8 - (p.width & 7)));
        // Our bits are inverted before the comparison: the page matches only where our bit is the
        // complement of libtiff's.
        if ((static_cast<uint8_t>(~row[i]) & mask) != (theirs[y * rowBytes + i] & mask)) {
          std::fprintf(stderr, "row %u byte %lld differs from libtiff\n", y, static_cast<long long>(i));
          std::exit(1);
        }
      }
    }
    // This lambda runs at exit, when TestPage() returns the finished page. The folder to remove is
    // the file's path cut at its last '/'.
    std::atexit([] { std::system(("rm -rf " + TestPage().file.substr(0, TestPage().file.rfind('/'))).c_str()); });
    return p;
  }();
  return page;
}

// The decoder, layout and strip copy are made outside the loop, so only Begin and the row reads
// are timed.
void BM_OursG4Decode(benchmark::State& state) {
  const Page& p = TestPage();
  const int64_t rowBytes = (p.width + 7) / 8;
  std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * p.height);
  auto dec = QVMakeGroup4Decoder(TTIFFCodecContext{});
  TTIFFStripLayout layout;
  layout.Width = static_cast<int32_t>(p.width);
  layout.Rows = static_cast<int32_t>(p.height);
  layout.RowBytes = rowBytes;
  layout.BitsPerSample = 1;
  std::vector<uint8_t> strip = p.strip;
  for (auto _ : state) {
    dec->Begin(strip.data(), static_cast<int64_t>(strip.size()), layout);
    // Each row is copied into the page buffer, so this side ends with a full page, as libtiff's
    // strip read does.
    for (uint32_t y = 0; y < p.height; ++y) std::memcpy(out.data() + y * rowBytes, dec->Next(), rowBytes);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OursG4Decode)->Unit(benchmark::kMillisecond);

// Each iteration has libtiff read the stored strip and decode all of it into out.
void BM_LibtiffG4Decode(benchmark::State& state) {
  const Page& p = TestPage();
  // Turns off libtiff's warning output for the timed reads.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(p.file.c_str(), "rm");  // read() rather than a mapping: no page faults in the loop
  std::vector<uint8_t> out(static_cast<size_t>(TIFFStripSize(t)));
  for (auto _ : state) {
    // A negative return means the decode failed, and the run is marked as an error.
    if (TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size())) < 0) state.SkipWithError("libtiff");
    benchmark::DoNotOptimize(out.data());
  }
  TIFFClose(t);
}
BENCHMARK(BM_LibtiffG4Decode)->Unit(benchmark::kMillisecond);

}  // namespace
