// TIFF writing. The interop table writes every page kind with every compression and proves
// each file with libtiff (tiffinfo -D, tiffdump), Pillow, ImageMagick and our own decoder;
// then strip arithmetic, PackBits records against libtiff, insertion into files tiffcp made
// (order checked by tiffinfo, tiffsplit and tiffcmp), refused insertions, failing and
// oversized streams, the encoders this build refuses, and what a save leaves in the
// caller's bitmap and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/tiff/tiff_codec.h"
#include "image/color_space.h"
#include "image/conversions.h"
#include "io/registry.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

// Every one of the libtiff tools, ImageMagick's convert and Python must be present. Tests that
// need outside readers skip themselves, or skip their tool checks, when any one is missing.
bool HaveTools() {
  return HaveProgram("tiffinfo") && HaveProgram("tiffdump") && HaveProgram("tiffcp") && HaveProgram("tiffsplit") &&
         HaveProgram("tiffcmp") && HaveProgram("/usr/bin/convert") && HaveProgram("/usr/bin/python3");
}

// Deterministic noise.
struct Noise {
  // Each call takes one linear congruential step and returns bits 16 to 23 of the new state. A
  // given seed always yields the same bytes, so expected values can be rebuilt from the seed.
  uint32_t state;
  uint8_t operator()() {
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  }
};

// With an odd width, rows of 1-bit and 4-bit pages end partway through a byte.
constexpr int kW = 37, kH = 23;

// Copies only the first rowBytes of each scan line and leaves out any padding after them.
Bytes RawRows(TQVBitmap& b, int64_t rowBytes) {
  Bytes out;
  for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + rowBytes);
  return out;
}

// Holds the pixel rows and then, if present, the alpha rows at one byte per pixel. Comparing
// snapshots taken before and after a save shows whether the save changed the caller's bitmap.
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

// One page kind in the interop table. `build` allocates and fills the bitmap and sets bits,
// samples and photometric; the table then adds the compression, ZIP level and dpi.
struct Kind {
  const char* name;
  std::function<void(TQVBitmap&, TIOParams&)> build;
  View view;                    // what the file holds, as outside readers see it
  bool alphaNeedsNoDeflate;     // alpha survives only uncompressed and PackBits
  bool native;                  // our decoder's native formats give the stored bytes back
};

// Always allocates kW x kH as 24-bit RGB, whatever size the bitmap had before.
void Fill24(TQVBitmap& b, const std::function<TRGB(int, int)>& f) {
  b.Allocate(kW, kH, qv24RGB);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) *b.PPixels_qv24RGB(x, y) = f(x, y);
}

// Alpha is (13x + 29y) mod 256, for example 42 at (1,1), so the values spread over the whole byte
// range.
void AddAlpha(TQVBitmap& b) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) b.SetAlpha(x, y, static_cast<uint8_t>((x * 13 + y * 29) % 256));
}

// Unlike AddAlpha, this follows the bitmap's own size. The byte cast wraps: at (30,5) the value
// 275 becomes 19.
void AddAlphaSmall(TQVBitmap& b) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) b.SetAlpha(x, y, static_cast<uint8_t>(x * 9 + y));
}

// Sets only the three values every kind states; compression and the rest are left to the caller.
void Params(TIOParams& p, int bits, int samples, uint8_t photometric) {
  p.SetBitsPerSample(bits);
  p.SetSamplesPerPixel(samples);
  p.SetTIFF_PhotometInterpret(photometric);
}

std::vector<Kind> Kinds() {
  // Each std::function made from `noisy` copies the lambda together with its state. Every
  // Fill24(b, noisy) therefore restarts from seed 7: all the noisy kinds share identical pixels,
  // and rebuilding a kind gives the same bitmap again.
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
         // One bit per pixel with photometric RGB; the view still expects a plain bilevel page.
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
         // Only entries 0 to 15 carry colours and pixels use only those indices, so a 4-bit
         // palette record can hold the whole page.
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
         // Pixels are (x·y) & 1, so only entries 0 and 1 are used and a 1-bit palette suffices.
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
           // Index i maps to gray 255 - i. Outside readers see an ordinary 8-bit gray page, and
           // CheckOwnDecode takes the expected gray from the palette entry.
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
           // At most 10 x 15 = 150 distinct colours, which fit a 256-entry palette, so the view is
           // Palette although RGB photometric was asked.
           return TRGB{static_cast<uint8_t>((x % 10) * 25), static_cast<uint8_t>((y % 15) * 17), 99};
         });
         Params(p, 8, 1, ioTIFF_RGB);
       },
       View::Palette, false, false},
      {"rgb written as palette4",
       [](TQVBitmap& b, TIOParams& p) {
         Fill24(b, [](int x, int y) {
           // 4 x 4 = 16 colours, exactly what a 4-bit palette holds.
           return TRGB{static_cast<uint8_t>((x % 4) * 60), static_cast<uint8_t>((y % 4) * 70), 10};
         });
         Params(p, 4, 1, ioTIFF_RGBPALETTE);
       },
       View::Palette, false, false},
      {"rgb two colours as bilevel",
       [](TQVBitmap& b, TIOParams& p) {
         // Exactly two colours. ExpectPillow writes the darker one as 0 and the other as 255.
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
         // An RGB bitmap asked for four CMYK samples; the expected samples come from the engine's
         // BGR-to-CMYK conversion.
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
         // Four samples on an RGB bitmap with alpha. The interop test expects the alpha sample
         // only when the compression is not ZIP.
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
         // Two samples, gray plus alpha. Outside readers are expected to return RGBA bytes for it.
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

// One compression setting of the table. zipLevel is passed to SetTIFF_ZIPCompression even when the
// compression is not ZIP.
struct Comp {
  const char* name;
  uint8_t compression;
  int32_t zipLevel;
};
// ZIP at levels 0, 1 and 2, the range the parameters keep; ParametersAreCorrectedToWhatWasWritten
// expects 7 to become 2 and -3 to become 0.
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
  // Pixels are emitted in row order, each view with its own byte count per pixel, matching what
  // the dump script writes to the .pil file.
  Bytes out;
  const auto convert = QVConvertColorFunction();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const TRGB c = PixelOf(src, x, y);
      switch (view) {
        // A placeholder byte per pixel, overwritten once the darkest colour is known.
        case View::Bilevel: out.push_back(0); break;  // filled below
        case View::Gray8: out.push_back(c.r); break;
        case View::Gray16: {
          // A native 16-bit sample is used as stored; an 8-bit gray is widened by 257, so 0x80
          // becomes 0x8080. The low byte goes first.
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
          // Each expected byte is 255 minus the bitmap's CMYK sample, so a k of 10 gives 245.
          // CheckOwnDecode, by contrast, compares the decoded samples with k unchanged.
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
          // a and b are pushed as their signed values reinterpreted as bytes; the ImageMagick
          // check offsets these bytes by 128.
          out.insert(out.end(), {lab.l, static_cast<uint8_t>(lab.a), static_cast<uint8_t>(lab.b)});
          break;
        }
      }
    }
  if (view == View::Bilevel) {
    // White where the written bit is 1: the bitmap's set bits, or the lighter of two colours.
    TRGB dark = PixelOf(src, 0, 0);
    // The darkest colour by QVGray8 counts as black. On a two-colour page every pixel of the other
    // colour becomes white.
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
  // The default reads every other view as 8-bit RGBA, so a gray page comes back with R = G = B and
  // alpha 255.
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

// For 16-bit gray and CMYK, ImageMagick must give exactly Pillow's bytes. For 48-bit RGB it gives
// full 16-bit samples, low byte first, not Pillow's high bytes.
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
      // A gray of 128 is expected as 128, 128, 128, 255.
      case View::Gray8: out.insert(out.end(), {pillow[i], pillow[i], pillow[i], 255}); break;
      case View::Palette:
      case View::RGB:
      case View::RGBA: {
        // Pillow's bytes hold 4 per pixel with alpha and 3 without. ImageMagick always gives 4 and
        // fills 255 where the file has no alpha.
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

// The mode the dump script must record for the file, taken before the script converts "1" and "P".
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
  // Any failure to decode what was just written stops the checks for this case.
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
          // For a palette source the expected gray is the palette entry's red, because the
          // reversed-palette page is read back as gray.
          ASSERT_EQ(got.Pixels(x, y).r, src.PixelFormat() == qv8p ? src.GetPalette(src.Pixels_qv8(x, y)).r : c.r);
          break;
        case View::Gray16:
          // A native 16-bit source must return its exact samples. An RGB source written as 16-bit
          // gray is compared as its 8-bit colour.
          if (src.PixelFormat() == qv16g) ASSERT_EQ(got.Pixels_qv16g(x, y), src.Pixels_qv16g(x, y));
          else ASSERT_EQ(got.Pixels(x, y), c);
          break;
        case View::Palette:
        case View::RGB:
        case View::RGBA:
          // A palette source must return as a palette with the same indices, not merely the same
          // colours.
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
          // The expected colour is the round trip RGB → Lab → RGB, so the decode may lose no more
          // than the engine's own conversion does.
          convert(&c, qvcmsBGR, &lab, qvcmsCIELab, 1, nullptr);
          convert(&lab, qvcmsCIELab, &back, qvcmsBGR, 1, nullptr);
          ASSERT_EQ(got.Pixels(x, y), back);
          break;
        }
      }
      if (alpha) {
        // When alpha is expected, the mask must exist and match the source alpha byte for byte.
        ASSERT_TRUE(d->mask);
        ASSERT_EQ(d->mask->GetPixel(x, y), src.Alpha(x, y));
      }
    }
  // Bilevel pages were checked only for their format per pixel; here each bit must follow the same
  // white/black rule used for Pillow.
  if (kind.view == View::Bilevel) {
    const Bytes expected = ExpectPillow(src, View::Bilevel, false);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(got.Pixels_qv1g(x, y) ? 255 : 0, expected[static_cast<size_t>(y * kW + x)]);
  }
  if (!alpha) {
    // Without expected alpha, the decoder may return no mask or a mask that is full everywhere,
    // but never a partial one.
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
      // Files are named by case index, so each Pillow and ImageMagick output can be matched to its
      // case after the loop.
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
      // Whether the file must hold alpha: "rgba partly transparent" with zip1 expects none, while
      // "gray with alpha" keeps it under every compression.
      c.alpha = (kind.view == View::RGBA || kind.view == View::CMYKA) &&
                (!kind.alphaNeedsNoDeflate || comp.compression != ioTIFF_ZIP);
      WriteFileBytes(c.file, saved.bytes);
      files += " " + c.file;

      Tags tags(saved.bytes);
      // Entries ascend by tag; the IFD and every out-of-line value start at even offsets.
      TQVTIFFIFDReader& ifd = tags.reader.IFD();
      uint32_t first;
      // The first IFD offset sits in header bytes 4 to 7.
      std::memcpy(&first, saved.bytes.data() + 4, 4);
      EXPECT_EQ(first % 2, 0u);
      for (int32_t i = 0; i < ifd.NumTags; ++i) {
        if (i > 0) {
          EXPECT_LT(ifd.GetTag(i - 1), ifd.GetTag(i));
        }
        // Values that fit the entry's 4-byte field have no offset of their own to check.
        if (!ifd.IsInPlace(i)) {
          EXPECT_EQ(ifd.GetDataPos(i) % 2, 0u) << ifd.GetTag(i);
        }
      }
      // Tag 277 is SamplesPerPixel; 258, BitsPerSample, must list one size per sample.
      const int64_t spp = tags.Int(277);
      EXPECT_EQ(tags.Count(258), spp);
      // ExtraSamples (338) must be a single value 2, unassociated alpha, when alpha is kept and
      // absent otherwise; the test expects Int to give 0 for an absent tag.
      EXPECT_EQ(tags.Int(338), c.alpha ? 2 : 0);
      EXPECT_EQ(tags.Count(338), c.alpha ? 1 : -1);
      // For photometric 3 (palette), ColorMap (320) holds three tables of 2^bits entries, for
      // example 48 values for a 4-bit page.
      if (tags.Int(262) == 3) {
        EXPECT_EQ(tags.Count(320), 3 * (int64_t{1} << tags.Int(258)));
      }
      CheckOwnDecode(saved.bytes, *c.src, kind, c.alpha);
      // The case keeps its source bitmap, because the checks after the outside tools have run
      // still need it.
      cases.push_back(std::move(c));
    }
  const std::string script = dir.file("dump.py");
  WriteFileBytes(script, Bytes(kPillowDump, kPillowDump + std::strlen(kPillowDump)));
  // One Python process reads every file. Only its exit status is checked here; per-file failures
  // land in the .mode files.
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + script + files), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + " in " + c.file);
    // libtiff reads every strip and complains about nothing.
    const std::string info = CaptureOutput("tiffinfo -D " + c.file + " 2>&1 >/dev/null");
    EXPECT_EQ(info, "");
    const std::string dump = CaptureOutput("tiffdump " + c.file + " 2>&1");
    // "rror" matches both "Error" and "error".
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
    // The format string picks the raw layout ImageMagick writes, and ExpectMagick builds the
    // matching bytes.
    ASSERT_EQ(RunCommand("/usr/bin/convert " + c.file + " " + MagickFormat(c.kind->view, c.alpha) + ":" + magick), 0);
    const Bytes expected = ExpectMagick(*c.src, c.kind->view, c.alpha, pillow);
    if (c.kind->view == View::Lab) {
      // ImageMagick keeps a and b offset by 128 and rounds them through its own scale.
      const Bytes got = ReadFileBytes(magick);
      ASSERT_EQ(got.size(), pillow.size());
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        // For a and b (i % 3 nonzero), ImageMagick's byte is Pillow's plus 128 mod 256; an a
        // stored as 251 (-5) is expected near 123. L is compared as is.
        const int stored = i % 3 ? (pillow[i] + 128) % 256 : pillow[i];
        worst = std::max(worst, std::abs(got[i] - stored));
      }
      EXPECT_LE(worst, 1);
    } else {
      EXPECT_TRUE(ReadFileBytes(magick) == expected);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Strips.

std::unique_ptr<TQVBitmap> NoisyRGB(int w, int h, uint32_t seed) {
  // Bytes go straight into the scan lines, three per pixel, without the pixel accessors.
  auto b = std::make_unique<TQVBitmap>(w, h, qv24RGB);
  Noise n{seed};
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->ScanLine(y);
    for (int64_t i = 0; i < int64_t{3} * w; ++i) row[i] = n();
  }
  return b;
}

TEST(TiffWrite, StripCountAndRowsPerStrip) {
  struct Case {
    int w, h;
    int32_t count;
    int64_t rowsPerStrip, strips;
  };
  // Expected rows per strip and strip count for each requested count. Count 3 on 1000 rows gives
  // 333 rows per strip and a fourth strip of 1 row; count 2000 on 1000 rows falls to 1 row per
  // strip.
  const Case cases[] = {
      {1000, 1000, 0, 200, 5},     // 3000-byte rows: five strips near 512 KB
      {1000, 1000, 3, 333, 4},     // 333, 333, 333 and 1 rows
      {50, 10, 6, 1, 10},          // more strips asked than h div count allows
      {400000, 2, 0, 1, 2},        // two long rows: the automatic count exceeds the height
      {64, 1000, 2000, 1, 1000},   // a count above the height
      {64, 1000, -1, 1000, 1},     // negative: automatic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " count " << c.count);
    auto src = NoisyRGB(c.w, c.h, static_cast<uint32_t>(c.w + c.h));
    TIOParams params;
    params.SetTIFF_StripCount(c.count);
    std::vector<int32_t> percents;
    QVInitEngine();
    TQVMemoryStream s;
    std::atomic<bool> aborting{false};
    // Every progress call is recorded, so the test can check the values never go backwards and end
    // at 100.
    TProgressRec progress = ProgressRec(nullptr, [&](void*, int32_t per) { percents.push_back(per); }, aborting);
    ASSERT_EQ(TIFFWriteStream(s, false, src.get(), params, progress), 1);
    ASSERT_FALSE(aborting.load());
    const Bytes bytes(s.Memory(), s.Memory() + s.Size());
    Tags tags(bytes);
    // 278 is RowsPerStrip, 273 StripOffsets and 279 StripByteCounts.
    EXPECT_EQ(tags.Int(278), c.rowsPerStrip);
    ASSERT_EQ(tags.Count(273), c.strips);
    ASSERT_EQ(tags.Count(279), c.strips);
    for (int64_t i = 0; i < c.strips; ++i) {
      // The last strip holds what remains: at 333 rows per strip, strip 3 of 1000 rows has 1000 -
      // 999 = 1 row, which is 3000 bytes at width 1000.
      const int64_t rows = std::min(c.rowsPerStrip, c.h - i * c.rowsPerStrip);
      // Byte counts equal the raw row bytes, so the default parameters are expected to write the
      // strips uncompressed.
      ASSERT_EQ(tags.Int(279, static_cast<int32_t>(i)), rows * c.w * 3);
      if (i > 0) {
        // Strips must lie back to back in order, each starting where the previous one ends.
        ASSERT_EQ(tags.Int(273, static_cast<int32_t>(i)),
                  tags.Int(273, static_cast<int32_t>(i - 1)) + tags.Int(279, static_cast<int32_t>(i - 1)));
      }
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    auto d = DecodeTiff(bytes);
    ASSERT_FALSE(d->aborted);
    // The decoded rows must equal the source byte for byte, which also proves the strip order.
    for (int y = 0; y < c.h; ++y) ASSERT_EQ(std::memcmp(d->bitmap.ScanLine(y), src->ScanLine(y), static_cast<size_t>(3 * c.w)), 0);
    if (HaveTools()) {
      TempDir dir;
      WriteFileBytes(dir.file("s.tif"), bytes);
      EXPECT_EQ(CaptureOutput("tiffinfo -D " + dir.file("s.tif") + " 2>&1 >/dev/null"), "");
    }
  }
}

// ---------------------------------------------------------------------------------------
// PackBits.

Bytes Repeat(uint8_t v, int n) { return Bytes(static_cast<size_t>(n), v); }
// Joins the parts in order; an empty list gives an empty result.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// i·7 wraps, so i = 128 gives 896 → 128. Neighbours always differ by 7 mod 256, so a ramp never
// contains a run.
Bytes Ramp(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i * 7));
  return out;
}

TEST(TiffWrite, PackBitsRecords) {
  struct Case {
    const char* name;
    Bytes row, encoded;
  };
  // Headers read as signed bytes: 0 to 127 copy header + 1 literal bytes, and -1 to -127 repeat
  // the next byte 1 - header times. So 0xFD (-3) gives four 9s and 0x81 (-127) gives 128 copies;
  // 129 equal bytes need a run plus a one-byte literal.
  const Case cases[] = {
      {"run then single", {9, 9, 9, 9, 5}, {0xFD, 9, 0x00, 5}},
      {"run of 2 stays literal", {4, 4, 6}, {0x02, 4, 4, 6}},
      {"run of 3 stays literal", {4, 4, 4, 6}, {0x03, 4, 4, 4, 6}},
      {"single byte", {42}, {0x00, 42}},
      {"129 equal bytes", Repeat(7, 129), {0x81, 7, 0x00, 7}},
      {"128 equal bytes", Repeat(7, 128), {0x81, 7}},
      {"130-byte literal", Ramp(130), Concat({{0x7F}, Ramp(128), {0x01}, Bytes{static_cast<uint8_t>(128 * 7), static_cast<uint8_t>(129 * 7)}})},
      {"literal, run, literal", {1, 2, 3, 3, 3, 3, 3, 4}, {0x01, 1, 2, 0xFC, 3, 0x00, 4}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVMemoryStream s;
    std::atomic<bool> aborting{false};
    // _WritePackBits encodes one row into the stream. The abort flag must stay clear even for the
    // empty row, which writes nothing.
    _WritePackBits(c.row.data(), static_cast<int64_t>(c.row.size()), s, aborting);
    EXPECT_FALSE(aborting.load());
    EXPECT_EQ(Bytes(s.Memory(), s.Memory() + s.Size()), c.encoded);
  }
}

// The strip decoder against the format's plain reading, on random streams: literal runs
// near the end of the input and across the end of a row, runs, no-op headers, a header as
// the last byte, and input that ends within a row (the rest of it and later rows are zero).
TEST(TiffWrite, PackBitsDecoderMatchesThePlainReading) {
  auto decoder = QVTIFFCodecByNumber(tcPackBits)->MakeDecoder(TTIFFCodecContext{});
  ASSERT_TRUE(decoder);
  uint32_t seed = 12345;
  // next(n) gives a value in 0 to n - 1 from the same linear congruential step as Noise.
  auto next = [&](uint32_t n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  for (int trial = 0; trial < 3000; ++trial) {
    // Odd trials use rows of up to 300 bytes and even ones up to 2000. Every third trial gets
    // fewer than 200 input bytes, so the input often ends before the rows are full.
    const int64_t rowBytes = 1 + next(trial % 2 ? 300 : 2000);
    const int32_t rows = 1 + static_cast<int32_t>(next(4));
    Bytes input;
    const uint32_t length = next(trial % 3 == 0 ? 200 : 3000);
    while (input.size() < length) {
      const uint32_t kind = next(10);
      // About six headers in ten are literals (0 to 127), three are runs (-1 to -127) and one is
      // the no-op -128.
      const int8_t header = kind < 6 ? static_cast<int8_t>(next(128))
                                     : kind < 9 ? static_cast<int8_t>(-1 - static_cast<int32_t>(next(127))) : int8_t{-128};
      input.push_back(static_cast<uint8_t>(header));
      const uint32_t data = header >= 0 ? header + 1u : header != -128 ? 1u : 0u;
      for (uint32_t k = 0; k < data; ++k) input.push_back(static_cast<uint8_t>(next(256)));
    }
    // Cutting the input to `length` may split a record, leaving a short literal or a header as the
    // last byte.
    input.resize(length);
    // The plain reading.
    Bytes expected(static_cast<size_t>(rowBytes * rows), 0);
    size_t pos = 0;
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* out = expected.data() + y * rowBytes;
      int64_t o = 0;
      // In this reference reading, a literal that passes the row's end is consumed whole but its
      // extra bytes are dropped. A run is cut at the row's end, and rows past the end of the input
      // stay zero.
      while (o < rowBytes && pos < input.size()) {
        const int8_t h = static_cast<int8_t>(input[pos++]);
        if (h >= 0) {
          for (int k = 0; k <= h && pos < input.size(); ++k, ++pos)
            if (o < rowBytes) out[o++] = input[pos];
        } else if (h != -128) {
          if (pos >= input.size()) break;
          const uint8_t b = input[pos++];
          for (int k = 0; k < 1 - h && o < rowBytes; ++k) out[o++] = b;
        }
      }
    }
    Bytes owned = input;  // the decoder may work in its input
    TTIFFStripLayout layout;
    layout.Rows = rows;
    layout.RowBytes = rowBytes;
    // Begin receives the whole strip and its layout. Each Next must then return one full row,
    // never null, even after the input is exhausted.
    decoder->Begin(owned.data(), static_cast<int64_t>(owned.size()), layout);
    Bytes got;
    for (int32_t y = 0; y < rows; ++y) {
      const uint8_t* row = decoder->Next();
      ASSERT_NE(row, nullptr);
      got.insert(got.end(), row, row + rowBytes);
    }
    ASSERT_EQ(got, expected) << "trial " << trial << ": " << rows << " rows of " << rowBytes << " bytes from "
                             << length << " bytes";
  }
}

TEST(TiffWrite, PackBitsRowsDecodeThroughLibtiff) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools missing";
  // One row per record shape, 300 bytes each: runs of 2 and 3, long literals, 129 equal.
  const std::vector<Bytes> rows = {
      Concat({Repeat(1, 4), Repeat(2, 296)}),
      Concat({Ramp(150), Repeat(9, 129), Ramp(21)}),
      Concat({{5, 5, 6, 6, 6, 7, 8, 8}, Ramp(292)}),
      Ramp(300),
      Repeat(200, 300),
      Concat({{3}, Repeat(4, 299)}),
  };
  // Six rows of 300 bytes in one 8-bit gray page.
  TQVBitmap b(300, static_cast<int32_t>(rows.size()), qv8g);
  for (size_t y = 0; y < rows.size(); ++y) std::memcpy(b.ScanLine(static_cast<int32_t>(y)), rows[y].data(), 300);
  TIOParams params;
  Params(params, 8, 1, ioTIFF_BLACKISZERO);
  params.SetTIFF_Compression(ioTIFF_PACKBITS);
  const Saved saved = Save(&b, params);
  ASSERT_EQ(saved.pages, 1);
  // 32773 is the PackBits compression code.
  EXPECT_EQ(Tags(saved.bytes).Int(259), 32773);
  TempDir dir;
  WriteFileBytes(dir.file("p.tif"), saved.bytes);
  // tiffcp -c none decodes with libtiff and rewrites the page uncompressed, so the copy's single
  // strip must equal the source rows.
  ASSERT_EQ(RunCommand("tiffcp -c none " + dir.file("p.tif") + " " + dir.file("u.tif")), 0);
  const Bytes plain = ReadFileBytes(dir.file("u.tif"));
  Tags tags(plain);
  ASSERT_EQ(tags.Int(259), 1);
  ASSERT_EQ(tags.Count(273), 1);
  const Bytes expected = Concat({rows[0], rows[1], rows[2], rows[3], rows[4], rows[5]});
  const int64_t at = tags.Int(273);
  // The strip must lie wholly inside the copied file before its bytes are compared.
  ASSERT_LE(at + static_cast<int64_t>(expected.size()), static_cast<int64_t>(plain.size()));
  EXPECT_EQ(Bytes(plain.begin() + at, plain.begin() + at + static_cast<int64_t>(expected.size())), expected);
}

// ---------------------------------------------------------------------------------------
// Insertion and multi-page documents.

// A gray page whose every pixel is `value`, named by PageName so tiffinfo shows the order.
Saved GrayPage(uint8_t value, bool ins, const Bytes& into, int32_t index) {
  // Every pixel holds `value`, so pixel (0,0) alone identifies the page.
  TQVBitmap b(31, 17, qv8g);
  for (int y = 0; y < 17; ++y) std::memset(b.ScanLine(y), value, 31);
  TIOParams params;
  Params(params, 8, 1, ioTIFF_BLACKISZERO);
  params.SetTIFF_PageName("page" + std::to_string(value));
  // The index places an inserted page; the tests below expect -1 and 1000 both to append.
  params.SetTIFF_ImageIndex(index);
  return Save(&b, params, ins, into);
}

// Page values in file order, by our decoder.
std::vector<int> OurPages(const Bytes& file) {
  std::vector<int> values;
  for (int32_t page = 0;; ++page) {
    auto d = DecodeTiff(file, [&](TIOParams& p) { p.SetImageIndex(page); });
    // An abort ends the scan, so a file whose later pages fail to read gives a shorter list.
    if (d->aborted) break;
    values.push_back(d->bitmap.Pixels(0, 0).r);
    if (page + 1 >= d->numi) break;
  }
  return values;
}

// Page names in file order, by tiffinfo.
std::vector<std::string> TiffinfoPageNames(const std::string& file) {
  const std::string info = CaptureOutput("tiffinfo " + file + " 2>&1");
  std::vector<std::string> names;
  for (size_t at = info.find("PageName: "); at != std::string::npos; at = info.find("PageName: ", at + 1))
    names.push_back(info.substr(at + 10, info.find('\n', at) - at - 10));
  return names;
}

TEST(TiffWrite, PagesAppendedAndInsertedKeepTheirOrder) {
  // As the multi-page saver does: page 0 new, page k inserted at index k.
  Bytes file;
  // Page 0 is written fresh and page k is inserted at index k, which appends it; the page count
  // grows 1, 2, 3, 4.
  for (int k = 0; k < 4; ++k) {
    const Saved s = GrayPage(static_cast<uint8_t>(10 * (k + 1)), k > 0, file, k);
    ASSERT_FALSE(s.aborted);
    ASSERT_EQ(s.pages, k + 1);
    file = s.bytes;
  }
  // Then one in the middle, one in front, and appends by a negative and a too large index.
  const struct {
    uint8_t value;
    int32_t index;
  } steps[] = {{25, 2}, {5, 0}, {99, -1}, {77, 1000}};
  // Traced: 10,20,30,40, then 25 at 2 gives 10,20,25,30,40, then 5 at 0 puts 5 in front, then 99
  // and 77 both go to the end.
  for (const auto& st : steps) {
    const Saved s = GrayPage(st.value, true, file, st.index);
    ASSERT_FALSE(s.aborted);
    file = s.bytes;
  }
  const std::vector<int> order = {5, 10, 20, 25, 30, 40, 99, 77};
  EXPECT_EQ(OurPages(file), order);
  // TIFFEnumImages walks the chain on its own and must agree with the eight pages.
  EXPECT_EQ(TIFFEnumImages(*std::make_unique<TQVMemStream>(file.data(), static_cast<int64_t>(file.size()))), 8);
  if (HaveTools()) {
    TempDir dir;
    WriteFileBytes(dir.file("doc.tif"), file);
    std::vector<std::string> names;
    for (int v : order) names.push_back("page" + std::to_string(v));
    EXPECT_EQ(TiffinfoPageNames(dir.file("doc.tif")), names);
    EXPECT_EQ(CaptureOutput("tiffinfo -D " + dir.file("doc.tif") + " 2>&1 >/dev/null"), "");
  }
}

TEST(TiffWrite, InsertionIntoTiffcpFilesAndRefusals) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools missing";
  TempDir dir;
  std::string parts;
  for (int k = 0; k < 3; ++k) {
    const std::string f = dir.file("p" + std::to_string(k) + ".tif");
    WriteFileBytes(f, GrayPage(static_cast<uint8_t>(50 + k), false, {}, 0).bytes);
    parts += " " + f;
  }
  // tiffcp joins the three single pages, so the layout of the file being inserted into comes from
  // libtiff, not from this writer.
  ASSERT_EQ(RunCommand("tiffcp" + parts + " " + dir.file("three.tif")), 0);
  const Bytes three = ReadFileBytes(dir.file("three.tif"));
  // new.tif holds the same page as the one inserted, for the tiffcmp comparison.
  WriteFileBytes(dir.file("new.tif"), GrayPage(7, false, {}, 0).bytes);

  for (int32_t index : {0, 2, 99}) {
    SCOPED_TRACE(testing::Message() << "index " << index);
    const Saved s = GrayPage(7, true, three, index);
    ASSERT_FALSE(s.aborted);
    ASSERT_EQ(s.pages, 4);
    const std::string out = dir.file("ins" + std::to_string(index) + ".tif");
    WriteFileBytes(out, s.bytes);
    std::vector<std::string> expected = {dir.file("p0.tif"), dir.file("p1.tif"), dir.file("p2.tif")};
    // Index 99 is expected after the third page, like an append.
    expected.insert(expected.begin() + std::min<int32_t>(index, 3), dir.file("new.tif"));
    std::vector<int> values = {50, 51, 52};
    values.insert(values.begin() + std::min<int32_t>(index, 3), 7);
    EXPECT_EQ(OurPages(s.bytes), values);
    // tiffinfo counts four pages; tiffsplit's pages equal the single pages, in order.
    const std::string info = CaptureOutput("tiffinfo " + out + " 2>&1");
    int dirs = 0;
    // Each directory appears once in tiffinfo's output under this heading.
    for (size_t at = info.find("TIFF Directory at offset"); at != std::string::npos; at = info.find("TIFF Directory at offset", at + 1)) ++dirs;
    EXPECT_EQ(dirs, 4);
    const std::string prefix = dir.file("split" + std::to_string(index) + "_");
    ASSERT_EQ(RunCommand("tiffsplit " + out + " " + prefix), 0);
    // tiffsplit names its outputs with the suffixes aaa, aab and so on, in page order.
    const char* names[] = {"aaa.tif", "aab.tif", "aac.tif", "aad.tif"};
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(RunCommand("tiffcmp " + expected[static_cast<size_t>(k)] + " " + prefix + names[k] + " >/dev/null"), 0) << k;
  }

  // Files the writer must not touch: big-endian, BigTIFF, a cyclic chain, an IFD past the end.
  ASSERT_EQ(RunCommand("tiffcp -B " + dir.file("three.tif") + " " + dir.file("be.tif")), 0);
  // -8 makes tiffcp write BigTIFF.
  ASSERT_EQ(RunCommand("tiffcp -8 " + dir.file("three.tif") + " " + dir.file("big.tif")), 0);
  Bytes cyclic = three;
  {
    // The last IFD's next offset points back at the first.
    Tags t(three, 2);
    (void)t;
    uint32_t first;
    std::memcpy(&first, three.data() + 4, 4);
    uint32_t at = first;
    for (int k = 0; k < 3; ++k) {
      uint16_t n;
      std::memcpy(&n, three.data() + at, 2);
      // Each IFD is a 2-byte count, 12 bytes per entry, then the 4-byte next offset.
      const uint32_t link = at + 2 + 12u * n;
      uint32_t next;
      std::memcpy(&next, three.data() + link, 4);
      // Only the last IFD's zero link is replaced, and it is replaced by the first IFD's offset.
      if (next == 0) std::memcpy(cyclic.data() + link, &first, 4);
      at = next;
    }
  }
  Bytes pastEnd = three;
  // The header's first-IFD offset is pointed 100 bytes past the end of the file.
  const uint32_t far = static_cast<uint32_t>(three.size()) + 100;
  std::memcpy(pastEnd.data() + 4, &far, 4);
  const struct {
    const char* name;
    Bytes file;
  } refused[] = {{"big-endian", ReadFileBytes(dir.file("be.tif"))},
                 {"BigTIFF", ReadFileBytes(dir.file("big.tif"))},
                 {"cyclic chain", cyclic},
                 {"IFD past the end", pastEnd},
                 {"not a TIFF", Bytes(64, 0x49)}};
  // For every index, each refused file must abort with 0 pages and leave the input bytes exactly
  // as they were.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    for (int32_t index : {0, 1, -1}) {
      const Saved s = GrayPage(7, true, r.file, index);
      EXPECT_EQ(s.pages, 0);
      EXPECT_TRUE(s.aborted);
      EXPECT_TRUE(s.bytes == r.file);
    }
  }

  // Two IFDs whose next offsets share bytes (IFD 1 lies inside IFD 0's entries): a link
  // stored in either slot would rewrite the other, so only the header's slot may be used.
  Bytes overlapping(200, 0);
  // Little-endian header whose first IFD is at offset 24.
  const uint8_t head[] = {'I', 'I', 42, 0, 24, 0, 0, 0};
  std::memcpy(overlapping.data(), head, sizeof head);
  overlapping[24] = 13;    // IFD 0: 13 entries, next offset at 182
  overlapping[145] = 3;    // IFD 1: 3 entries, next offset at 183
  overlapping[182] = 145;  // IFD 0 -> IFD 1 -> end
  // Indices 1 and -1 would have to store a link in one of the shared slots, so both must be
  // refused with the input unchanged.
  for (int32_t index : {1, -1}) {
    SCOPED_TRACE(testing::Message() << "overlapping links, index " << index);
    const Saved s = GrayPage(7, true, overlapping, index);
    EXPECT_EQ(s.pages, 0);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.bytes == overlapping);
  }
  // Index 0 needs only the header's slot, so the insertion succeeds and the file then counts 3
  // pages.
  const Saved first = GrayPage(7, true, overlapping, 0);
  EXPECT_EQ(first.pages, 3);
  TQVMemStream counted(first.bytes.data(), static_cast<int64_t>(first.bytes.size()));
  EXPECT_EQ(TIFFEnumImages(counted), 3);
}

// ---------------------------------------------------------------------------------------
// Failing and oversized streams.

// Stores the first `budget` bytes written after construction, then refuses more.
class TShortWriteStream : public TQVMemoryStream {
 public:
  // fBudget counts the bytes still allowed; nothing written before construction is counted.
  explicit TShortWriteStream(int64_t budget) : fBudget(budget) {}
  // Writes at most the remaining budget and reports the short count. With a budget of 10, a write
  // of 4 stores 4, a later write of 8 stores 6, and every write after that stores 0.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(fBudget, 0, count);
    fBudget -= n;
    return n > 0 ? TQVMemoryStream::Write(buffer, n) : 0;
  }

 private:
  int64_t fBudget;
};

TEST(TiffWrite, ShortWritesAbortWithoutAReadableHeaderOrLink) {
  auto src = NoisyRGB(40, 30, 5);
  AddAlpha(*src);
  for (uint8_t compression : {ioTIFF_UNCOMPRESSED, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_LZW}) {
    TIOParams probe;
    probe.SetTIFF_Compression(compression);
    probe.SetTIFF_StripCount(7);
    // The size of a full, successful save bounds the budgets to try.
    const int64_t full = static_cast<int64_t>(Save(src.get(), probe).bytes.size());
    // Budgets step by 1 up to 63, then by 2, 3 and so on, so every small size is tried while large
    // files stay quick.
    for (int64_t budget = 0; budget < full; budget += 1 + budget / 64) {
      SCOPED_TRACE(testing::Message() << "compression " << int(compression) << " budget " << budget);
      TIOParams params;
      params.SetTIFF_Compression(compression);
      params.SetTIFF_StripCount(7);
      TShortWriteStream s(budget);
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting, true);
      // Any short write must give 0 pages and set the abort flag.
      EXPECT_EQ(TIFFWriteStream(s, false, src.get(), params, progress), 0);
      EXPECT_TRUE(aborting.load());
      // The signature goes out last: a failed file never looks like a TIFF.
      const Bytes got(s.Memory(), s.Memory() + s.Size());
      // No file from a failed write may begin with the little-endian TIFF signature.
      EXPECT_FALSE(got.size() >= 4 && std::memcmp(got.data(), "II*\0", 4) == 0);
    }
  }
  // Inserting: until the link is stored, the existing pages stay exactly as they were.
  const Bytes base = GrayPage(1, false, {}, 0).bytes;
  // The number of bytes an insertion adds sets how far the insertion budgets range.
  const int64_t appended = static_cast<int64_t>(GrayPage(2, true, base, 0).bytes.size() - base.size());
  for (int64_t budget = 0; budget < appended; ++budget) {
    SCOPED_TRACE(testing::Message() << "insert budget " << budget);
    TShortWriteStream s(budget);
    // The base file goes in through the base class's Write, so it does not use up the budget.
    s.TQVMemoryStream::Write(base.data(), static_cast<int64_t>(base.size()));
    s.Seek(0, soBeginning);
    TQVBitmap b(31, 17, qv8g);
    TIOParams params;
    Params(params, 8, 1, ioTIFF_BLACKISZERO);
    params.SetTIFF_PageName("page2");
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    EXPECT_EQ(TIFFWriteStream(s, true, &b, params, progress), 0);
    EXPECT_TRUE(aborting.load());
    // Only the first base.size() bytes are compared; anything the writer added after them may
    // remain.
    EXPECT_TRUE(Bytes(s.Memory(), s.Memory() + base.size()) == base);
  }
}

// Raises the stream error on every write, as a file stream does on a full disk.
class TThrowingStream : public TQVMemoryStream {
 public:
  // Every write throws, so the first write already fails.
  int64_t Write(const void*, int64_t) override { throw EQVWriteError(); }
};

TEST(TiffWrite, OffsetsPastFourGigabytesAndStreamErrorsAbort) {
  // 100 x 100 x 3 = 30000 bytes of strips.
  auto src = NoisyRGB(100, 100, 9);
  // 30000 bytes of strips: starting 1000 or 20000 bytes below 4 GiB, they cross it.
  for (const int64_t start : {int64_t{0}, int64_t{0xFFFFFFFF} - 1000, int64_t{0xFFFFFFFF} - 20000, int64_t{0x100000000}}) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    for (uint8_t compression : {ioTIFF_UNCOMPRESSED, ioTIFF_ZIP}) {
      TIOParams params;
      params.SetTIFF_Compression(compression);
      TNulStream s;
      s.Seek(start, soBeginning);
      std::atomic<bool> aborting{false};
      TProgressRec progress = NullProgressRec(aborting, true);
      const int32_t pages = TIFFWriteStream(s, false, src.get(), params, progress);
      // From any nonzero start, even 0x100000000, the write must abort with 0 pages; only the
      // start at 0 succeeds.
      EXPECT_EQ(aborting.load(), start != 0);
      EXPECT_EQ(pages, start != 0 ? 0 : 1);
    }
  }
  TThrowingStream s;
  TIOParams params;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  // The thrown error must not escape TIFFWriteStream: the call returns 0 and sets the abort flag.
  EXPECT_EQ(TIFFWriteStream(s, false, src.get(), params, progress), 0);
  EXPECT_TRUE(aborting.load());
}

// ---------------------------------------------------------------------------------------
// Compressions this build does not encode, and the silent changes of compression.

TEST(TiffWrite, CompressionChoices) {
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int bits, samples;
    uint8_t photometric, compression;
    bool refused;
    int64_t tagCompression, tagPhotometric;
    uint8_t paramsCompressionAfter;
  };
  // Compression tag codes: 1 none, 2 CCITT 1D, 3 and 4 fax, 6 old JPEG, 32946 Deflate.
  // paramsCompressionAfter shows which requests also change the caller's parameters: palette JPEG,
  // Deflate and G4 fall back to uncompressed there, while the others keep the request even where
  // the file says otherwise.
  const Case cases[] = {
      {"bilevel G4", qv1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, false, 4, 0, ioTIFF_G4FAX},
      {"bilevel G3 1D", qv1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX1D, false, 3, 0, ioTIFF_G3FAX1D},
      {"bilevel G3 2D", qv1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX2D, false, 3, 0, ioTIFF_G3FAX2D},
      {"bilevel CCITT 1D", qv1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_CCITT1D, false, 2, 0, ioTIFF_CCITT1D},
      {"rgb old JPEG", qv24RGB, 8, 3, ioTIFF_RGB, ioTIFF_OLDJPEG, false, 6, 6, ioTIFF_OLDJPEG},
      {"palette JPEG", qv8p, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_JPEG, false, 1, 3, ioTIFF_UNCOMPRESSED},
      {"palette Deflate", qv8p, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_DEFLATE, false, 1, 3, ioTIFF_UNCOMPRESSED},
      {"palette ZIP", qv8p, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_ZIP, false, 32946, 3, ioTIFF_ZIP},
      {"palette G4", qv8p, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_G4FAX, false, 1, 3, ioTIFF_UNCOMPRESSED},
      // CCITT on a page that is not bilevel writes it uncompressed; RGB rows say RGB,
      // gray bytes keep their gray photometric.
      {"rgb G4", qv24RGB, 8, 3, ioTIFF_RGB, ioTIFF_G4FAX, false, 1, 2, ioTIFF_G4FAX},
      {"gray G4", qv8g, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, false, 1, 1, ioTIFF_G4FAX},
      {"rgb LZW without encoder", qv24RGB, 8, 3, ioTIFF_RGB, ioTIFF_LZW, false, 1, 2, ioTIFF_LZW},
      {"rgba Deflate drops alpha", qv24RGB, 8, 4, ioTIFF_RGB, ioTIFF_DEFLATE, false, 32946, 2, ioTIFF_DEFLATE},
  };
  QVInitEngine();
  // The global LZW encoder is saved here and restored after the cases; only the "without encoder"
  // case runs with none.
  const TIFFLZWCompFunc lzw = QVGlobalSettings().DefTIFF_LZWCOMPFUNC;
  ASSERT_NE(lzw, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an encoder (none set anywhere) an LZW request writes the rows uncompressed.
    QVGlobalSettings().DefTIFF_LZWCOMPFUNC = std::strstr(c.name, "without encoder") ? nullptr : lzw;
    TQVBitmap b(20, 10, c.format);
    // Every pixel takes the same fill value; palette pages get a full 256-entry palette so that
    // value has a colour.
    b.Fill(200);
    if (c.format == qv8p)
      for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{static_cast<uint8_t>(i), 0, 255});
    // Four samples ask for RGBA, so alpha is added to the bitmap.
    if (c.samples == 4) AddAlphaSmall(b);
    TIOParams params;
    Params(params, c.bits, c.samples, c.photometric);
    params.SetTIFF_Compression(c.compression);
    const Saved s = Save(&b, params);
    EXPECT_EQ(s.aborted, c.refused);
    EXPECT_EQ(params.TIFF_Compression(), c.paramsCompressionAfter);
    if (c.refused) {
      EXPECT_EQ(s.pages, 0);
      EXPECT_TRUE(s.bytes.empty());
      continue;
    }
    Tags tags(s.bytes);
    EXPECT_EQ(tags.Int(259), c.tagCompression);
    EXPECT_EQ(tags.Int(262), c.tagPhotometric);
    // No case may write a Predictor (317) or ExtraSamples (338) tag, so the Deflate RGBA case
    // loses its alpha.
    EXPECT_EQ(tags.Count(317), -1);
    EXPECT_EQ(tags.Count(338), -1);
    // Whatever compression was written, our own decoder must read the file back.
    EXPECT_FALSE(DecodeTiff(s.bytes)->aborted);
  }
  QVGlobalSettings().DefTIFF_LZWCOMPFUNC = lzw;
}
// An LZW stand-in: stores each row as given and records the calls.
struct LZWCall {
  // One call to the hook: the row's bytes, or `end` set when the hook received a null row.
  Bytes row;
  bool end;
};
// Points at the running test's call list for as long as LZWHookGetsRowsAndStripEnds runs;
// RecordingLZW appends through it.
std::vector<LZWCall>* gLZWCalls = nullptr;
// A null row marks the end of a strip and writes nothing. Other rows go to the stream as given, so
// the strips hold the bytes the hook saw.
void RecordingLZW(const uint8_t* row, int32_t count, TQVStream* stream, TLZWCompRecord*& /*state*/) {
  gLZWCalls->push_back({row ? Bytes(row, row + count) : Bytes(), row == nullptr});
  if (row) stream->Write(row, count);
}

TEST(TiffWrite, LZWHookGetsRowsAndStripEnds) {
  std::vector<LZWCall> calls;
  gLZWCalls = &calls;
  struct Case {
    const char* name;
    bool alpha;
    int samples;
    int64_t predictor, spp, extra;
    size_t rowBytes;
  };
  // Expected Predictor (317) and ExtraSamples (338) values, -1 where absent. Only plain RGB gets
  // horizontal differencing (2); the RGBA case gets ExtraSamples 2 and no predictor.
  const Case cases[] = {
      {"rgb with differences", false, 3, 2, 3, -1, 9 * 3},
      {"rgba: straight alpha, no differences", true, 4, -1, 4, 2, 9 * 4},
      {"palette", false, 1, -1, 1, -1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    TQVBitmap b(9, 5, qv24RGB);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x) *b.PPixels_qv24RGB(x, y) = TRGB{static_cast<uint8_t>(x * 20), 7, static_cast<uint8_t>(y * 30 + x)};
    if (c.alpha) AddAlphaSmall(b);
    TIOParams params;
    Params(params, 8, c.samples, ioTIFF_RGB);
    params.SetTIFF_Compression(ioTIFF_LZW);
    params.SetTIFF_LZWCompFunc(RecordingLZW);
    params.SetTIFF_StripCount(2);
    const Saved s = Save(&b, params);
    ASSERT_FALSE(s.aborted);
    Tags tags(s.bytes);
    // 5 is the LZW compression code, written even though the hook stores rows unchanged.
    EXPECT_EQ(tags.Int(259), 5);
    EXPECT_EQ(tags.Count(317) < 0 ? -1 : tags.Int(317), c.predictor);
    EXPECT_EQ(tags.Int(277), c.spp);
    EXPECT_EQ(tags.Count(258), c.spp);
    EXPECT_EQ(tags.Count(338) < 0 ? -1 : tags.Int(338), c.extra);
    // Strips of 2, 2 and 1 rows, each closed by a call without a row.
    std::vector<bool> shape;
    for (const LZWCall& call : calls) shape.push_back(call.end);
    // Eight calls, five rows and three ends, with each end right after its strip's last row.
    EXPECT_EQ(shape, (std::vector<bool>{false, false, true, false, false, true, false, true}));
    for (const LZWCall& call : calls)
      if (!call.end) {
        // Each row is 9 pixels times the samples written, so a palette row holds one index byte
        // per pixel.
        EXPECT_EQ(call.row.size(), c.rowBytes);
      }
    if (c.predictor == 2) {
      // Each sample minus the same sample of the pixel before; the first pixel as is.
      const Bytes& r = calls[0].row;
      // Row 0 holds R,G,B = 0,7,0 and then 1,7,20, so the second pixel's differences are 1,0,20.
      EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), (Bytes{0, 7, 0, 1, 0, 20}));
    }
  }
  gLZWCalls = nullptr;
}

// ---------------------------------------------------------------------------------------
// Parameters from files and bitmaps the tags cannot describe directly.

TEST(TiffWrite, ParametersAreCorrectedToWhatWasWritten) {
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int bits, samples;
    uint8_t photometric;
    bool alpha;
    int32_t zipLevel;
    // Written and left in the parameters.
    std::vector<int64_t> bitsPerSample;
    int64_t photometricTag;
    int bitsAfter, samplesAfter;
    int32_t zipAfter;
  };
  // Each case lists the bits, samples and photometric asked, then the BitsPerSample list and
  // photometric written and the parameters left after the save. Bits 0 and samples 0 become one
  // 8-bit sample with photometric 3 (palette); ZIP levels 7 and -3 become 2 and 0.
  const Case cases[] = {
      {"bits 40 become 8", qv24RGB, 40, 3, ioTIFF_RGB, false, 1, {8, 8, 8}, 2, 8, 3, 1},
      {"bits 0 and samples 0", qv24RGB, 0, 0, ioTIFF_RGB, false, 1, {8}, 3, 8, 1, 1},
      {"zip level 7", qv24RGB, 8, 3, ioTIFF_RGB, false, 7, {8, 8, 8}, 2, 8, 3, 2},
      {"zip level -3", qv24RGB, 8, 3, ioTIFF_RGB, false, -3, {8, 8, 8}, 2, 8, 3, 0},
      {"gray bytes asked as RGB", qv8g, 8, 3, ioTIFF_RGB, false, 1, {8, 8, 8}, 2, 8, 3, 1},
      {"16-bit gray asked as RGB", qv16g, 16, 3, ioTIFF_RGB, false, 1, {8, 8, 8}, 2, 8, 3, 1},
      {"12-bit gray record on RGB", qv24RGB, 12, 1, ioTIFF_BLACKISZERO, false, 1, {16}, 1, 16, 1, 1},
      {"white-is-zero over three samples", qv24RGB, 4, 3, ioTIFF_WHITEISZERO, false, 1, {4}, 1, 4, 1, 1},
      {"gray record of 4 bits on gray bytes", qv8g, 4, 1, ioTIFF_BLACKISZERO, false, 1, {8}, 1, 8, 1, 1},
      {"CIELab bitmap", qvCIELab, 8, 3, ioTIFF_RGB, false, 1, {8, 8, 8}, 2, 8, 3, 1},
      {"RGBA bitmap", qv32RGB, 8, 3, ioTIFF_RGB, false, 1, {8, 8, 8}, 2, 8, 3, 1},
      {"float gray bitmap", qv32f, 8, 3, ioTIFF_RGB, false, 1, {8, 8, 8}, 2, 8, 3, 1},
      {"48-bit with alpha: alpha not written", qv48RGB, 16, 3, ioTIFF_RGB, true, 1, {16, 16, 16}, 2, 16, 3, 1},
      {"CIELab with alpha: alpha not written", qv24RGB, 8, 3, ioTIFF_CIELAB, true, 1, {8, 8, 8}, 8, 8, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap b(13, 7, c.format);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        const uint8_t g = static_cast<uint8_t>(x * 19 + y * 5);
        // Gray is decided by the bitmap format or by a gray photometric.
        const bool gray = c.format == qv8g || c.format == qv16g || c.format == qv32f || c.photometric == ioTIFF_WHITEISZERO ||
                          c.photometric == ioTIFF_BLACKISZERO;
        // Gray pages get 16 levels, so 4 bits hold them.
        b.SetPixels(x, y, gray ? TRGB{static_cast<uint8_t>(g & 0xF0), static_cast<uint8_t>(g & 0xF0), static_cast<uint8_t>(g & 0xF0)}
                               : TRGB{g, static_cast<uint8_t>(255 - g), static_cast<uint8_t>(x * 40)});
      }
    if (c.alpha) AddAlphaSmall(b);
    TIOParams params;
    Params(params, c.bits, c.samples, c.photometric);
    params.SetTIFF_ZIPCompression(c.zipLevel);
    // ZIP is set after its level. Alpha cases switch to uncompressed, where RGBA alpha is
    // otherwise kept, so a missing ExtraSamples tag comes from the format rules alone.
    params.SetTIFF_Compression(ioTIFF_ZIP);
    if (c.alpha) params.SetTIFF_Compression(ioTIFF_UNCOMPRESSED);
    const Saved s = Save(&b, params);
    ASSERT_FALSE(s.aborted);
    Tags tags(s.bytes);
    std::vector<int64_t> bps;
    for (int32_t i = 0; i < tags.Count(258); ++i) bps.push_back(tags.Int(258, i));
    EXPECT_EQ(bps, c.bitsPerSample);
    // SamplesPerPixel must equal the length of the BitsPerSample list.
    EXPECT_EQ(tags.Int(277), static_cast<int64_t>(c.bitsPerSample.size()));
    EXPECT_EQ(tags.Int(262), c.photometricTag);
    EXPECT_EQ(tags.Count(338), -1);
    EXPECT_EQ(params.BitsPerSample(), c.bitsAfter);
    EXPECT_EQ(params.SamplesPerPixel(), c.samplesAfter);
    EXPECT_EQ(params.TIFF_ZIPCompression(), c.zipAfter);
    auto d = DecodeTiff(s.bytes);
    ASSERT_FALSE(d->aborted);
    // Pages written with photometric 8 (CIELab) and the bits-0 case are not compared pixel by
    // pixel.
    if (c.photometricTag != 8 && c.bits != 0) {
      // Colours survive; 4-bit gray comes back as level x 17.
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
          TRGB want = b.Pixels(x, y);
          // A 48-bit page is expected back as the high byte of each sample.
          if (c.format == qv48RGB) want = TRGB{static_cast<uint8_t>(b.Pixels_qv48RGB(x, y).b >> 8),
                                               static_cast<uint8_t>(b.Pixels_qv48RGB(x, y).g >> 8),
                                               static_cast<uint8_t>(b.Pixels_qv48RGB(x, y).r >> 8)};
          if (c.bitsAfter == 4) {
            // Gray 0xA0 is level 10 and is expected back as 10 x 17 = 170.
            const uint8_t level = static_cast<uint8_t>((want.r >> 4) * 17);
            want = TRGB{level, level, level};
          }
          ASSERT_EQ(d->bitmap.Pixels(x, y), want) << x << "," << y;
        }
    }
  }
}

TEST(TiffWrite, TagsOnlyIFDKeepsItsDataAfterTheIFD) {
  TIOParams params;
  params.SetDpiX(300);
  params.SetDpiY(150);
  params.SetTIFF_ImageDescription("tags only, no image");
  // A null bitmap writes an IFD with tags only and no image data.
  const Saved s = Save(nullptr, params);
  ASSERT_FALSE(s.aborted);
  ASSERT_EQ(s.pages, 1);
  uint32_t first;
  std::memcpy(&first, s.bytes.data() + 4, 4);
  // The IFD must follow the 8-byte header directly.
  EXPECT_EQ(first, 8u);
  Tags tags(s.bytes);
  // 8 header bytes, a 2-byte count, four 12-byte entries and the 4-byte link give 62.
  const int64_t ifdEnd = 8 + 2 + 12 * 4 + 4;
  for (uint16_t tag : {uint16_t{270}, uint16_t{282}, uint16_t{283}}) {
    const int32_t i = tags.reader.IFD().FindTAG(tag);
    ASSERT_GE(i, 0);
    EXPECT_GE(static_cast<int64_t>(tags.reader.IFD().GetDataPos(i)), ifdEnd) << tag;
  }
  EXPECT_EQ(tags.reader.GetRational(282), 300.0);
  EXPECT_EQ(tags.reader.GetRational(283), 150.0);
  EXPECT_EQ(tags.reader.GetString(270), "tags only, no image");
  // 296 is ResolutionUnit; 2 means inch.
  EXPECT_EQ(tags.Int(296), 2);
  // After the IFD come the description (19 characters plus its terminating zero, 20 bytes) and two
  // 8-byte rationals: 62 + 36 = 98.
  EXPECT_EQ(static_cast<int64_t>(s.bytes.size()), ifdEnd + 20 + 8 + 8);
}

TEST(TiffWrite, RegistryWritesAndReadsTiff) {
  QVInitEngine();
  const TQVFileFormatInfo* info = QVFileFormatGetInfo(ioTIFF);
  ASSERT_NE(info, nullptr);
  // The registry's entries must be the TIFF functions themselves.
  ASSERT_EQ(info->WriteFunction, &TIFFWriteFunction);
  ASSERT_EQ(info->ReadFunction, &TIFFReadFunction);
  auto src = NoisyRGB(21, 9, 4);
  TIOParams params;
  params.SetTIFF_Compression(ioTIFF_PACKBITS);
  TQVMemoryStream s;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  // The write goes through the registry with default parameters apart from PackBits, and the
  // stream is rewound before the read.
  info->WriteFunction(s, *src, params, progress);
  ASSERT_FALSE(aborting.load());
  s.Seek(0, soBeginning);
  TQVBitmap got;
  TIOParams readParams;
  info->ReadFunction(s, got, readParams, progress, false);
  ASSERT_FALSE(aborting.load());
  // The 21 x 9 RGB rows must come back byte for byte through the registry read.
  for (int y = 0; y < 9; ++y) EXPECT_EQ(std::memcmp(got.ScanLine(y), src->ScanLine(y), 21 * 3), 0);
}
}  // namespace
}  // namespace quarvel::test
