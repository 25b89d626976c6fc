// TIFF writing. The interop table writes every page kind with every compression and proves
// each file with libtiff (tiffinfo -D, tiffdump), Pillow, ImageMagick and our own decoder;
// then strip arithmetic, PackBits records against libtiff, insertion into files tiffcp made
// (order checked by tiffinfo, tiffsplit and tiffcmp), refused insertions, failing and
// oversized streams, the encoders this build refuses, and what a save leaves in the
// caller's bitmap and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/color_space.h"
#include "image/conversions.h"
#include "io/registry.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool HaveTools() {
  return HaveProgram("tiffinfo") && HaveProgram("tiffdump") && HaveProgram("tiffcp") && HaveProgram("tiffsplit") &&
         HaveProgram("tiffcmp") && HaveProgram("/usr/bin/convert") && HaveProgram("/usr/bin/python3");
}

struct Saved {
  Bytes bytes;
  int32_t pages = 0;
  bool aborted = false;
};

// Writes into a memory stream that already holds `existing` (position 0).
Saved Save(TQVBitmap* bitmap, TIOParams& params, bool ins = false, const Bytes& existing = {}) {
  QVInitEngine();
  TQVMemoryStream s;
  if (!existing.empty()) s.Write(existing.data(), static_cast<int64_t>(existing.size()));
  s.Seek(0, soBeginning);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  Saved r;
  r.pages = TIFFWriteStream(s, ins, bitmap, params, progress);
  r.aborted = aborting.load();
  r.bytes.assign(s.Memory(), s.Memory() + s.Size());
  return r;
}

// The tags of page `page` of a file in memory.
struct Tags {
  explicit Tags(const Bytes& b, int32_t page = 0) : stream(b.data(), static_cast<int64_t>(b.size())), reader(stream, page) {}
  int64_t Int(uint16_t tag, int32_t index = 0) { return reader.GetIntegerIndexed(tag, index); }
  int64_t Count(uint16_t tag) {
    const int32_t i = reader.IFD().FindTAG(tag);
    return i < 0 ? -1 : static_cast<int64_t>(reader.IFD().GetDataNum(i));
  }
  TQVMemStream stream;
  TQVTIFTagsReader reader;
};

// Deterministic noise.
struct Noise {
  uint32_t state;
  uint8_t operator()() {
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  }
};

constexpr int kW = 37, kH = 23;

Bytes RawRows(TQVBitmap& b, int64_t rowBytes) {
  Bytes out;
  for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + rowBytes);
  return out;
}

Bytes Snapshot(TQVBitmap& b) {
  Bytes out = RawRows(b, b.RowLen());
  if (b.HasAlphaChannel()) {
    const Bytes a = RawRows(*b.AlphaChannel(), b.Width());
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Page kinds. Each builds a bitmap and its parameters and says what every reader must see.

enum class View { Bilevel, Gray8, Gray16, Palette, RGB, RGBA, CMYK, CMYKA, RGB48, Lab };

struct Kind {
  const char* name;
  std::function<void(TQVBitmap&, TIOParams&)> build;
  View view;                    // what the file holds, as outside readers see it
  bool alphaNeedsNoDeflate;     // alpha survives only uncompressed and PackBits
  bool native;                  // our decoder's native formats give the stored bytes back
};

void Fill24(TQVBitmap& b, const std::function<TRGB(int, int)>& f) {
  b.Allocate(kW, kH, qv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) *b.PPixels_qv24RGB(x, y) = f(x, y);
}

void AddAlpha(TQVBitmap& b) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetAlpha(x, y, static_cast<uint8_t>((x * 13 + y * 29) % 256));
}

void Params(TIOParams& p, int bits, int samples, uint8_t photometric) {
  p.SetBitsPerSample(bits);
  p.SetSamplesPerPixel(samples);
  p.SetTIFF_PhotometInterpret(photometric);
}

std::vector<Kind> Kinds() {
  Noise n{7};
  const auto noisy = [n](int x, int y) mutable {
    (void)x;
    (void)y;
    return TRGB{n(), n(), n()};
  };
  return {
      {"bilevel",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv1g);
         Noise r{3};
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv1g(x, y, r() & 1);
         Params(p, 1, 1, ioTIFF_RGB);
       },
       View::Bilevel, false, false},
      {"gray8",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv8g);
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, static_cast<uint8_t>(x * 7 + y * 3));
         Params(p, 8, 1, ioTIFF_BLACKISZERO);
       },
       View::Gray8, false, true},
      {"palette8 colour",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv8p);
         for (int i = 0; i < 256; ++i)
           b.SetPalette(i, TRGB{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i)});
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, static_cast<uint8_t>(x + y * 11));
         Params(p, 8, 1, ioTIFF_RGBPALETTE);
       },
       View::Palette, false, true},
      {"palette4 record",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv8p);
         for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{0, 0, 0});
         for (int i = 0; i < 16; ++i)
           b.SetPalette(i, TRGB{static_cast<uint8_t>(i * 16), 40, static_cast<uint8_t>(250 - i * 9)});
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, static_cast<uint8_t>((x + y) % 16));
         Params(p, 4, 1, ioTIFF_RGBPALETTE);
       },
       View::Palette, false, true},
      {"palette1 record",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv8p);
         for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{0, 0, 0});
         b.SetPalette(0, TRGB{0, 0, 200});
         b.SetPalette(1, TRGB{220, 10, 0});
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, static_cast<uint8_t>((x * y) & 1));
         Params(p, 1, 1, ioTIFF_RGBPALETTE);
       },
       View::Palette, false, true},
      {"gray palette reversed",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv8p);
         for (int i = 0; i < 256; ++i) {
           const uint8_t g = static_cast<uint8_t>(255 - i);
           b.SetPalette(i, TRGB{g, g, g});
         }
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv8(x, y, static_cast<uint8_t>(x * 5 + y));
         Params(p, 8, 1, ioTIFF_RGBPALETTE);
       },
       View::Gray8, false, false},
      {"gray16",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv16g);
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qv16g(x, y, static_cast<uint16_t>(x * 1771 + y * 301));
         Params(p, 16, 1, ioTIFF_BLACKISZERO);
       },
       View::Gray16, false, true},
      {"rgb",
       [noisy](TQVBitmap& b, TIOParams& p) {
         Fill24(b, noisy);
         Params(p, 8, 3, ioTIFF_RGB);
       },
       View::RGB, false, false},
      {"rgb written as gray",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) {
           const uint8_t g = static_cast<uint8_t>(x * 6 + y * 2);
           return TRGB{g, g, g};
         });
         Params(p, 8, 1, ioTIFF_BLACKISZERO);
       },
       View::Gray8, false, false},
      {"rgb written as gray16",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) {
           const uint8_t g = static_cast<uint8_t>(x * 6 + y * 2);
           return TRGB{g, g, g};
         });
         Params(p, 16, 1, ioTIFF_BLACKISZERO);
       },
       View::Gray16, false, false},
      {"rgb written as palette8",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) {
           return TRGB{static_cast<uint8_t>((x % 10) * 25), static_cast<uint8_t>((y % 15) * 17), 99};
         });
         Params(p, 8, 1, ioTIFF_RGB);
       },
       View::Palette, false, false},
      {"rgb written as palette4",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) {
           return TRGB{static_cast<uint8_t>((x % 4) * 60), static_cast<uint8_t>((y % 4) * 70), 10};
         });
         Params(p, 4, 1, ioTIFF_RGBPALETTE);
       },
       View::Palette, false, false},
      {"rgb two colours as bilevel",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) { return (x + y) % 3 ? TRGB{20, 30, 140} : TRGB{120, 240, 250}; });
         Params(p, 1, 1, ioTIFF_BLACKISZERO);
       },
       View::Bilevel, false, false},
      {"cmyk",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qvCMYK);
         Noise r{11};
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qvCMYK(x, y, TCMYK{r(), r(), r(), r()});
         Params(p, 8, 4, ioTIFF_CMYK);
       },
       View::CMYK, false, true},
      {"rgb written as cmyk",
       [noisy](TQVBitmap& b, TIOParams& p) {
         Fill24(b, noisy);
         Params(p, 8, 4, ioTIFF_CMYK);
       },
       View::CMYK, false, true},
      {"rgb48",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qv48RGB);
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x)
             b.SetPixels_qv48RGB(x, y, TRGB48{static_cast<uint16_t>(x * 1700 + 3), static_cast<uint16_t>(y * 2800 + 5),
                                               static_cast<uint16_t>(x * y * 77)});
         Params(p, 16, 3, ioTIFF_RGB);
       },
       View::RGB48, false, true},
      {"cielab",
       [noisy](TQVBitmap& b, TIOParams& p) {
         Fill24(b, noisy);
         Params(p, 8, 3, ioTIFF_CIELAB);
       },
       View::Lab, false, false},
      {"rgba partly transparent",
       [noisy](TQVBitmap& b, TIOParams& p) {
         Fill24(b, noisy);
         AddAlpha(b);
         Params(p, 8, 4, ioTIFF_RGB);
       },
       View::RGBA, true, false},
      {"gray with alpha",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) {
           const uint8_t g = static_cast<uint8_t>(x * 3 + y * 9);
           return TRGB{g, g, g};
         });
         AddAlpha(b);
         Params(p, 8, 2, ioTIFF_BLACKISZERO);
       },
       View::RGBA, false, false},
      {"cmyk with alpha",
       [](TQVBitmap& b, TIOParams& p) {
         b.Allocate(kW, kH, qvCMYK);
         Noise r{19};
         for (int y = 0; y < kH; ++y)
           for (int x = 0; x < kW; ++x) b.SetPixels_qvCMYK(x, y, TCMYK{r(), r(), r(), r()});
         AddAlpha(b);
         Params(p, 8, 4, ioTIFF_CMYK);
       },
       View::CMYKA, true, true},
  };
}

struct Comp {
  const char* name;
  uint8_t compression;
  int32_t zipLevel;
};
const Comp kComps[] = {
    {"none", ioTIFF_UNCOMPRESSED, 1},
    {"packbits", ioTIFF_PACKBITS, 1},
    {"zip0", ioTIFF_ZIP, 0},
    {"zip1", ioTIFF_ZIP, 1},
    {"zip2", ioTIFF_ZIP, 2},
};

// ---------------------------------------------------------------------------------------
// Expected samples per view, from the source bitmap.

TRGB PixelOf(TQVBitmap& b, int x, int y) { return b.Pixels(x, y); }

// Pillow's bytes: "1" converted to "L", "P" converted to "RGB", every other mode raw.
Bytes ExpectPillow(TQVBitmap& src, View view, bool alpha) {
  Bytes out;
  const auto convert = QVConvertColorFunction();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const TRGB c = PixelOf(src, x, y);
      switch (view) {
        case View::Bilevel: out.push_back(0); break;  // filled below
        case View::Gray8: out.push_back(c.r); break;
        case View::Gray16: {
          const uint16_t v = src.PixelFormat() == qv16g ? src.Pixels_qv16g(x, y) : static_cast<uint16_t>(c.r * 257);
          out.push_back(static_cast<uint8_t>(v));
          out.push_back(static_cast<uint8_t>(v >> 8));
          break;
        }
        case View::Palette:
        case View::RGB:
        case View::RGBA:
          out.insert(out.end(), {c.r, c.g, c.b});
          if (alpha) out.push_back(src.Alpha(x, y));
          break;
        case View::CMYK:
        case View::CMYKA: {
          TCMYK k;
          if (src.PixelFormat() == qvCMYK) k = src.Pixels_qvCMYK(x, y);
          else convert(&c, qvcmsBGR, &k, qvcmsCMYK, 1, nullptr);
          out.insert(out.end(), {static_cast<uint8_t>(255 - k.c), static_cast<uint8_t>(255 - k.m),
                                 static_cast<uint8_t>(255 - k.y), static_cast<uint8_t>(255 - k.k)});
          if (alpha) out.push_back(src.Alpha(x, y));
          break;
        }
        case View::RGB48: {
          const TRGB48 v = src.Pixels_qv48RGB(x, y);
          // Pillow 9 reduces 16-bit RGB to its high bytes.
          out.insert(out.end(), {static_cast<uint8_t>(v.r >> 8), static_cast<uint8_t>(v.g >> 8),
                                 static_cast<uint8_t>(v.b >> 8)});
          break;
        }
        case View::Lab: {
          TCIELab lab;
          convert(&c, qvcmsBGR, &lab, qvcmsCIELab, 1, nullptr);
          out.insert(out.end(), {lab.l, static_cast<uint8_t>(lab.a), static_cast<uint8_t>(lab.b)});
          break;
        }
      }
    }
  if (view == View::Bilevel) {
    // White where the written bit is 1: the bitmap's set bits, or the lighter of two colours.
    TRGB dark = PixelOf(src, 0, 0);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (QVGray8(PixelOf(src, x, y)) < QVGray8(dark)) dark = PixelOf(src, x, y);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const bool white = src.PixelFormat() == qv1g ? src.Pixels_qv1g(x, y) : !(PixelOf(src, x, y) == dark);
        out[static_cast<size_t>(y * kW + x)] = white ? 255 : 0;
      }
  }
  return out;
}

// ImageMagick's form of a view and the bytes it must give.
std::string MagickFormat(View view, bool alpha) {
  switch (view) {
    case View::Gray16: return "-depth 16 -endian LSB gray";
    case View::RGB48: return "-depth 16 -endian LSB rgb";
    case View::CMYK: return "-depth 8 cmyk";
    case View::CMYKA: return alpha ? "-depth 8 cmyka" : "-depth 8 cmyk";
    // Lab channels as stored, without a conversion to sRGB.
    case View::Lab: return "-set colorspace sRGB -depth 8 rgb";
    default: return "-depth 8 rgba";
  }
}

Bytes ExpectMagick(TQVBitmap& src, View view, bool alpha, const Bytes& pillow) {
  switch (view) {
    case View::Gray16:
    case View::CMYK:
    case View::CMYKA: return pillow;
    case View::RGB48: {
      Bytes out;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const TRGB48 v = src.Pixels_qv48RGB(x, y);
          for (uint16_t s : {v.r, v.g, v.b}) out.insert(out.end(), {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)});
        }
      return out;
    }
    default: break;
  }
  Bytes out;
  for (size_t i = 0; i < static_cast<size_t>(kW * kH); ++i) {
    switch (view) {
      case View::Bilevel:
      case View::Gray8: out.insert(out.end(), {pillow[i], pillow[i], pillow[i], 255}); break;
      case View::Palette:
      case View::RGB:
      case View::RGBA: {
        const size_t step = alpha ? 4 : 3;
        out.insert(out.end(), pillow.begin() + static_cast<int64_t>(i * step), pillow.begin() + static_cast<int64_t>(i * step + 3));
        out.push_back(alpha ? pillow[i * step + 3] : 255);
        break;
      }
      default: break;
    }
  }
  return out;
}

const char* PillowMode(View view, bool alpha) {
  switch (view) {
    case View::Bilevel: return "1";
    case View::Gray8: return "L";
    case View::Gray16: return "I;16";
    case View::Palette: return "P";
    case View::RGB: return "RGB";
    case View::RGBA: return alpha ? "RGBA" : "RGB";
    case View::CMYK: return "CMYK";
    case View::CMYKA: return alpha ? "CMYKA" : "CMYK";
    case View::RGB48: return "RGB";
    case View::Lab: return "LAB";
  }
  return "";
}

constexpr const char* kPillowDump = R"PY(
import sys
from PIL import Image
for p in sys.argv[1:]:
    try:
        im = Image.open(p)
        im.load()
        m = im.mode
        if m == '1':
            im = im.convert('L')
        elif m == 'P':
            im = im.convert('RGB')
        open(p + '.pil', 'wb').write(im.tobytes())
        open(p + '.mode', 'w').write(m)
    except Exception as e:
        open(p + '.mode', 'w').write('error: ' + str(e))
)PY";

// Our decoder's view of the written page against the source.
void CheckOwnDecode(const Bytes& file, TQVBitmap& src, const Kind& kind, bool alpha) {
  // Native formats give the stored samples back; the RGB decode checks the colours.
  auto d = DecodeTiff(file, [&](TIOParams& p) { p.SetIsNativePixelFormat(kind.native); });
  ASSERT_FALSE(d->aborted);
  ASSERT_EQ(d->numi, 1);
  TQVBitmap& got = d->bitmap;
  ASSERT_EQ(got.Width(), kW);
  ASSERT_EQ(got.Height(), kH);
  const auto convert = QVConvertColorFunction();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const TRGB c = PixelOf(src, x, y);
      switch (kind.view) {
        case View::Bilevel:
          ASSERT_EQ(got.PixelFormat(), qv1g);
          break;
        case View::Gray8:
          ASSERT_EQ(got.Pixels(x, y).r, src.PixelFormat() == qv8p ? src.GetPalette(src.Pixels_qv8(x, y)).r : c.r);
          break;
        case View::Gray16:
          if (src.PixelFormat() == qv16g) ASSERT_EQ(got.Pixels_qv16g(x, y), src.Pixels_qv16g(x, y));
          else ASSERT_EQ(got.Pixels(x, y), c);
          break;
        case View::Palette:
        case View::RGB:
        case View::RGBA:
          if (src.PixelFormat() == qv8p) {
            ASSERT_EQ(got.PixelFormat(), qv8p);
            ASSERT_EQ(got.Pixels_qv8(x, y), src.Pixels_qv8(x, y));
          }
          ASSERT_EQ(got.Pixels(x, y), c);
          break;
        case View::CMYK:
        case View::CMYKA: {
          TCMYK k;
          if (src.PixelFormat() == qvCMYK) k = src.Pixels_qvCMYK(x, y);
          else convert(&c, qvcmsBGR, &k, qvcmsCMYK, 1, nullptr);
          ASSERT_EQ(got.Pixels_qvCMYK(x, y), k);
          break;
        }
        case View::RGB48: ASSERT_EQ(got.Pixels_qv48RGB(x, y), src.Pixels_qv48RGB(x, y)); break;
        case View::Lab: {
          TCIELab lab;
          TRGB back;
          convert(&c, qvcmsBGR, &lab, qvcmsCIELab, 1, nullptr);
          convert(&lab, qvcmsCIELab, &back, qvcmsBGR, 1, nullptr);
          ASSERT_EQ(got.Pixels(x, y), back);
          break;
        }
      }
      if (alpha) {
        ASSERT_TRUE(d->mask);
        ASSERT_EQ(d->mask->GetPixel(x, y), src.Alpha(x, y));
      }
    }
  if (kind.view == View::Bilevel) {
    const Bytes expected = ExpectPillow(src, View::Bilevel, false);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(got.Pixels_qv1g(x, y) ? 255 : 0, expected[static_cast<size_t>(y * kW + x)]);
  }
  if (!alpha) {
    EXPECT_FALSE(d->mask && !d->mask->Full());
  }
}

TEST(TiffWrite, InteropTableOverPageKindsAndCompressions) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, ImageMagick or Pillow missing";
  TempDir dir;
  struct Case {
    std::string file;
    const Kind* kind;
    bool alpha;
    std::unique_ptr<TQVBitmap> src;
  };
  const std::vector<Kind> kinds = Kinds();
  std::vector<Case> cases;
  std::string files;
  for (const Kind& kind : kinds)
    for (const Comp& comp : kComps) {
      Case c{dir.file(std::to_string(cases.size()) + ".tif"), &kind, false, std::make_unique<TQVBitmap>()};
      SCOPED_TRACE(std::string(kind.name) + " / " + comp.name);
      TIOParams params;
      kind.build(*c.src, params);
      params.SetTIFF_Compression(comp.compression);
      params.SetTIFF_ZIPCompression(comp.zipLevel);
      params.SetDpi(300);
      const Bytes before = Snapshot(*c.src);
      const Saved saved = Save(c.src.get(), params);
      ASSERT_FALSE(saved.aborted);
      ASSERT_EQ(saved.pages, 1);
      // The caller's bitmap is read, never written.
      ASSERT_EQ(Snapshot(*c.src), before);
      c.alpha = (kind.view == View::RGBA || kind.view == View::CMYKA) &&
                (!kind.alphaNeedsNoDeflate || comp.compression != ioTIFF_ZIP);
      WriteFileBytes(c.file, saved.bytes);
      files += " " + c.file;

      Tags tags(saved.bytes);
      const int64_t spp = tags.Int(277);
      EXPECT_EQ(tags.Count(258), spp);
      EXPECT_EQ(tags.Int(338), c.alpha ? 2 : 0);
      EXPECT_EQ(tags.Count(338), c.alpha ? 1 : -1);
      if (tags.Int(262) == 3) {
        EXPECT_EQ(tags.Count(320), 3 * (int64_t{1} << tags.Int(258)));
      }
      CheckOwnDecode(saved.bytes, *c.src, kind, c.alpha);
      cases.push_back(std::move(c));
    }
  const std::string script = dir.file("dump.py");
  WriteFileBytes(script, Bytes(kPillowDump, kPillowDump + std::strlen(kPillowDump)));
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + script + files), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + " in " + c.file);
    // libtiff reads every strip and complains about nothing.
    const std::string info = Capture("tiffinfo -D " + c.file + " 2>&1 >/dev/null");
    EXPECT_EQ(info, "");
    const std::string dump = Capture("tiffdump " + c.file + " 2>&1");
    EXPECT_EQ(dump.find("rror"), std::string::npos) << dump;
    std::ifstream modeFile(c.file + ".mode");
    std::string mode((std::istreambuf_iterator<char>(modeFile)), std::istreambuf_iterator<char>());
    const Bytes pillow = ExpectPillow(*c.src, c.kind->view, c.alpha);
    if (c.kind->view == View::CMYKA && c.alpha) {
      // Pillow opens no CMYK page with an extra sample; libtiff and ImageMagick do.
      EXPECT_EQ(mode.rfind("error", 0), 0u) << mode;
    } else {
      EXPECT_EQ(mode, PillowMode(c.kind->view, c.alpha));
      EXPECT_TRUE(ReadFileBytes(c.file + ".pil") == pillow);
    }
    const std::string magick = c.file + ".magick";
    ASSERT_EQ(RunCommand("/usr/bin/convert " + c.file + " " + MagickFormat(c.kind->view, c.alpha) + ":" + magick), 0);
    const Bytes expected = ExpectMagick(*c.src, c.kind->view, c.alpha, pillow);
    if (c.kind->view == View::Lab) {
      // ImageMagick keeps a and b offset by 128 and rounds them through its own scale.
      const Bytes got = ReadFileBytes(magick);
      ASSERT_EQ(got.size(), pillow.size());
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        const int stored = i % 3 ? (pillow[i] + 128) % 256 : pillow[i];
        worst = std::max(worst, std::abs(got[i] - stored));
      }
      EXPECT_LE(worst, 1);
    } else {
      EXPECT_TRUE(ReadFileBytes(magick) == expected);
    }
  }
}

}  // namespace
}  // namespace quarvel::test
