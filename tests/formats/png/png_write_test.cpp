// Writing PNG: each source format with and without alpha, plain and interlaced, passes
// pngcheck and reads back in pngtopam, Pillow and ImageMagick with our pixels; the background
// colour at the output depth, text chunks and resolution.
#include <gmock/gmock.h>

#include "formats/png/png_test_util.h"
#include "image/conversions.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Six test colours in TRGB's blue, green, red initialiser order; the palette source uses them as
// entries 0 to 5.
const TRGB kColours[] = {{0, 0, 255}, {255, 128, 0}, {40, 200, 20}, {250, 250, 250}, {0, 0, 0}, {30, 60, 90}};

// GrayRGB and ColourAsPalette are 24-bit bitmaps whose params claim one sample per pixel, and
// Expected maps them to gray or palette output.
enum class Source { Bit, Gray8, Palette, Gray16, GrayRGB, ColourRGB, ColourAsPalette };

struct Made {
  TQVBitmap bitmap;
  TIOParams params;
};

// 21 x 9 image per source: pattern index k = (x*3+y*5)%6, gray g = k*51 (0 to 255), alpha by
// (x+y)%3 as 0, 128 or 255. The params' bits and samples per pixel describe the source; only
// ColourRGB claims 3 samples.
void Fill(Made& m, Source s, bool alpha) {
  const int32_t w = 21, h = 9;
  switch (s) {
    case Source::Bit: m.bitmap.Allocate(w, h, qv1g); break;
    case Source::Gray8: m.bitmap.Allocate(w, h, qv8g); break;
    case Source::Palette: m.bitmap.Allocate(w, h, qv8p); break;
    case Source::Gray16: m.bitmap.Allocate(w, h, qv16g); break;
    default: m.bitmap.Allocate(w, h, qv24RGB); break;
  }
  if (s == Source::Palette)
    for (int i = 0; i < 256; ++i) m.bitmap.SetPalette(i, i < 6 ? kColours[i] : TRGB{uint8_t(i), 0, 7});
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int k = (x * 3 + y * 5) % 6;
      const uint8_t g = static_cast<uint8_t>(k * 51);
      switch (s) {
        case Source::Bit: m.bitmap.SetPixels_qv1g(x, y, k % 2 == 1); break;
        case Source::Gray8: m.bitmap.SetPixels_qv8(x, y, g); break;
        case Source::Palette: m.bitmap.SetPixels_qv8(x, y, static_cast<uint8_t>(k)); break;
        // Adding 3k makes the low byte differ from g*257; k=5 adds nothing because 255*257 is
        // already 65535 and anything more would wrap.
        case Source::Gray16: m.bitmap.SetPixels_qv16g(x, y, static_cast<uint16_t>(g * 257 + (k == 5 ? 0 : 3 * k))); break;
        case Source::GrayRGB: m.bitmap.SetPixels_qv24RGB(x, y, TRGB{g, g, g}); break;
        default: m.bitmap.SetPixels_qv24RGB(x, y, kColours[k]); break;
      }
      if (alpha) m.bitmap.SetAlpha(x, y, static_cast<uint8_t>((x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255));
    }
  if (alpha) m.bitmap.AlphaChannel()->SetFull(false);
  int bits = 8, samples = 1;
  if (s == Source::Bit) bits = 1;
  if (s == Source::Gray16) bits = 16;
  if (s == Source::ColourRGB) samples = 3;
  m.params.SetBitsPerSample(bits);
  m.params.SetSamplesPerPixel(samples);
}

struct Expect {
  int type, depth;
};

// The IHDR type and depth the writer should choose. With alpha, 8-bit gray, 16-bit gray and gray
// RGB are expected as an 8-bit palette (type 3), and 1-bit stays gray 1 with its alpha dropped.
Expect Expected(Source s, bool alpha) {
  switch (s) {
    case Source::Bit: return {0, 1};
    case Source::Gray8: return alpha ? Expect{3, 8} : Expect{0, 8};
    case Source::Palette: return {3, 8};
    case Source::Gray16: return alpha ? Expect{3, 8} : Expect{0, 16};
    case Source::GrayRGB: return alpha ? Expect{3, 8} : Expect{0, 8};
    case Source::ColourRGB: return alpha ? Expect{6, 8} : Expect{2, 8};
    case Source::ColourAsPalette: return {3, 8};
  }
  return {};
}

// The pixel and alpha a reader should see for the source pixel.
TRGB SourceRGB(Made& m, int32_t x, int32_t y) { return m.bitmap.Pixels(x, y); }
// Type 0 output carries no alpha; palette output is on/off, so 128 becomes 0; other types keep the
// alpha as is.
uint8_t ExpectedAlpha(Made& m, int32_t x, int32_t y, const Expect& e, bool alpha) {
  if (!alpha || e.type == 0) return 255;
  const uint8_t a = m.bitmap.Alpha(x, y);
  if (e.type == 3) return a < 255 ? 0 : 255;  // palette output: on/off transparency
  return a;
}

class PngWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePngTools()) GTEST_SKIP() << "netpbm, pngcheck, ImageMagick or Pillow is missing";
  }
  TempDir dir;
};

// 7 sources x alpha x interlace is 28 writes. Each is checked in IHDR, by pngcheck and by
// pngtopam, and also by Pillow and ImageMagick unless it is 16-bit.
TEST_F(PngWrite, MatrixPassesPngcheckAndReadsBackElsewhere) {
  const char* names[] = {"bit", "gray8", "palette", "gray16", "grayrgb", "colour", "colour-as-palette"};
  for (int si = 0; si < 7; ++si)
    for (bool alpha : {false, true})
      for (bool interlaced : {false, true}) {
        const Source s = static_cast<Source>(si);
        const std::string what = std::string(names[si]) + (alpha ? " alpha" : "") + (interlaced ? " interlaced" : "");
        Made m;
        Fill(m, s, alpha);
        m.params.SetPNG_Interlaced(interlaced);
        m.params.SetDpiX(300);
        m.params.SetDpiY(300);
        m.params.SetPNG_Background(TRGB{0x30, 0x20, 0x10});
        PngResult r;
        const Bytes png = WritePng(m.bitmap, m.params, &r);
        ASSERT_FALSE(r.aborted) << what << ": " << r.reason;
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.progress.back(), 100) << what;
        const std::string file = dir.file("w.png");
        WriteFileBytes(file, png);
        const Expect e = Expected(s, alpha);
        const std::vector<Chunk> chunks = Chunks(png);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].data[9], e.type) << what;
        EXPECT_EQ(chunks[0].data[8], e.depth) << what;
        EXPECT_EQ(chunks[0].data[12], interlaced ? 1 : 0) << what;
        const std::string check = CaptureOutput("pngcheck -v '" + file + "' 2>&1");
        EXPECT_THAT(check, ::testing::HasSubstr("No errors detected")) << what << "\n" << check;
        // 300 dpi is written as pHYs in pixels per metre: 300 / 0.0254 = 11811.
        EXPECT_THAT(check, ::testing::HasSubstr("11811x11811 pixels/meter (300 dpi)")) << what;
        EXPECT_THAT(check, ::testing::HasSubstr("chunk bKGD")) << what;

        const Pam pam = PamOf(file);
        ASSERT_TRUE(pam.ok()) << what;
        int wrong = 0;
        for (int32_t y = 0; y < pam.height; ++y)
          for (int32_t x = 0; x < pam.width; ++x) {
            const uint8_t a = ExpectedAlpha(m, x, y, e, alpha);
            if (pam.alpha(x, y) != a) ++wrong;
            else if (a == 255 && !(pam.rgb(x, y) == SourceRGB(m, x, y))) ++wrong;
          }
        EXPECT_EQ(wrong, 0) << what << ": pngtopam sees other pixels";
        if (s == Source::Gray16 && !alpha) {
          int off = 0;
          for (int32_t y = 0; y < pam.height; ++y)
            for (int32_t x = 0; x < pam.width; ++x) off += pam.at(x, y, 0) != m.bitmap.Pixels_qv16g(x, y);
          EXPECT_EQ(off, 0) << what << ": 16-bit samples are not kept whole";
        }
        if (e.depth == 16) continue;  // Pillow and ImageMagick at 8 bits round 16-bit samples
        // Pillow and ImageMagick: R, G, B, A per pixel, colour compared where opaque.
        const std::string pil = file + ".pil", im = file + ".im";
        RunCommand("/usr/bin/python3 -c \"from PIL import Image; open('" + pil + "','wb').write(Image.open('" + file +
                   "').convert('RGBA').tobytes())\"");
        RunCommand("/usr/bin/convert '" + file + "' -depth 8 RGBA:'" + im + "'");
        for (const std::string& out : {pil, im}) {
          const Bytes b = ReadFileBytes(out);
          // Both outputs are raw RGBA, 4 bytes per pixel, rows top to bottom.
          ASSERT_EQ(b.size(), static_cast<size_t>(pam.width * pam.height * 4)) << what << " " << out;
          int bad = 0;
          for (int32_t y = 0; y < pam.height; ++y)
            for (int32_t x = 0; x < pam.width; ++x) {
              const uint8_t* p = &b[(static_cast<size_t>(y) * pam.width + x) * 4];
              const uint8_t a = ExpectedAlpha(m, x, y, e, alpha);
              const TRGB c = SourceRGB(m, x, y);
              if (p[3] != a || (a == 255 && (p[0] != c.r || p[1] != c.g || p[2] != c.b))) ++bad;
            }
          EXPECT_EQ(bad, 0) << what << ": " << out;
        }
      }
}

// Our own reader gets back the image, its alpha and the background at every output depth.
TEST_F(PngWrite, BackgroundRoundTrip) {
  const TRGB bg{0x10, 0x80, 0xC8};  // blue, green, red
  struct Case {
    Source s;
    bool alpha;
    TRGB expect;
  };
  // Gray and 1-bit outputs store the background as gray, so the expectation is bg's QVGray8 value,
  // thresholded at 128 for 1 bit.
  const uint8_t g = static_cast<uint8_t>(QVGray8(bg));
  const std::vector<Case> cases = {
      {Source::ColourRGB, false, bg},
      {Source::ColourRGB, true, bg},
      {Source::Bit, false, g >= 128 ? TRGB{255, 255, 255} : TRGB{0, 0, 0}},
      {Source::Gray8, false, TRGB{g, g, g}},
      {Source::Gray16, false, TRGB{g, g, g}},
      {Source::ColourAsPalette, true, bg},
      // Without alpha the nearest written entry stands for it.
      {Source::ColourAsPalette, false, kColours[QVFindNearestColor(bg, kColours, 6)]},
  };
  for (const Case& c : cases) {
    Made m;
    Fill(m, c.s, c.alpha);
    m.params.SetPNG_Background(bg);
    const Bytes png = WritePng(m.bitmap, m.params);
    TQVBitmap back;
    TIOParams params;
    ASSERT_FALSE(ReadPng(png, back, params).aborted);
    EXPECT_EQ(params.PNG_Background(), c.expect) << static_cast<int>(c.s) << (c.alpha ? " alpha" : "");
    // Palette output with alpha: entry 0 is the background and the only transparent one.
    if (c.s == Source::ColourAsPalette && c.alpha) {
      // PLTE's first three bytes are entry 0 in RGB order; a one-byte tRNS of 0 makes only entry 0
      // transparent, and a one-byte bKGD is a palette index.
      for (const Chunk& k : Chunks(png)) {
        if (k.type == "PLTE") EXPECT_EQ(Bytes(k.data.begin(), k.data.begin() + 3), (Bytes{bg.r, bg.g, bg.b}));
        if (k.type == "tRNS") EXPECT_EQ(k.data, Bytes{0});
        if (k.type == "bKGD") EXPECT_EQ(k.data, Bytes{0});
      }
    }
    // A saved RGBA image keeps its alpha when read and saved again.
    if (c.s == Source::ColourRGB && c.alpha) {
      // The alpha read back is reported as 4 samples, and writing again with those params must
      // give colour type 6.
      EXPECT_EQ(params.SamplesPerPixel(), 4);
      ASSERT_TRUE(back.HasAlphaChannel());
      const Bytes again = WritePng(back, params);
      EXPECT_EQ(Chunks(again)[0].data[9], 6);
    }
  }
}

TEST_F(PngWrite, TextChunks) {
  Made m;
  Fill(m, Source::ColourRGB, false);
  // Keys and values pair by position, so "Comment" has no value and is never written.
  m.params.PNG_TextKeys() = {"Title", "", "Author", "Comment"};
  m.params.PNG_TextValues() = {"Caf\xC3\xA9", "no key", "\xE6\x97\xA5\xE6\x9C\xAC"};
  const std::string file = dir.file("t.png");
  const Bytes png = WritePng(m.bitmap, m.params);
  WriteFileBytes(file, png);
  int tEXt = 0, iTXt = 0;
  for (const Chunk& c : Chunks(png)) tEXt += c.type == "tEXt", iTXt += c.type == "iTXt";
  // Three values for four keys: three pairs, the empty key skipped, the Japanese text in iTXt.
  EXPECT_EQ(tEXt, 1);
  EXPECT_EQ(iTXt, 1);
  const std::string check = CaptureOutput("pngcheck -t '" + file + "' 2>&1");
  // The Latin-1-representable value goes into tEXt, where pngcheck prints it as the byte 0xE9.
  EXPECT_THAT(check, ::testing::HasSubstr("Title:\n    Caf\xE9"));
  EXPECT_THAT(check, ::testing::HasSubstr("7 bytes of UTF-8 text"));
  EXPECT_THAT(check, ::testing::HasSubstr("OK:"));
  TQVBitmap back;
  TIOParams params;
  // A parameters-only read returns the two written pairs, with values back in UTF-8.
  ASSERT_FALSE(ReadPng(png, back, params, false, true).aborted);
  EXPECT_THAT(params.PNG_TextKeys(), ::testing::ElementsAre("Title", "Author"));
  EXPECT_THAT(params.PNG_TextValues(), ::testing::ElementsAre("Caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"));
}

TEST_F(PngWrite, FiltersAndLevelsPassPngcheck) {
  // Filter settings 0 to 5 with zlib levels 0, 5 and 9 make 18 files, each judged by pngcheck -q's
  // exit status.
  for (uint8_t filter = 0; filter <= 5; ++filter)
    for (int level : {0, 5, 9}) {
      Made m;
      Fill(m, Source::ColourRGB, false);
      m.params.SetPNG_Filter(filter);
      m.params.SetPNG_Compression(level);
      const std::string file = dir.file("f.png");
      WriteFileBytes(file, WritePng(m.bitmap, m.params));
      EXPECT_EQ(RunCommand("pngcheck -q '" + file + "' >/dev/null 2>&1"), 0) << int(filter) << " " << level;
    }
  // An invalid level fails inside libpng and is this save's failure, not an exception.
  Made m;
  Fill(m, Source::ColourRGB, false);
  // zlib levels run from 0 to 9, so 12 is out of range.
  m.params.SetPNG_Compression(12);
  PngResult r;
  WritePng(m.bitmap, m.params, &r);
  EXPECT_TRUE(r.aborted);
  EXPECT_THAT(r.reason, ::testing::HasSubstr("Error on creating PNG"));
}

}  // namespace
