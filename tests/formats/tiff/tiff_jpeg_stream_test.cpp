// The window's Stream path end to end, headless: a grid with its multi-image controller holds
// one image of every pixel format the list stores (and alpha over RGB, gray and palette); each
// entry's record gets JPEG compression and the grid encodes the entry into one memory stream.
// Every TIFF is proven by libtiff (tiffinfo -D, tiff2rgba), ImageMagick and Pillow: JPEG for
// colour and gray pages, uncompressed palette and gray or palette pages with alpha, PSNR at the
// default quality against the engine's own 24-bit form of the source. The list's images and
// records stay as they were, apart from the compression the loop sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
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

// Every property of a record as text but the compression, plus the lists the texts do not show.
std::vector<std::string> RecordSnapshot(const TIOParams& p) {
  std::vector<std::string> out;
  for (const std::string& name : TIOParams::PropertyNames())
    if (name != "COLORMAPITEM" && name.rfind("TIFF_COMPRESSION", 0) != 0) out.push_back(name + "=" + p.GetProperty(name));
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

// The engine's 24-bit form of the source; alpha composed over white when the page drops it.
std::vector<TRGB> Expected(TQVBitmap& source, bool composeOverWhite) {
  TQVBitmap b(source);
  b.SetPixelFormat(qv24RGB);
  if (composeOverWhite) b.RemoveAlphaChannel(true, 0xFFFFFF);
  std::vector<TRGB> out;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) out.push_back(b.Pixels(x, y));
  return out;
}

// PSNR over the pixels a reader must show as stored: all of them, or only the opaque ones of a
// page that keeps its alpha (readers differ in what they do with the rest).
double PagePsnr(const std::vector<TRGB>& expected, const std::vector<uint8_t>& rgb, bool opaqueOnly) {
  if (rgb.size() != 3 * expected.size()) return 0;
  std::vector<TRGB> e;
  std::vector<uint8_t> g;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (opaqueOnly && AlphaAt(static_cast<int>(i % kW), static_cast<int>(i / kW)) != 255) continue;
    e.push_back(expected[i]);
    g.insert(g.end(), rgb.begin() + static_cast<int64_t>(3 * i), rgb.begin() + static_cast<int64_t>(3 * i + 3));
  }
  return Psnr(e, g);
}

// cjpeg at quality 80 on the same pixels: what the library itself reaches, for the report.
double CjpegPsnr(const std::vector<TRGB>& expected, TempDir& dir) {
  if (!HaveProgram("cjpeg") || !HaveProgram("djpeg")) return 0;
  Bytes ppm;
  const std::string head = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  for (const TRGB& p : expected) ppm.insert(ppm.end(), {p.r, p.g, p.b});
  WriteFileBytes(dir.file("ref.ppm"), ppm);
  if (RunCommand("cjpeg -quality 80 " + dir.file("ref.ppm") + " | djpeg -pnm > " + dir.file("ref-out.ppm")) != 0) return 0;
  Bytes out = ReadFileBytes(dir.file("ref-out.ppm"));
  if (out.size() < 3 * expected.size()) return 0;
  out.erase(out.begin(), out.end() - static_cast<int64_t>(3 * expected.size()));
  return Psnr(expected, out);
}

TEST(TiffJpegStream, EveryPixelFormatThroughTheGridIsReadElsewhere) {
  const bool tools = HaveProgram("tiffinfo") && HaveProgram("tiff2rgba") && HaveProgram("/usr/bin/convert") &&
                     HaveProgram("/usr/bin/python3");
  QVInitEngine();
  TempDir dir;
  ScopedStorageSettings storage;
  const std::vector<Case> cases = Cases();

  // The window's grid with its real multi-image controller.
  TQuarvelMView grid;
  grid.SetStoreType(qvtNormal);
  TQVMultiImageIO* mio = grid.MIO();
  ASSERT_NE(mio, nullptr);
  ASSERT_NE(dynamic_cast<TQuarvelMIO*>(mio), nullptr);
  std::vector<std::unique_ptr<TQVBitmap>> sources;
  for (const Case& c : cases) {
    auto b = std::make_unique<TQVBitmap>();
    c.build(*b);
    if (c.alpha) SetAlphaBands(*b);
    const int32_t idx = grid.AppendImage(b.get());
    ASSERT_EQ(idx, static_cast<int32_t>(sources.size()));
    TIOParams& p = *mio->Params(idx);
    p.SetBitsPerSample(c.bits);
    p.SetSamplesPerPixel(c.samples);
    p.SetTIFF_PhotometInterpret(c.photometric);
    p.SetTIFF_Compression(c.compression);
    p.SetDpiX(200 + idx);
    p.SetDpiY(200 + idx);
    sources.push_back(std::move(b));
  }
  const int32_t count = grid.ImageCount();
  ASSERT_EQ(count, static_cast<int32_t>(cases.size()));
  std::vector<std::vector<std::string>> records;
  std::vector<Bytes> entries;
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(grid.GetQVMBitmap()->GetImagePixelFormat(i), sources[static_cast<size_t>(i)]->PixelFormat())
        << cases[static_cast<size_t>(i)].name;
    records.push_back(RecordSnapshot(*mio->Params(i)));
    entries.push_back(EntrySnapshot(grid, i));
  }

  // The Stream loop, pressed twice: one memory stream, rewound before and emptied after each image.
  std::vector<Bytes> pages(static_cast<size_t>(count));
  TQVMemoryStream stream;
  stream.SetSize(0);
  for (int round = 0; round < 2; ++round)
    for (int32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(cases[static_cast<size_t>(i)].name);
      stream.Seek(0, soBeginning);
      grid.MIO()->Params(i)->SetTIFF_Compression(ioTIFF_JPEG);
      ASSERT_TRUE(grid.GetImageToStream(i, stream, ioTIFF));
      Bytes page(stream.Memory(), stream.Memory() + stream.Size());
      if (round == 1) {
        EXPECT_EQ(page, pages[static_cast<size_t>(i)]) << "the second press writes the same file";
      }
      pages[static_cast<size_t>(i)] = std::move(page);
      stream.Clear();
    }

  for (int32_t i = 0; i < count; ++i) {
    const Case& c = cases[static_cast<size_t>(i)];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mio->Params(i)->TIFF_Compression(), ioTIFF_JPEG);
    const std::vector<std::string> after = RecordSnapshot(*mio->Params(i)), &before = records[static_cast<size_t>(i)];
    ASSERT_EQ(after.size(), before.size());
    for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], before[k]) << "the record is unchanged";
    EXPECT_EQ(EntrySnapshot(grid, i), entries[static_cast<size_t>(i)]) << "the stored image is unchanged";

    const Bytes& page = pages[static_cast<size_t>(i)];
    Tags tags(page);
    EXPECT_EQ(tags.Int(259), c.jpeg ? 7 : 1);
    EXPECT_EQ(tags.reader.GetRational(282), 200 + i) << "the page's own resolution";
    if (c.jpeg) {
      EXPECT_EQ(tags.Count(273), 1);
      for (int32_t s = 0; s < tags.Count(258); ++s) EXPECT_EQ(tags.Int(258, s), 8);
    }
    if (!tools) continue;
    const std::string path = dir.file("page" + std::to_string(i) + ".tif");
    WriteFileBytes(path, page);
    EXPECT_EQ(CaptureOutput("tiffinfo -D " + path + " 2>&1 >/dev/null"), "");
    const std::string info = CaptureOutput("tiffinfo " + path + " 2>/dev/null");
    EXPECT_NE(info.find(c.jpeg ? "Compression Scheme: JPEG" : "Compression Scheme: None"), std::string::npos) << info;

    // Readers drop the alpha of a JPEG page (composed over white when written); an
    // uncompressed page keeps its alpha, so only its opaque pixels are compared.
    const bool keepsAlpha = !c.jpeg && c.alpha;
    const std::vector<TRGB> expected = Expected(*sources[static_cast<size_t>(i)], c.jpeg);
    const double bound = c.jpeg ? 30.0 : 99.0;

    ASSERT_EQ(RunCommand("tiff2rgba -n " + path + " " + dir.file("rgba.tif")), 0);
    const double libtiff = PagePsnr(expected, PillowRGB(dir.file("rgba.tif"), dir.file("rgba.rgb")), keepsAlpha);
    ASSERT_EQ(RunCommand("/usr/bin/convert " + path + " -alpha off -depth 8 rgb:" + dir.file("im.rgb")), 0);
    const double magick = PagePsnr(expected, ReadFileBytes(dir.file("im.rgb")), keepsAlpha);
    const double pillow = PagePsnr(expected, PillowRGB(path, dir.file("pil.rgb")), keepsAlpha);
    const double library = c.jpeg ? CjpegPsnr(expected, dir) : 0.0;
    std::printf("[ %-16s ] %s %6zu bytes  PSNR tiff2rgba %.1f  convert %.1f  Pillow %.1f  (cjpeg -quality 80: %.1f) dB\n",
                c.name, c.jpeg ? "JPEG" : "none", page.size(), libtiff, magick, pillow, library);
    // The default quality and sampling: what the library itself gives at quality 80.
    if (library > 0) {
      EXPECT_NEAR(pillow, library, 0.5);
    }
    EXPECT_GE(libtiff, bound);
    EXPECT_GE(magick, bound);
    EXPECT_GE(pillow, bound);
  }
}

}  // namespace
}  // namespace quarvel::test
