// The window's Stream path end to end, headless: a grid with its multi-image controller holds
// one image of every pixel format the list stores (and alpha over RGB, gray and palette), or
// the pages of a multi-page file its LoadFromFile read; each entry's record gets JPEG
// compression and the grid encodes the entry into one memory stream. Every TIFF is proven by
// libtiff (tiffinfo -D, tiff2rgba), ImageMagick and Pillow: JPEG for colour and gray pages,
// uncompressed palette and gray or palette pages with alpha, PSNR at the default quality
// against the engine's own 24-bit form of the source, equal to what cjpeg -quality 80 reaches.
// The list's images and records stay as they were, apart from the compression the loop sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image/conversions.h"
#include "image/mview.h"
#include "io/quarvel_mio.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

constexpr int kW = 131, kH = 87;  // partial MCUs on both axes

uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Photo-like: smooth colour fields, mild texture, one hard-edged dark block and a white corner.
TRGB Photo(int x, int y) {
  if (x < 16 && y < 16) return TRGB{255, 255, 255};
  const double grain = ((x * 7 + y * 13) % 9) - 4;
  const bool block = x >= 70 && x < 100 && y >= 30 && y < 60;
  const double dark = block ? 0.45 : 1.0;
  const uint8_t r = Clamp8((128 + 90 * std::sin(x * 0.07 + y * 0.03) + grain) * dark);
  const uint8_t g = Clamp8((120 + 80 * std::cos(y * 0.09 - x * 0.02) + grain) * dark);
  const uint8_t b = Clamp8((110 + 70 * std::sin((x + y) * 0.05) + grain) * dark);
  return TRGB{b, g, r};
}

uint8_t PhotoGray(int x, int y) { return static_cast<uint8_t>(QVGray8(Photo(x, y))); }

// Opaque except a transparent band and a half-transparent band.
uint8_t AlphaAt(int x, int /*y*/) { return x >= 100 ? 0 : x >= 80 ? 128 : 255; }

void SetAlphaBands(TQVBitmap& b) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetAlpha(x, y, AlphaAt(x, y));
}

void FillPhoto(TQVBitmap& b, TQVPixelFormat format) {
  b.Allocate(kW, kH, format);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetPixels(x, y, Photo(x, y));
}

void FillPalette(TQVBitmap& b, bool gray) {
  b.Allocate(kW, kH, qv8p);
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(i);
    b.SetPalette(i, gray ? TRGB{v, v, v} : TRGB{static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), v});
  }
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, gray ? PhotoGray(x, y) : static_cast<uint8_t>((x / 8 + y / 8 * 17) % 256));
}

void FillGray(TQVBitmap& b) {
  b.Allocate(kW, kH, qv8g);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, PhotoGray(x, y));
}

struct Case {
  const char* name;
  std::function<void(TQVBitmap&)> build;
  bool alpha;                // the alpha bands on top
  int32_t bits, samples;     // the record as a reader of such a page fills it
  uint8_t photometric, compression;
  bool jpeg;                 // else written uncompressed
};

std::vector<Case> Cases() {
  const auto palette = [](TQVBitmap& b) { FillPalette(b, false); };
  const auto rgb = [](TQVBitmap& b) { FillPhoto(b, qv24RGB); };
  return {
      {"bilevel fax page",
       [](TQVBitmap& b) {
         b.Allocate(kW, kH, qv1g);
         // Text-like bars of several widths on white.
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv1g(x, y, !((y / 6) % 3 == 1 && (x / (4 + y / 18)) % 3 != 0));
       },
       false, 1, 1, ioTIFF_WHITEISZERO, ioTIFF_G4FAX, true},
      {"palette colour", palette, false, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_LZW, false},
      {"palette of grays", [](TQVBitmap& b) { FillPalette(b, true); }, false, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_LZW, true},
      {"palette + alpha", palette, true, 8, 2, ioTIFF_RGBPALETTE, ioTIFF_UNCOMPRESSED, false},
      {"gray 8", FillGray, false, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_ZIP, true},
      {"gray 8 + alpha", FillGray, true, 8, 2, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, false},
      {"gray 16",
       [](TQVBitmap& b) {
         b.Allocate(kW, kH, qv16g);
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x)
             b.SetPixels_qv16g(x, y, static_cast<uint16_t>(PhotoGray(x, y) * 257 + (x * 31 + y) % 200));
       },
       false, 16, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, true},
      {"gray 32f",
       [](TQVBitmap& b) {
         b.Allocate(kW, kH, qv32f);
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv32f(x, y, static_cast<float>(PhotoGray(x, y) / 255.0));
       },
       false, 32, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, true},
      {"RGB 24", rgb, false, 8, 3, ioTIFF_RGB, ioTIFF_LZW, true},
      {"RGB 24 + alpha", rgb, true, 8, 4, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, true},
      {"RGB 32", [](TQVBitmap& b) { FillPhoto(b, qv32RGB); }, false, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, true},
      {"RGB 48",
       [](TQVBitmap& b) {
         b.Allocate(kW, kH, qv48RGB);
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) {
             const TRGB p = Photo(x, y);
             const auto low = static_cast<uint16_t>((x * 17 + y * 5) % 256);
             b.SetPixels_qv48RGB(x, y, TRGB48{static_cast<uint16_t>(p.r * 256 + low), static_cast<uint16_t>(p.g * 256 + low),
                                              static_cast<uint16_t>(p.b * 256 + low)});
           }
       },
       false, 16, 3, ioTIFF_RGB, ioTIFF_ZIP, true},
      {"CMYK", [](TQVBitmap& b) { FillPhoto(b, qvCMYK); }, false, 8, 4, ioTIFF_CMYK, ioTIFF_LZW, true},
      {"CIELab", [](TQVBitmap& b) { FillPhoto(b, qvCIELab); }, false, 8, 3, ioTIFF_CIELAB, ioTIFF_UNCOMPRESSED, true},
  };
}

// Every property of a record as text but the compression (and the file-type text that names
// it), plus the lists the texts do not show.
std::vector<std::string> RecordSnapshot(const TIOParams& p) {
  std::vector<std::string> out;
  for (const std::string& name : TIOParams::PropertyNames())
    if (name != "COLORMAPITEM" && name != "FILETYPESTR" && name.rfind("TIFF_COMPRESSION", 0) != 0)
      out.push_back(name + "=" + p.GetProperty(name));
  out.push_back("IPTC " + std::to_string(p.IPTC_Info().Count()));
  out.push_back("markers " + std::to_string(p.JPEG_MarkerList().Count()));
  return out;
}

// The stored entry: format, rows, palette and alpha rows.
Bytes EntrySnapshot(TQuarvelMView& grid, int32_t idx) {
  TQVBitmap b;
  grid.CopyToQVBitmap(idx, &b);
  Bytes out = {static_cast<uint8_t>(b.PixelFormat())};
  const int64_t rowBytes = (static_cast<int64_t>(b.Width()) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + rowBytes);
  if (b.PixelFormat() == qv8p)
    for (int i = 0; i < 256; ++i) {
      const TRGB c = b.GetPalette(i);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  if (b.HasAlphaChannel())
    for (int32_t y = 0; y < b.Height(); ++y)
      out.insert(out.end(), b.AlphaChannel()->ScanLine(y), b.AlphaChannel()->ScanLine(y) + b.Width());
  return out;
}

// The engine's 24-bit form of a source and its alpha (empty without one); alpha composed
// over white when the page drops it.
struct Expectation {
  int32_t width = 0, height = 0;
  std::vector<TRGB> rgb;
  std::vector<uint8_t> alpha;
};

Expectation Expected(TQVBitmap& source, bool composeOverWhite) {
  TQVBitmap b(source);
  b.SetPixelFormat(qv24RGB);
  if (composeOverWhite) b.RemoveAlphaChannel(true, 0xFFFFFF);
  Expectation e;
  e.width = b.Width();
  e.height = b.Height();
  for (int y = 0; y < e.height; ++y)
    for (int x = 0; x < e.width; ++x) {
      e.rgb.push_back(b.Pixels(x, y));
      if (b.HasAlphaChannel()) e.alpha.push_back(b.Alpha(x, y));
    }
  return e;
}

// PSNR over the pixels a reader must show as stored: all of them, or only the opaque ones of a
// page that keeps its alpha (readers differ in what they do with the rest).
double PagePsnr(const Expectation& expected, const std::vector<uint8_t>& rgb) {
  if (rgb.size() != 3 * expected.rgb.size()) return 0;
  std::vector<TRGB> e;
  std::vector<uint8_t> g;
  for (size_t i = 0; i < expected.rgb.size(); ++i) {
    if (!expected.alpha.empty() && expected.alpha[i] != 255) continue;
    e.push_back(expected.rgb[i]);
    g.insert(g.end(), rgb.begin() + static_cast<int64_t>(3 * i), rgb.begin() + static_cast<int64_t>(3 * i + 3));
  }
  return Psnr(e, g);
}

// cjpeg at quality 80 on the same pixels: what the library itself reaches.
double CjpegPsnr(const Expectation& expected, TempDir& dir) {
  if (!HaveProgram("cjpeg") || !HaveProgram("djpeg")) return 0;
  Bytes ppm;
  const std::string head = "P6\n" + std::to_string(expected.width) + " " + std::to_string(expected.height) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  for (const TRGB& p : expected.rgb) ppm.insert(ppm.end(), {p.r, p.g, p.b});
  WriteFileBytes(dir.file("ref.ppm"), ppm);
  if (RunCommand("cjpeg -quality 80 " + dir.file("ref.ppm") + " | djpeg -pnm > " + dir.file("ref-out.ppm")) != 0) return 0;
  Bytes out = ReadFileBytes(dir.file("ref-out.ppm"));
  const size_t n = 3 * expected.rgb.size();
  if (out.size() < n) return 0;
  out.erase(out.begin(), out.end() - static_cast<int64_t>(n));
  return Psnr(expected.rgb, out);
}

bool HaveReaders() {
  return HaveProgram("tiffinfo") && HaveProgram("tiff2rgba") && HaveProgram("/usr/bin/convert") &&
         HaveProgram("/usr/bin/python3");
}

// The Stream command's loop over the grid, pressed twice: one memory stream, rewound before
// and emptied after each image. Returns each image's TIFF; the second press must write the
// same bytes, and the list's images and records (but for the compression) stay as they were.
std::vector<Bytes> StreamTwice(TQuarvelMView& grid) {
  const int32_t count = grid.ImageCount();
  std::vector<std::vector<std::string>> records;
  std::vector<Bytes> entries;
  for (int32_t i = 0; i < count; ++i) {
    records.push_back(RecordSnapshot(*grid.MIO()->Params(i)));
    entries.push_back(EntrySnapshot(grid, i));
  }
  std::vector<Bytes> pages(static_cast<size_t>(count));
  TQVMemoryStream stream;
  stream.SetSize(0);
  for (int round = 0; round < 2; ++round)
    for (int32_t i = 0; i < count; ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      stream.Seek(0, soBeginning);
      grid.MIO()->Params(i)->SetTIFF_Compression(ioTIFF_JPEG);
      EXPECT_TRUE(grid.GetImageToStream(i, stream, ioTIFF));
      Bytes page(stream.Memory(), stream.Memory() + stream.Size());
      if (round == 1) {
        EXPECT_EQ(page, pages[static_cast<size_t>(i)]) << "the second press writes the same file";
      }
      pages[static_cast<size_t>(i)] = std::move(page);
      stream.Clear();
    }
  for (int32_t i = 0; i < count; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(grid.MIO()->Params(i)->TIFF_Compression(), ioTIFF_JPEG);
    const std::vector<std::string> after = RecordSnapshot(*grid.MIO()->Params(i));
    const std::vector<std::string>& before = records[static_cast<size_t>(i)];
    EXPECT_EQ(after.size(), before.size());
    for (size_t k = 0; k < std::min(after.size(), before.size()); ++k)
      EXPECT_EQ(after[k], before[k]) << "the record is unchanged";
    EXPECT_EQ(EntrySnapshot(grid, i), entries[static_cast<size_t>(i)]) << "the stored image is unchanged";
  }
  return pages;
}

// One TIFF the Stream loop wrote for `source`: JPEG (one strip of 8-bit samples) or
// uncompressed as expected, clean in tiffinfo -D, and read by tiff2rgba, ImageMagick and
// Pillow with PSNR >= 30 dB for JPEG pages (exactly for uncompressed ones); a YCbCr strip
// decodes with djpeg to libtiff's pixels.
void CheckPage(const std::string& name, const Bytes& page, TQVBitmap& source, bool jpeg, TempDir& dir) {
  SCOPED_TRACE(name);
  Tags tags(page);
  EXPECT_EQ(tags.Int(259), jpeg ? 7 : 1);
  if (jpeg) {
    EXPECT_EQ(tags.Count(273), 1);
    EXPECT_EQ(tags.Int(278), tags.Int(257));
    // One 8-bit BitsPerSample value per sample, and samples that match the photometric.
    const int64_t photometric = tags.Int(262), samples = tags.Int(277);
    EXPECT_EQ(samples, photometric == 1 ? 1 : photometric == 5 ? 4 : 3) << photometric;
    EXPECT_EQ(tags.Count(258), samples);
    for (int32_t s = 0; s < tags.Count(258); ++s) EXPECT_EQ(tags.Int(258, s), 8);
  }
  if (!HaveReaders()) return;
  const std::string path = dir.file("page.tif");
  WriteFileBytes(path, page);
  EXPECT_EQ(CaptureOutput("tiffinfo -D " + path + " 2>&1 >/dev/null"), "");
  const std::string info = CaptureOutput("tiffinfo " + path + " 2>/dev/null");
  EXPECT_NE(info.find(jpeg ? "Compression Scheme: JPEG" : "Compression Scheme: None"), std::string::npos) << info;

  // Readers drop the alpha of a JPEG page (composed over white when written); an
  // uncompressed page keeps its alpha, so only its opaque pixels are compared.
  const Expectation expected = Expected(source, jpeg);
  ASSERT_EQ(RunCommand("tiff2rgba -n " + path + " " + dir.file("rgba.tif")), 0);
  const double libtiff = PagePsnr(expected, PillowRGB(dir.file("rgba.tif"), dir.file("rgba.rgb")));
  ASSERT_EQ(RunCommand("/usr/bin/convert " + path + " -alpha off -depth 8 rgb:" + dir.file("im.rgb")), 0);
  const double magick = PagePsnr(expected, ReadFileBytes(dir.file("im.rgb")));
  const double pillow = PagePsnr(expected, PillowRGB(path, dir.file("pil.rgb")));
  if (jpeg && tags.Int(262) == 6 && HaveProgram("djpeg")) {
    // The strip alone is a complete JPEG file: djpeg gives exactly libtiff's pixels.
    const int64_t offset = tags.Int(273), length = tags.Int(279);
    ASSERT_LE(offset + length, static_cast<int64_t>(page.size()));
    WriteFileBytes(dir.file("strip.jpg"), Bytes(page.begin() + offset, page.begin() + offset + length));
    ASSERT_EQ(RunCommand("djpeg -pnm " + dir.file("strip.jpg") + " > " + dir.file("strip.ppm")), 0);
    Bytes ppm = ReadFileBytes(dir.file("strip.ppm"));
    const Bytes libtiffRGB = ReadFileBytes(dir.file("rgba.rgb"));
    ASSERT_GE(ppm.size(), libtiffRGB.size());
    ppm.erase(ppm.begin(), ppm.end() - static_cast<int64_t>(libtiffRGB.size()));
    EXPECT_EQ(ppm, libtiffRGB);
  }
  const double library = jpeg ? CjpegPsnr(expected, dir) : 0.0;
  std::printf("[ %-18s ] %s %6zu bytes  PSNR tiff2rgba %.1f  convert %.1f  Pillow %.1f  (cjpeg -quality 80: %.1f) dB\n",
              name.c_str(), jpeg ? "JPEG" : "none", page.size(), libtiff, magick, pillow, library);
  // The default quality and sampling: what the library itself gives at quality 80.
  if (library > 0) {
    EXPECT_NEAR(pillow, library, 0.5);
  }
  const double bound = jpeg ? 30.0 : 99.0;
  EXPECT_GE(libtiff, bound);
  EXPECT_GE(magick, bound);
  EXPECT_GE(pillow, bound);
}

TEST(TiffJpegStream, EveryPixelFormatThroughTheGridIsReadElsewhere) {
  QVInitEngine();
  TempDir dir;
  ScopedStorageSettings storage;
  const std::vector<Case> cases = Cases();

  // The window's grid with its real multi-image controller.
  TQuarvelMView grid;
  grid.SetStoreType(qvtNormal);
  TQVMultiImageIO* mio = grid.MIO();
  ASSERT_NE(dynamic_cast<TQuarvelMIO*>(mio), nullptr);
  std::vector<std::unique_ptr<TQVBitmap>> sources;
  for (const Case& c : cases) {
    auto b = std::make_unique<TQVBitmap>();
    c.build(*b);
    if (c.alpha) SetAlphaBands(*b);
    const int32_t idx = grid.AppendImage(b.get());
    ASSERT_EQ(idx, static_cast<int32_t>(sources.size()));
    ASSERT_EQ(grid.GetQVMBitmap()->GetImagePixelFormat(idx), b->PixelFormat()) << c.name;
    TIOParams& p = *mio->Params(idx);
    p.SetBitsPerSample(c.bits);
    p.SetSamplesPerPixel(c.samples);
    p.SetTIFF_PhotometInterpret(c.photometric);
    p.SetTIFF_Compression(c.compression);
    p.SetDpiX(200 + idx);
    p.SetDpiY(200 + idx);
    sources.push_back(std::move(b));
  }
  const std::vector<Bytes> pages = StreamTwice(grid);
  ASSERT_EQ(pages.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Tags(pages[i]).reader.GetRational(282), 200 + static_cast<double>(i)) << "the page's own resolution";
    CheckPage(cases[i].name, pages[i], *sources[i], cases[i].jpeg, dir);
  }
}

// A multi-page file made by ImageMagick and tiffcp, loaded through the controller's LoadFromFile
// as the window's Load does it, in the engine's default and in native pixel formats: the records
// are the reader's, not hand-set.
TEST(TiffJpegStream, LoadedMultiPageFileStreamsEveryPage) {
  if (!HaveReaders() || !HaveProgram("tiffcp")) GTEST_SKIP() << "libtiff tools, ImageMagick or Pillow missing";
  QVInitEngine();
  TempDir dir;
  ScopedStorageSettings storage;
  struct Page {
    const char* name;
    const char* convert;  // ImageMagick arguments after the source
    const char* tiffcp;   // then copied by tiffcp with these arguments, when not empty
    bool jpeg;
  };
  const Page pages[] = {
      // A bilevel page (CCITT decoding is not in this build, so not as G4).
      {"bilevel", "-monochrome -depth 1 -compress RLE", "", true},
      {"gray 8", "-colorspace gray -depth 8", "", true},
      {"gray 16", "-colorspace gray -depth 16", "", true},
      {"palette colour", "-depth 8 -colors 64 -type Palette", "", false},
      {"palette of grays", "-colorspace gray -depth 8 -colors 32 -type Palette", "", true},
      {"RGB 8", "-depth 8", "", true},
      {"RGB 16", "-depth 16", "", true},
      {"RGBA", "-alpha set -channel A -fx 'i<60?1:0.4' +channel -depth 8", "", true},
      {"gray + alpha", "-colorspace gray -alpha set -channel A -fx 'i<60?1:0.4' +channel -type GrayscaleAlpha -depth 8",
       "", false},
      {"CMYK", "-colorspace cmyk -depth 8", "", true},
      {"CIELab", "-colorspace Lab -depth 8", "", true},
      // Pages that were JPEG already: the records come from the JPEG branch of the reader.
      {"JPEG YCbCr", "-depth 8", "-c jpeg:90", true},
      {"JPEG RGB", "-depth 8 -compress jpeg", "", true},
      {"JPEG gray", "-colorspace gray -depth 8", "-r 16 -c jpeg", true},
  };
  const std::string convert = "/usr/bin/convert ", src = dir.file("src.png");
  ASSERT_EQ(RunCommand(convert + "-size 120x80 -seed 5 plasma:fractal -blur 0x2 " + src), 0);
  std::string list;
  for (size_t i = 0; i < std::size(pages); ++i) {
    const std::string page = dir.file("p" + std::to_string(i) + ".tif");
    const std::string made = *pages[i].tiffcp ? dir.file("made.tif") : page;
    ASSERT_EQ(RunCommand(convert + src + " " + pages[i].convert + " " + made), 0) << pages[i].name;
    if (*pages[i].tiffcp) {
      ASSERT_EQ(RunCommand(std::string("tiffcp ") + pages[i].tiffcp + " " + made + " " + page), 0);
    }
    list += page + " ";
  }
  const std::string multi = dir.file("multi.tif");
  ASSERT_EQ(RunCommand("tiffcp " + list + multi), 0);

  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native pixel formats" : "default pixel formats");
    TQuarvelMView grid;
    auto* mio = dynamic_cast<TQuarvelMIO*>(grid.MIO());
    ASSERT_NE(mio, nullptr);
    mio->SetNativePixelFormat(native);
    ASSERT_TRUE(mio->LoadFromFile(multi, false));
    ASSERT_EQ(grid.ImageCount(), static_cast<int32_t>(std::size(pages)));
    const std::vector<Bytes> written = StreamTwice(grid);
    for (size_t i = 0; i < std::size(pages); ++i) {
      TQVBitmap source;
      grid.CopyToQVBitmap(static_cast<int32_t>(i), &source);
      CheckPage(std::string(pages[i].name) + (native ? " (native)" : ""), written[i], source, pages[i].jpeg, dir);
    }
  }
}

}  // namespace
}  // namespace quarvel::test
